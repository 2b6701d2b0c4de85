/*
 * Proves that the faces of a mesh file point only at elements that exist, without building a mesh.
 * The extension picks one of three parsers; each opens the file itself, streams it once from the
 * start and gives up with false at the first thing that does not hold. The PLY parser reads a
 * header into element and property tables and then steps through the body by them, while the OFF
 * and OBJ parsers work line by line. PLY and OFF corners count from 0, OBJ corners from 1 or
 * backwards, so OBJ has its own range test.
 */
#include "Host/engines/MeshFaces.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace Yx::MeshFaces {

namespace {

std::string lowerExtension(const fs::path& file)
{
    std::string ext = file.extension().string();
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 may be. Lower case lets ".PLY" and ".ply" reach the same parser.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// A whole word as an integer; false when it is not one.
bool integer(const std::string& word, long long& value)
{
    if (word.empty())
        return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would make a good number fail. With it cleared, "99999999999999999999" leaves ERANGE
    // and is refused.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(word.c_str(), &end, 10);
    // The end pointer must reach the terminator: "12abc" stops at the 'a' and is no integer.
    return errno == 0 && end && *end == '\0';
}

// Indices count from 0: with 8 vertices 0 to 7 pass, and with none nothing does.
bool isVertex(long long index, long long vertices)
{
    return index >= 0 && index < vertices;
}

// ---- PLY

// Byte size of a PLY scalar type; 0 for an unknown one.
size_t sizeOf(const std::string& type)
{
    static const std::pair<const char*, size_t> sizes[] = {
        {"char", 1},  {"uchar", 1}, {"int8", 1},   {"uint8", 1},   {"short", 2},  {"ushort", 2},
        {"int16", 2}, {"uint16", 2}, {"int", 4},   {"uint", 4},    {"int32", 4},  {"uint32", 4},
        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
    for (const auto& [name, size] : sizes)
        if (type == name)
            return size;
    // The header parser refuses a property whose type gives 0. A type of unknown width would leave
    // the position of all later binary values unknown.
    return 0;
}

bool isSigned(const std::string& type)
{
    return type == "char" || type == "int8" || type == "short" || type == "int16" || type == "int" || type == "int32";
}

bool isFloating(const std::string& type)
{
    return type == "float" || type == "float32" || type == "double" || type == "float64";
}

struct Property {
    std::string name;
    bool list = false;
    std::string countType;
    std::string type;
};

// Properties keep the order of the header, which is the order of the values in each row of the
// body.
struct Element {
    std::string name;
    long long count = 0;
    std::vector<Property> properties;
};

// Reads the PLY body value by value, in ASCII or binary.
class Values {
public:
    // Keeps a reference to the stream, which must outlive this object and stand at the first byte
    // after the header.
    Values(std::istream& in, int format) : in_(in), format_(format) {}

    // The next value of `type` as an integer (floating values are read and
    // given as 0 with `integral` false). False at the end of the data or on
    // a value that is not one.
    bool next(const std::string& type, long long& value, bool& integral)
    {
        integral = !isFloating(type);
        if (format_ == ASCII) {
            std::string word;
            if (!(in_ >> word))
                return false;
            // The word of a floating value is consumed but not parsed, since only its place in the
            // stream matters here.
            if (!integral) {
                value = 0;
                return true;
            }
            return integer(word, value);
        }
        const size_t size = sizeOf(type);
        unsigned char bytes[8];
        if (size == 0 || !in_.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size)))
            return false;
        // After this bytes[0] is the least significant byte for both binary formats. A big-endian
        // 00 00 01 02 becomes 02 01 00 00, which the loop below, starting from the last byte, puts
        // together as 258.
        if (format_ == BIG_ENDIAN_FORMAT)
            std::reverse(bytes, bytes + size);
        if (!integral) {
            value = 0;
            return true;
        }
        uint64_t raw = 0;
        for (size_t i = size; i-- > 0;)
            raw = raw << 8 | bytes[i];
        // Extends the sign of a narrow value to 64 bits. The int8 byte 0xFF gives raw 255 with its
        // top bit set, the upper 56 bits are filled with ones and the result is -1; as uint8 it
        // stays 255.
        if (isSigned(type) && size < 8 && (raw >> (8 * size - 1)) != 0)
            raw |= ~uint64_t(0) << (8 * size);
        value = isSigned(type) ? static_cast<long long>(static_cast<int64_t>(raw)) : static_cast<long long>(raw);
        return true;
    }

    static constexpr int ASCII = 0, LITTLE_ENDIAN_FORMAT = 1, BIG_ENDIAN_FORMAT = 2;

private:
    std::istream& in_;
    int format_;
};

bool plyFacesFit(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || (line != "ply" && line != "ply\r"))
        return false;
    // Stays -1 without a format line of a known kind, and the body is then not read at all.
    int format = -1;
    std::vector<Element> elements;
    bool ended = false;
    while (!ended && std::getline(in, line)) {
        // Extraction by words also drops the '\r' of a header with Windows line ends. Keywords
        // without a branch below, such as "comment", are passed over.
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "end_header") {
            ended = true;
        } else if (keyword == "format") {
            std::string kind;
            words >> kind;
            format = kind == "ascii" ? Values::ASCII
                : kind == "binary_little_endian" ? Values::LITTLE_ENDIAN_FORMAT
                : kind == "binary_big_endian" ? Values::BIG_ENDIAN_FORMAT
                                              : -1;
        } else if (keyword == "element") {
            Element e;
            std::string count;
            if (!(words >> e.name >> count) || !integer(count, e.count) || e.count < 0)
                return false;
            elements.push_back(std::move(e));
        } else if (keyword == "property") {
            // A property belongs to the element declared last, so one before any element has no
            // owner.
            if (elements.empty())
                return false;
            Property p;
            std::string type;
            if (!(words >> type))
                return false;
            if (type == "list") {
                p.list = true;
                if (!(words >> p.countType >> p.type >> p.name))
                    return false;
                // The count decides how many items are read next. A floating type would come back
                // from Values::next as 0 and the items would then be taken for the following
                // values.
                if (!sizeOf(p.countType) || isFloating(p.countType))
                    return false;
            } else {
                p.type = type;
                if (!(words >> p.name))
                    return false;
            }
            if (!sizeOf(p.type))
                return false;
            elements.back().properties.push_back(std::move(p));
        }
    }
    if (!ended || format < 0)
        return false;

    long long vertices = 0;
    for (const Element& e : elements)
        if (e.name == "vertex")
            vertices = e.count;
    // The elements up to the last face element (nothing after it matters).
    size_t last = 0;
    // The body holds no offsets, so whatever stands before the faces has to be read value by value
    // to find them. Without a face element this stays 0 and the file passes with its body unread.
    for (size_t i = 0; i < elements.size(); ++i)
        if (elements[i].name == "face")
            last = i + 1;
    Values values(in, format);
    for (size_t at = 0; at < last; ++at) {
        const Element& e = elements[at];
        const bool faces = e.name == "face";
        for (long long i = 0; i < e.count; ++i) {
            for (const Property& p : e.properties) {
                // Only these lists hold vertex indices. Other lists, also those of a face, are
                // read to keep the position in the stream but may have any length and content.
                const bool corners = faces && p.list && (p.name == "vertex_indices" || p.name == "vertex_index");
                long long value = 0;
                bool integral = true;
                if (!p.list) {
                    if (!values.next(p.type, value, integral))
                        return false;
                    continue;
                }
                long long count = 0;
                if (!values.next(p.countType, count, integral) || count < 0)
                    return false;
                // Refused here, before the items are read; a triangle, with a count of 3, is the
                // smallest face that passes.
                if (corners && count < 3)
                    return false;
                for (long long k = 0; k < count; ++k) {
                    if (!values.next(p.type, value, integral))
                        return false;
                    if (corners && (!integral || !isVertex(value, vertices)))
                        return false;
                }
            }
        }
    }
    return true;
}

