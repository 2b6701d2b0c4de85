/*
 * Holds a mesh's geometry as a shared, read-only record that is either set at creation or read
 * from the mesh file on first use. Changes build a new record and swap it in under dataMutex_, so
 * holders of the earlier one keep a consistent mesh. The modified flag is set by creation,
 * transformation and attaching, and cleared once a save has written the file.
 */
#include "Host/model/Mesh.h"

#include <atomic>
#include <cmath>

#include "Host/model/ObjectCommands.h"

RV_DEFINE_CLASS(Yx::Mesh, Yx::MeshObject)

namespace Yx {

namespace {

std::atomic<MeshFiles::Reader> meshReader{nullptr};

// "Show": an object asks to be shown in the 3D views, which draw every mesh
// of the tree they show; nothing more to do in the model.
const bool showCommand = (Attr::registerCommand(32, [](Object&, const RV_1_1::String&) -> ErrorPtr { return nullptr; }),
                          true);

} // namespace

Mesh::Mesh(RV_1_1::String name, Uuid uuid) : MeshObject(std::move(name), uuid) {}

RV_1_1::SmartPtr<Mesh> Mesh::createFromMeshwerkMesh(const Meshwerk::Mesh& mesh)
{
    if (mesh.triangles.empty())
        return {};
    // Each index must lie below the vertex count: with 3 vertices, index 3 rejects the whole mesh.
    for (const auto& t : mesh.triangles)
        for (uint32_t i : t)
            if (i >= mesh.vertices.size())
                return {};
    RV_1_1::SmartPtr<Mesh> made(new Mesh(mesh.name.empty() ? RV_1_1::String(L"Mesh") : RV_1_1::String(mesh.name)));
    auto data = std::make_shared<Meshwerk::Mesh>(mesh);
    // Colours and normals count only when there is exactly one per vertex; otherwise they are
    // dropped and the mesh is still made.
    if (data->colors.size() != data->vertices.size())
        data->colors.clear();
    if (data->normals.size() != data->vertices.size())
        data->normals.clear();
    made->setMeshInfo(data->vertices.size(), data->triangles.size());
    made->data_ = std::move(data);
    made->modified_ = true;
    return made;
}

std::shared_ptr<const Meshwerk::Mesh> Mesh::data() const
{
    // Held during the file read too, so threads asking at the same time cause one read. A failed
    // read stores nothing, and the next call tries again.
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (!data_) {
        const auto file = getMeshFile();
        MeshFiles::Reader reader = meshReader.load();
        auto read = std::make_shared<Meshwerk::Mesh>();
        if (file.empty() || !reader || !reader(file, *read))
            return nullptr;
        read->name = getName().wstr();
        data_ = std::move(read);
    }
    return data_;
}

bool Mesh::toMeshwerkMesh(Meshwerk::Mesh& out) const
{
    auto d = data();
    if (!d)
        return false;
    out = *d;
    out.name = getName().wstr();
    return true;
}

void Mesh::transform(const RV_1_1::Mat4d<double>& matrix)
{
    auto d = data();
    if (!d)
        return;
    // Works on a copy, since callers of data() may still hold the current record.
    auto moved = std::make_shared<Meshwerk::Mesh>(*d);
    const auto& m = matrix.m; // row-vector form: p' = p M
    for (auto& v : moved->vertices) {
        const std::array<double, 3> p = v;
        // With an identity rotation and m[3] = (10, 0, 0), the point (1, 2, 3) becomes (11, 2, 3).
        for (int c = 0; c < 3; ++c)
            v[c] = p[0] * m[0][c] + p[1] * m[1][c] + p[2] * m[2][c] + m[3][c];
    }
    // Normals are directions, so the translation row is left out. They are scaled back to unit
    // length, except a zero normal, which stays zero.
    for (auto& n : moved->normals) {
        const std::array<double, 3> p{n[0], n[1], n[2]};
        double q[3];
        for (int c = 0; c < 3; ++c)
            q[c] = p[0] * m[0][c] + p[1] * m[1][c] + p[2] * m[2][c];
        const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        for (int c = 0; c < 3; ++c)
            n[c] = static_cast<float>(len > 0 ? q[c] / len : q[c]);
    }
    std::lock_guard<std::mutex> lock(dataMutex_);
    data_ = std::move(moved);
    modified_ = true;
}

void Mesh::attachToProject(const Object& root)
{
    if (ModelContext* ctx = findContextOf(&root))
        ctx->setModified(true);
    std::lock_guard<std::mutex> lock(dataMutex_);
    modified_ = true;
}

bool Mesh::dataModified() const
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    return modified_;
}

void Mesh::markDataSaved(const std::filesystem::path& file)
{
    // Takes and releases the base object's mutex before dataMutex_ is locked; data() takes it
    // inside dataMutex_, so nesting them the other way round here could deadlock.
    setMeshFile(file);
    std::lock_guard<std::mutex> lock(dataMutex_);
    modified_ = false;
}

void MeshFiles::setReader(Reader reader)
{
    meshReader.store(reader);
}

ErrorPtr MeshFiles::write(const std::filesystem::path& file, const Meshwerk::Mesh& mesh)
{
    if (Meshwerk::exportMesh(Meshwerk::PLY, file.wstring(), mesh, {}, {}, "KAVEN mesh", "m") != Meshwerk::OK)
        return std::make_unique<WriteError>(file.string());
    return nullptr;
}

} // namespace Yx
