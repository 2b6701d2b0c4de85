// libFuzzer target for the readers of files a user is handed: scan point
// files, point clouds and meshes for the import (through the point and mesh
// library), and project entry files.
//
// Input layout: one byte choosing the reader and the file's extension, then
// the file's bytes. Every reader must return (an error is fine); none may
// crash, hang or abort the process.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Host/engines/FileImport.h"
#include "Host/engines/PlyHeader.h"
#include "Host/engines/PointFile.h"
#include "Host/project/ProjectDocument.h"

namespace fs = std::filesystem;

namespace {

enum class Reader { ScanPoints, PointCloud, Mesh, EntryFile };

struct Choice {
    Reader reader;
    const char* extension;
};

constexpr std::array<Choice, 13> CHOICES = {{
    {Reader::ScanPoints, ".ply"},
    {Reader::PointCloud, ".ply"},
    {Reader::PointCloud, ".pcd"},
    {Reader::PointCloud, ".xyz"},
    {Reader::PointCloud, ".xyzn"},
    {Reader::PointCloud, ".xyzrgb"},
    {Reader::PointCloud, ".pts"},
    {Reader::Mesh, ".ply"},
    {Reader::Mesh, ".obj"},
    {Reader::Mesh, ".stl"},
    {Reader::Mesh, ".off"},
    {Reader::EntryFile, ".rvproj"},
    {Reader::EntryFile, ".rvproj"},
}};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A directory of this process for the input file and what the readers write.
const fs::path& workDirectory()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("servex-file-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void readScanPoints(const fs::path& file, std::string_view bytes)
{
    Yx::ScanPoints points;
    Yx::ErrorPtr error = Yx::PointFile::read(file, points);
    // Whatever the header check lets through, the reader takes without
    // aborting; what it refuses is refused for a file and for the same bytes.
    if (!Yx::PlyHeader::fits(bytes))
        check(error != nullptr);
    if (!error)
        check(points.gridIndex.empty() || points.gridIndex.size() == points.points.size());
}

void readPointCloud(const fs::path& file)
{
    Yx::ScanPoints points;
    std::array<double, 3> origin{};
    (void)Yx::FileImport::kindOf(file);
    if (Yx::FileImport::readPointCloud(file, points, origin, nullptr) == Yx::FileImport::OK)
        check(!points.points.empty());
}

void readMesh(const fs::path& file)
{
    (void)Yx::FileImport::kindOf(file);
    (void)Yx::FileImport::checkObjReferences(file);
    const fs::path stored = workDirectory() / "Meshes" / "stored.ply";
    Yx::FileImport::MeshInfo info;
    const int code = Yx::FileImport::readMesh(file, stored, info, nullptr);
    std::error_code ec;
    check(code == Yx::FileImport::OK || !fs::exists(stored, ec));
    fs::remove(stored, ec);
}

void readEntryFile(const fs::path& file)
{
    (void)Yx::ProjectDocument::read(file);
    (void)Yx::ProjectDocument::readHeader(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Choice& choice = CHOICES[data[0] % CHOICES.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path file = workDirectory() / (std::string("input") + choice.extension);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    switch (choice.reader) {
    case Reader::ScanPoints:
        readScanPoints(file, bytes);
        break;
    case Reader::PointCloud:
        readPointCloud(file);
        break;
    case Reader::Mesh:
        readMesh(file);
        break;
    case Reader::EntryFile:
        readEntryFile(file);
        break;
    }
    return 0;
}