// ---- OFF

// The next line that holds something other than a comment.
bool contentLine(std::istream& in, std::string& line)
{
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#')
            return true;
    }
    return false;
}

bool offFacesFit(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!contentLine(in, line))
        return false;
    std::string header, more;
    std::istringstream words(line);
    words >> header;
    // The keyword has to stand alone on its line: a file that puts the counts behind "OFF" on the
    // same line is refused.
    if ((header != "OFF" && header != "COFF" && header != "NOFF" && header != "CNOFF") || (words >> more))
        return false;
    if (!contentLine(in, line))
        return false;
    long long vertices = 0, faces = 0;
    {
        // Only the first two numbers are needed; whatever follows them on the line is not looked
        // at.
        std::istringstream counts(line);
        std::string v, f;
        if (!(counts >> v >> f) || !integer(v, vertices) || !integer(f, faces) || vertices < 0 || faces < 0)
            return false;
    }
    // Vertex lines, then face lines, one each; comments and blank lines are
    // taken as no line of either (a reader may count them).
    for (long long i = 0; i < vertices; ++i)
        if (!std::getline(in, line) || line.find_first_not_of(" \t\r") == std::string::npos ||
            line.find('#') != std::string::npos)
            return false;
    // With 3 vertices the line "3 0 1 2" passes and "3 0 1 3" does not. Words after the last
    // corner, such as a colour, are ignored.
    for (long long i = 0; i < faces; ++i) {
        if (!std::getline(in, line))
            return false;
        std::istringstream words(line);
        std::string word;
        long long count = 0;
        if (!(words >> word) || !integer(word, count) || count < 3)
            return false;
        for (long long k = 0; k < count; ++k) {
            long long index = 0;
            if (!(words >> word) || !integer(word, index) || !isVertex(index, vertices))
                return false;
        }
    }
    return true;
}


