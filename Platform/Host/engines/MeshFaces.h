#pragma once

// A check of the faces of PLY, OFF and OBJ mesh files before they go to the
// mesh library's readers: those crash on a face without corners and on faces
// whose corners lie outside the vertex (texture coordinate, normal) lists,
// or keep triangles that name vertices the mesh does not have.

#include <filesystem>

namespace Yx::MeshFaces {

// Whether every face of the PLY, OFF or OBJ file has at least three corners
// and names only vertices (and, in OBJ, texture coordinates and normals) the
// file defines. False for a file that cannot be read or
// that is not well formed as far as the faces are concerned; true for files
// of other kinds (they are not checked here).
bool fit(const std::filesystem::path& file);

} // namespace Yx::MeshFaces
