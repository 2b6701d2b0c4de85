/*
 * Accessors for what point-set and mesh objects record about their source and data: the hash, the
 * mesh file and the two counts. Each takes its object's mutex for a single read or write, and the
 * getters return by value, so a result stays usable after the lock is gone.
 */
#include "Host/model/ProjectObjects.h"

RV_DEFINE_CLASS(Yx::MeshObject, Yx::Object)

namespace Yx {

std::string PtSetObject::getSourceHash() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sourceHash_;
}

void PtSetObject::setSourceHash(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sourceHash_ = hash;
}

std::filesystem::path MeshObject::getMeshFile() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return meshFile_;
}

void MeshObject::setMeshFile(const std::filesystem::path& file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    meshFile_ = file;
}

uint64_t MeshObject::getVertexCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return vertices_;
}

uint64_t MeshObject::getTriangleCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return triangles_;
}

// Both counts change under one hold of the mutex, so no getter runs between the two writes.
void MeshObject::setMeshInfo(uint64_t vertices, uint64_t triangles)
{
    std::lock_guard<std::mutex> lock(mutex_);
    vertices_ = vertices;
    triangles_ = triangles;
}

std::string MeshObject::getSourceHash() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sourceHash_;
}

void MeshObject::setSourceHash(const std::string& hash)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sourceHash_ = hash;
}

} // namespace Yx
