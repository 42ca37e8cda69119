// ReadModelFile: one model file read by the model importer, with the checks
// of its bytes and of what it imported.
#pragma once

#include <cstdint>
#include <string>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace qv {

// Reads the model file at path with importer (post-processed into one flat
// scene: triangles, normals, tangents, the node transforms baked into the
// vertices). Empty once scene holds what was read, which importer owns; else
// the reason there is none, without the path. The file and every file it
// names are read through the bounded reader; the bytes are checked before
// the importer sees them and what it imported before and after its
// post-processing steps, which trust its indices and walk its nodes by
// recursion.
//
// maxElements bounds the materials a material library the model names may
// define (ModelFileIOSystem) and the meshes, materials and embedded textures
// of the imported scene.
//
// The importer itself is not hardened against hostile files: the dorvale-modelimport
// helper calls this for every file that is not the server's own (see ModelImport).
std::string ReadModelFile(Assimp::Importer& importer, const std::string& path, const aiScene*& scene,
                          uint64_t maxElements = UINT64_MAX);

// Reads a small model of this program's own, from memory, through the steps
// ReadModelFile takes: the importer's code is paged in and its buffers are
// in the heap, for a process that imports its first file later.
void PrimeModelReader();

}  // namespace qv