// ---- OBJ

// Whether one corner of an OBJ face, line or point ("v", "v/t", "v//n",
// "v/t/n") names only elements defined before it: OBJ numbers them from 1,
// or from -1 backwards from the last one; 0 names none.
bool objCornerFits(const std::string& corner, const std::array<long long, 3>& counts)
{
    // Each turn handles the text up to the next slash. "1//3" gives "1", then an empty part that
    // is allowed because it is not the vertex, then "3", which is checked against the normals.
    size_t at = 0;
    for (int part = 0; part < 3 && at <= corner.size(); ++part) {
        const size_t slash = corner.find('/', at);
        const std::string word = corner.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (word.empty()) {
            if (part == 0)
                return false; // the vertex is required
        } else {
            // With 5 elements defined so far, 1 to 5 and -5 to -1 pass, while 6 and -6 do not.
            long long index = 0;
            if (!integer(word, index) || index == 0 || (index > 0 && index > counts[size_t(part)]) ||
                (index < 0 && -index > counts[size_t(part)]))
                return false;
        }
        if (slash == std::string::npos)
            return true;
        at = slash + 1;
    }
    return false; // more than three parts
}

bool objFacesFit(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    // The counts grow as the lines go by, so a corner is compared with what stands above its own
    // line and not with the totals of the file.
    std::array<long long, 3> counts{0, 0, 0}; // v, vt, vn
    std::string line;
    while (std::getline(in, line)) {
        if (line.find('\0') != std::string::npos)
            return false; // a text format: no reader takes such a line alike
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword))
            continue;
        if (keyword == "v")
            ++counts[0];
        else if (keyword == "vt")
            ++counts[1];
        else if (keyword == "vn")
            ++counts[2];
        else if (keyword == "f" || keyword == "l" || keyword == "p") {
            // Lines and points have their corners checked as well, but only a face needs three of
            // them.
            size_t corners = 0;
            for (std::string corner; words >> corner; ++corners)
                if (!objCornerFits(corner, counts))
                    return false;
            if (keyword == "f" && corners < 3)
                return false;
        }
    }
    // Reaching the end sets the eof and fail bits in the normal case; only the bad bit tells of a
    // read error that cut the file short.
    return !in.bad();
}

} // namespace

bool fit(const fs::path& file)
{
    const std::string ext = lowerExtension(file);
    if (ext == ".ply")
        return plyFacesFit(file);
    if (ext == ".off")
        return offFacesFit(file);
    if (ext == ".obj")
        return objFacesFit(file);
    // An unlisted extension passes without the file being opened, so true says nothing about
    // whether it exists.
    return true;
}

} // namespace Yx::MeshFaces
