// Mesh files: binary STL, OBJ, binary PLY and OFF, written through one
// buffered writer into a temporary file that replaces the target at the end.

#include "Geometry/mesh/Meshwerk.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace Geo::Meshwerk {

namespace {

// exportMesh checks the format and the triangle indices, then hands a Writer to the function for
// the chosen format. That function appends one element at a time and calls step after it, which is
// where full buffers reach the disk, cancel is asked and progress is told. finish must come last,
// since it writes what is still buffered and closes the file. Writer signals trouble by throwing,
// and exportMesh turns the exception into an Error after removing the partial file. Numbers and
// indices are copied to the binary formats as they lie in memory, which is why the byte order is
// asserted here.
static_assert(std::endian::native == std::endian::little, "the binary writers assume a little-endian machine");

// Stopped leaves the writers when cancel answers true and ends as CANCELLED; Failed stands for a
// failed write, flush or close and ends as WRITE_ERROR.
struct Stopped {};
struct Failed {};

// A buffered file writer that reports progress and tests cancel as it goes.
class Writer {
public:
    Writer(const std::filesystem::path& file, const CancelCallback& cancel, const ProgressCallback& progress)
        : cancel_(cancel), progress_(progress)
    {
        file_ = std::fopen(file.c_str(), "wb");
        // step runs only after an element has been appended, so the buffer may pass CAPACITY by
        // one element; the extra 256 bytes hold that without a reallocation.
        buffer_.reserve(CAPACITY + 256);
    }
    ~Writer()
    {
        // The file is still open here only when finish did not close it, as after an exception.
        // Text left in the buffer is then dropped, not written.
        if (file_)
            std::fclose(file_);
    }
    bool isOpen() const { return file_ != nullptr; }

    void text(std::string_view s)
    {
        buffer_.append(s);
    }
    // to_chars gives the shortest text that reads back as the same value, with a point as decimal
    // sign in any locale. A double needs at most 24 characters, so the array cannot overflow. NaN
    // and infinity become 0, as they would otherwise be written as words.
    void number(double v)
    {
        char tmp[32];
        auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, std::isfinite(v) ? v : 0.0);
        buffer_.append(tmp, end);
    }
    void number(float v)
    {
        char tmp[32];
        auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, std::isfinite(v) ? v : 0.0f);
        buffer_.append(tmp, end);
    }
    void integer(std::uint64_t v)
    {
        char tmp[24];
        auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
        buffer_.append(tmp, end);
    }
    // Copies the object's bytes as they are, so T must be trivially copyable and free of padding.
    template <class T>
    void binary(const T& value)
    {
        buffer_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void bytes(const void* data, std::size_t size) { buffer_.append(static_cast<const char*>(data), size); }

    // After each element: flushes a full buffer and reports `done` of `total` elements.
    void step(std::size_t done, std::size_t total)
    {
        // Cancel and progress are reached only when a buffer has filled, so the callbacks cost
        // nothing per element, and output that stays below CAPACITY passes through without either
        // being called here.
        if (buffer_.size() < CAPACITY)
            return;
        flush();
        if (cancel_ && cancel_())
            throw Stopped{};
        // With 500000 of 2000000 elements done this reports 25.
        if (progress_ && total > 0)
            progress_(100.0 * static_cast<double>(done) / static_cast<double>(total));
    }
    void finish()
    {
        flush();
        // The C library has its own buffer, so a full disk may show only at the flush or the
        // close; both are tested before the file counts as written.
        if (std::fflush(file_) != 0 || std::ferror(file_))
            throw Failed{};
        const bool closed = std::fclose(file_) == 0;
        // Cleared before the throw below, so that the destructor does not close the same file
        // twice.
        file_ = nullptr;
        if (!closed)
            throw Failed{};
    }

private:
    static constexpr std::size_t CAPACITY = 4u << 20;

    void flush()
    {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
            throw Failed{};
        buffer_.clear();
    }

    std::FILE* file_ = nullptr;
    std::string buffer_;
    // Held by reference: the caller's callbacks must outlive the writer.
    const CancelCallback& cancel_;
    const ProgressCallback& progress_;
};

