#pragma once

// Meshes made in the project (from its points); they are kept in
// transforms (Host/model/TransformObjects.h) named "Meshes". A mesh keeps its vertices, triangles, colours and normals in memory
// from the time it is made; the project stores them in a mesh file of its
// own (Meshes/<uuid>.ply) when it is saved, and a mesh of a project that was
// opened reads them from that file when they are first needed.

#include <memory>

#include "Geometry/mesh/Meshwerk.h"
#include "Host/model/ProjectObjects.h"
#include "Host/model/TransformObjects.h"

namespace Yx {

class Mesh : public MeshObject {
    RV_DECLARE_CLASS(Mesh)
public:
    explicit Mesh(RV_1_1::String name = L"Mesh", Uuid uuid = Uuid::generate());

    // A new mesh object holding the library's mesh; null for a mesh
    // without triangles or with a triangle that names no vertex.
    static RV_1_1::SmartPtr<Mesh> createFromMeshwerkMesh(const Meshwerk::Mesh& mesh);
    // Copies the mesh into the library's record, reading the mesh file
    // first when the data is not in memory; false when it cannot be read.
    bool toMeshwerkMesh(Meshwerk::Mesh& out) const;
    // The data, read from the mesh file when needed; null when it cannot be read.
    std::shared_ptr<const Meshwerk::Mesh> data() const;

    // Moves the mesh's vertices by a rigid transformation (row-vector form,
    // translation in elements 12, 13, 14) and turns its normals with them.
    void transform(const RV_1_1::Mat4d<double>& matrix);
    // Places the mesh in the project of `root`: the context is marked
    // changed, and the next save writes the mesh file.
    void attachToProject(const Object& root);

    // Whether the data in memory differs from the mesh file.
    bool dataModified() const;
    // After a save wrote the mesh file.
    void markDataSaved(const std::filesystem::path& file);

private:
    mutable std::mutex dataMutex_;
    mutable std::shared_ptr<const Meshwerk::Mesh> data_;
    bool modified_ = false;
};

namespace MeshFiles {
// Reads a mesh file into the library's record; false when it cannot be read.
using Reader = bool (*)(const std::filesystem::path& file, Meshwerk::Mesh& mesh);
// The engines set the reader when the library loads.
void setReader(Reader reader);
// Writes the record as the project's mesh file (binary PLY); null on success.
ErrorPtr write(const std::filesystem::path& file, const Meshwerk::Mesh& mesh);
} // namespace MeshFiles

} // namespace Yx
