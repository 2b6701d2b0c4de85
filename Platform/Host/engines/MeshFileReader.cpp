// Reads the project's mesh files (binary PLY) back into meshes made in the
// project; set as the model's mesh reader when the library loads.

#include <cmath>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Host/engines/MeshFaces.h"
#include "Host/model/Mesh.h"

namespace Yx {

namespace {

// Checks the file's faces first, then lets Open3D parse it and copies the result. A false return
// before the clearing leaves `out` as it was; one from the triangle loop leaves it partly filled,
// so callers should use it only after true.
bool readMeshFile(const std::filesystem::path& file, Meshwerk::Mesh& out)
{
    try {
        if (!MeshFaces::fit(file))
            return false;
        open3d::geometry::TriangleMesh mesh;
        open3d::io::ReadTriangleMeshOptions options;
        options.enable_post_processing = false;
        if (!open3d::io::ReadTriangleMesh(file.string(), mesh, options))
            return false;
        out.vertices.clear();
        out.triangles.clear();
        out.colors.clear();
        out.normals.clear();
        for (const auto& v : mesh.vertices_)
            out.vertices.push_back({v.x(), v.y(), v.z()});
        // Needs the vertices copied first, as their number is the limit for each corner.
        for (const auto& t : mesh.triangles_) {
            for (int k = 0; k < 3; ++k)
                if (t[k] < 0 || static_cast<size_t>(t[k]) >= out.vertices.size())
                    return false;
            out.triangles.push_back({uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2])});
        }
        // Colours are copied only with one per vertex; otherwise the list stays empty. A channel
        // is clamped before scaling to keep it within a byte: 0.5 gives 127.5, rounded to 128, and
        // 1.2 gives 255.
        if (mesh.vertex_colors_.size() == mesh.vertices_.size())
            for (const auto& c : mesh.vertex_colors_)
                out.colors.push_back({uint8_t(std::lround(std::clamp(c.x(), 0.0, 1.0) * 255)),
                                      uint8_t(std::lround(std::clamp(c.y(), 0.0, 1.0) * 255)),
                                      uint8_t(std::lround(std::clamp(c.z(), 0.0, 1.0) * 255))});
        if (mesh.vertex_normals_.size() == mesh.vertices_.size())
            for (const auto& n : mesh.vertex_normals_)
                out.normals.push_back({float(n.x()), float(n.y()), float(n.z())});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The initialiser exists for its side effect: the comma expression sets the reader and then yields
// true.
const bool registered = (MeshFiles::setReader(readMeshFile), true);

} // namespace

} // namespace Yx