// A text for one header or comment line: control characters become spaces.
std::string oneLine(std::string text)
{
    // A line break in the text would end the comment line early and leave the rest to be read as
    // data. The cast keeps bytes from 0x80 up, such as UTF-8 letters, from comparing as negative
    // and being replaced.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

// The normalised cross product of two edges, pointing to the side from which the corners run
// counterclockwise. For (0,0,0), (2,0,0), (0,3,0) the product is (0,0,6) and the result (0,0,1). A
// triangle without area keeps the zero vector. The edges are taken in double, before coordinates
// are rounded to float.
std::array<float, 3> faceNormal(const Mesh& mesh, const std::array<std::uint32_t, 3>& t)
{
    const auto& a = mesh.vertices[t[0]];
    const auto& b = mesh.vertices[t[1]];
    const auto& c = mesh.vertices[t[2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0)
        for (double& x : n)
            x /= len;
    return {float(n[0]), float(n[1]), float(n[2])};
}

void writeStl(Writer& w, const Mesh& mesh, const std::string& version, const std::string& unit)
{
    // The 80-byte header names the program and the unit; it never starts
    // with "solid", which readers take for the text form.
    std::string header = oneLine("Binary STL; " + version + "; unit " + unit);
    // Cuts a longer text or pads a shorter one with zeros, as the triangle count must start at
    // byte 80.
    header.resize(80, '\0');
    w.bytes(header.data(), 80);
    w.binary(static_cast<std::uint32_t>(mesh.triangles.size()));
    const std::size_t total = mesh.triangles.size();
    for (std::size_t i = 0; i < total; ++i) {
        const auto& t = mesh.triangles[i];
        float record[12];
        const auto n = faceNormal(mesh, t);
        std::memcpy(record, n.data(), sizeof(float) * 3);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                record[3 + 3 * k + j] = static_cast<float>(mesh.vertices[t[k]][j]);
        w.bytes(record, sizeof record);
        // The attribute byte count, which closes a 50-byte facet: 48 bytes of floats and these 2.
        // A mesh of two triangles thus takes 84 + 2 * 50 = 184 bytes.
        w.binary(std::uint16_t(0));
        w.step(i + 1, total);
    }
}

void writeObj(Writer& w, const Mesh& mesh, const std::string& version, const std::string& unit)
{
    w.text("# " + oneLine(version) + "\n# unit: " + oneLine(unit) + "\n# vertices: ");
    w.integer(mesh.vertices.size());
    w.text(", triangles: ");
    w.integer(mesh.triangles.size());
    w.text("\n");
    // Colours and normals are written only when there is exactly one per vertex; otherwise they
    // are left out and the export goes on.
    const bool colors = mesh.colors.size() == mesh.vertices.size() && !mesh.colors.empty();
    const bool normals = mesh.normals.size() == mesh.vertices.size() && !mesh.normals.empty();
    // Normals have their own loop with its own steps, so vertices count twice when they are
    // present.
    const std::size_t total = mesh.vertices.size() * (normals ? 2 : 1) + mesh.triangles.size();
    std::size_t done = 0;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const auto& v = mesh.vertices[i];
        w.text("v ");
        w.number(v[0]);
        w.text(" ");
        w.number(v[1]);
        w.text(" ");
        w.number(v[2]);
        if (colors) {
            // Vertex colours as the common extension of the vertex line (0..1).
            for (int k = 0; k < 3; ++k) {
                w.text(" ");
                w.number(static_cast<float>(mesh.colors[i][k] / 255.0));
            }
        }
        w.text("\n");
        w.step(++done, total);
    }
    if (normals)
        for (const auto& n : mesh.normals) {
            w.text("vn ");
            w.number(n[0]);
            w.text(" ");
            w.number(n[1]);
            w.text(" ");
            w.number(n[2]);
            w.text("\n");
            w.step(++done, total);
        }
    for (const auto& t : mesh.triangles) {
        w.text("f");
        for (int k = 0; k < 3; ++k) {
            w.text(" ");
            // OBJ counts from 1, so triangle 0, 1, 2 becomes "f 1 2 3", or "f 1//1 2//2 3//3" with
            // normals. Widening before the addition keeps the largest 32-bit index from wrapping
            // to 0.
            w.integer(std::uint64_t(t[k]) + 1);
            if (normals) {
                w.text("//");
                w.integer(std::uint64_t(t[k]) + 1);
            }
        }
        w.text("\n");
        w.step(++done, total);
    }
}

void writePly(Writer& w, const Mesh& mesh, const std::string& version, const std::string& unit)
{
    const bool colors = mesh.colors.size() == mesh.vertices.size() && !mesh.colors.empty();
    const bool normals = mesh.normals.size() == mesh.vertices.size() && !mesh.normals.empty();
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment " + oneLine(version) + "\ncomment unit "
        + oneLine(unit) + "\nelement vertex " + std::to_string(mesh.vertices.size())
        + "\nproperty double x\nproperty double y\nproperty double z\n";
    // The properties declared here must match, in order and type, what the vertex loop writes: 24
    // bytes of position, then 12 of normal, then 3 of colour.
    if (normals)
        header += "property float nx\nproperty float ny\nproperty float nz\n";
    if (colors)
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    header += "element face " + std::to_string(mesh.triangles.size())
        + "\nproperty list uchar int vertex_indices\nend_header\n";
    w.text(header);
    const std::size_t total = mesh.vertices.size() + mesh.triangles.size();
    std::size_t done = 0;
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        w.bytes(mesh.vertices[i].data(), sizeof(double) * 3);
        if (normals)
            w.bytes(mesh.normals[i].data(), sizeof(float) * 3);
        if (colors)
            w.bytes(mesh.colors[i].data(), 3);
        w.step(++done, total);
    }
    for (const auto& t : mesh.triangles) {
        // A char array has no padding, so the corner count and the three indices lie directly
        // behind each other.
        char record[13];
        record[0] = 3;
        std::memcpy(record + 1, t.data(), 12);
        w.bytes(record, sizeof record);
        w.step(++done, total);
    }
}

