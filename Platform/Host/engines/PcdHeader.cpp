/*
 * Decides from the header of a PCD file whether its tables agree and whether the file is large
 * enough for the points it declares. Both public overloads end in fitsWithin, one with bytes in
 * memory and one with the start of a file plus its size on disk. Statements are collected line by
 * line, and the DATA line settles the answer, so whatever it depends on must stand before it.
 */
#include "Host/engines/PcdHeader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace Yx::PcdHeader {

namespace {

// The words are views into the line and own nothing: they hold only as long as the header bytes
// they were cut from.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole word must be a number from 1 to `max`; "12x", "0" and "+3" fail. `value` may be
// changed even when the answer is false.
bool positive(std::string_view word, long max, long& value)
{
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && end == word.data() + word.size() && value > 0 && value <= max;
}

bool number(std::string_view word)
{
    double value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && end == word.data() + word.size();
}

// `fileSize`: the whole file's size, which bounds the points it can hold
// (the reader sizes its tables by the header's count before reading).
bool fitsWithin(std::string_view bytes, uintmax_t fileSize)
{
    constexpr long kMaxPoints = 2'000'000'000;
    std::set<std::string> seen;
    std::vector<std::string_view> fields, sizes, types, counts;
    long width = 0, height = 0, points = 0;
    size_t pos = 0;
    // A line must begin below the limit to be looked at. Running past it without a DATA line ends
    // in false.
    while (pos < bytes.size() && pos < MAX_HEADER) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            return false; // the header ends before its DATA line
        std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only printable ASCII and tabs pass. The carriage return of a Windows line end has to be
        // removed before this, or it would be refused here.
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20 ? c != '\t' : static_cast<unsigned char>(c) > 0x7e)
                return false;
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string_view> w = words(line);
        if (w.empty())
            continue;
        // Mapping the alias before the duplicate check makes a header with both COLUMNS and FIELDS
        // count as giving the statement twice.
        std::string key(w.front());
        if (key == "COLUMNS")
            key = "FIELDS";
        if (!seen.insert(key).second)
            return false; // a statement given twice
        const std::vector<std::string_view> args(w.begin() + 1, w.end());
        if (key == "VERSION") {
            if (args.size() != 1)
                return false;
        } else if (key == "FIELDS") {
            if (args.empty() || args.size() > MAX_FIELDS)
                return false;
            fields = args;
        } else if (key == "SIZE") {
            sizes = args;
        } else if (key == "TYPE") {
            types = args;
        } else if (key == "COUNT") {
            counts = args;
        } else if (key == "WIDTH") {
            if (args.size() != 1 || !positive(args[0], kMaxPoints, width))
                return false;
        } else if (key == "HEIGHT") {
            if (args.size() != 1 || !positive(args[0], kMaxPoints, height))
                return false;
        } else if (key == "POINTS") {
            if (args.size() != 1 || !positive(args[0], kMaxPoints, points))
                return false;
        } else if (key == "VIEWPOINT") {
            if (args.size() != 7)
                return false;
            for (std::string_view a : args)
                if (!number(a))
                    return false;
        } else if (key == "DATA") {
            if (args.size() != 1 || (args[0] != "ascii" && args[0] != "binary" && args[0] != "binary_compressed"))
                return false;
            // The tables must describe every field alike.
            const size_t n = fields.size();
            if (n == 0 || sizes.size() != n || types.size() != n || (!counts.empty() && counts.size() != n))
                return false;
            for (size_t i = 0; i < n; ++i) {
                long size = 0, count = 0;
                if (!positive(sizes[i], 8, size) || (size != 1 && size != 2 && size != 4 && size != 8))
                    return false;
                if (types[i] != "I" && types[i] != "U" && types[i] != "F")
                    return false;
                if (types[i] == "F" && size != 4 && size != 8)
                    return false;
                if (!counts.empty() && !positive(counts[i], MAX_COUNT, count))
                    return false;
            }
            // The number of points comes from POINTS or from WIDTH; HEIGHT alone does not give it.
            if (width == 0 && points == 0)
                return false;
            if (width > 0 && height > 0 && points > 0 && width * height != points)
                return false;
            // What the data after this line can hold: in text, a point takes
            // at least two bytes a value; in binary, its size; compressed,
            // no more than a hundredth of that.
            const long count = points > 0 ? points : width * (height > 0 ? height : 1);
            uintmax_t pointBytes = 0, values = 0;
            for (size_t i = 0; i < n; ++i) {
                // These words passed the same checks above, so the results need no test here.
                // Without a COUNT line each field has one element.
                long size = 0, elements = 1;
                positive(sizes[i], 8, size);
                if (!counts.empty())
                    positive(counts[i], MAX_COUNT, elements);
                pointBytes += static_cast<uintmax_t>(size * elements);
                values += static_cast<uintmax_t>(elements);
            }
            // `pos` already stands behind the line break of the DATA line, so this is the size of
            // the data alone.
            const uintmax_t data = fileSize > pos ? fileSize - pos : 0;
            // For x, y and z of 4 bytes each, values is 3 and pointBytes 12: a point takes at
            // least 6 bytes as text and 12 as binary. Compressed, 12 / 100 is 0 and is raised to
            // 1, which also keeps the division below from dividing by zero.
            uintmax_t perPoint = args[0] == "ascii" ? 2 * values : pointBytes;
            if (args[0] == "binary_compressed")
                perPoint = std::max<uintmax_t>(1, pointBytes / 100);
            // Dividing the data instead of multiplying the count avoids an overflow with large
            // counts. At 12 bytes a point, 1200 bytes of data allow up to 100 points.
            return static_cast<uintmax_t>(count) <= data / perPoint;
        } else {
            return false; // a statement the format does not have
        }
    }
    return false;
}

} // namespace

// `bytes` has to be the whole file, since its length is taken as the file's size.
bool fits(std::string_view bytes)
{
    return fitsWithin(bytes, bytes.size());
}

bool fits(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::string head(MAX_HEADER, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer ends the read early; cutting to the bytes read keeps the zero
    // filling from being parsed as header text.
    head.resize(static_cast<size_t>(in.gcount()));
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    return !ec && fitsWithin(std::string_view(head), size);
}

} // namespace Yx::PcdHeader