void writeOff(Writer& w, const Mesh& mesh)
{
    w.text("OFF\n");
    w.integer(mesh.vertices.size());
    w.text(" ");
    w.integer(mesh.triangles.size());
    // The third number is the edge count, which OFF readers ignore.
    w.text(" 0\n");
    const std::size_t total = mesh.vertices.size() + mesh.triangles.size();
    std::size_t done = 0;
    for (const auto& v : mesh.vertices) {
        w.number(v[0]);
        w.text(" ");
        w.number(v[1]);
        w.text(" ");
        w.number(v[2]);
        w.text("\n");
        w.step(++done, total);
    }
    for (const auto& t : mesh.triangles) {
        w.text("3 ");
        w.integer(t[0]);
        w.text(" ");
        w.integer(t[1]);
        w.text(" ");
        w.integer(t[2]);
        w.text("\n");
        w.step(++done, total);
    }
}

} // namespace

std::wstring getFormatExtension(Format format)
{
    switch (format) {
    case STL: return L".stl";
    case OBJ: return L".obj";
    case PLY: return L".ply";
    case OFF: return L".off";
    default: return {};
    }
}

Error exportMesh(Format format, const std::wstring& path, const Mesh& mesh, const CancelCallback& cancel,
                 const ProgressCallback& progress, std::string versionText, std::string unit)
{
    // An empty extension marks a format that has no writer.
    if (getFormatExtension(format).empty())
        return INVALID_PARAMETER;
    // The writers index vertices without a check of their own, so this must pass first. It also
    // runs before any file is created.
    for (const auto& t : mesh.triangles)
        for (std::uint32_t index : t)
            if (index >= mesh.vertices.size())
                return INVALID_INPUT;
    // The STL triangle count is a 32-bit field.
    if (format == STL && mesh.triangles.size() > 0xFFFFFFFFull)
        return INVALID_INPUT;
    namespace fs = std::filesystem;
    const fs::path target(path);
    fs::path part = target;
    // Appends to the file name, as in "a.stl.part", so both files share a directory and the rename
    // need not cross file systems.
    part += ".part";
    std::error_code ec;
    try {
        {
            Writer w(part, cancel, progress);
            if (!w.isOpen())
                return WRITE_ERROR;
            switch (format) {
            case STL: writeStl(w, mesh, versionText, unit); break;
            case OBJ: writeObj(w, mesh, versionText, unit); break;
            case PLY: writePly(w, mesh, versionText, unit); break;
            case OFF: writeOff(w, mesh); break;
            }
            w.finish();
        }
        // The inner block has ended, so the file is closed before it is renamed. Until this
        // succeeds, an existing target keeps its old content.
        fs::rename(part, target, ec);
        if (ec) {
            fs::remove(part, ec);
            return WRITE_ERROR;
        }
        if (progress)
            progress(100.0);
        return OK;
    } catch (const Stopped&) {
        // Unwinding has already destroyed the Writer and closed the file, so it can be removed
        // here; the result of the removal is ignored.
        fs::remove(part, ec);
        return CANCELLED;
    } catch (const Failed&) {
        fs::remove(part, ec);
        return WRITE_ERROR;
    } catch (const std::bad_alloc&) {
        fs::remove(part, ec);
        return OUT_OF_MEMORY;
    }
}

} // namespace Geo::Meshwerk
