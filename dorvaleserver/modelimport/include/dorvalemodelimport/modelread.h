// ReadModelFile: one model file read by the model importer, with the checks
// of its bytes and of what it imported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <systemcalls/owneddescriptor.h>
#include <utils/regularfile.h>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace qv {

// Opens a file a model names for reading as a regular file of at most
// maxBytes (checked on the opened descriptor), size its size then; said
// true when a refusal was logged already with the file's one line (the
// caller adds none of its own).
using ModelFileOpener = std::function<FileStatus(const std::string& path, uint64_t maxBytes, OwnedDescriptor& fd,
                                                 uint64_t& size, bool& said)>;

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

// As above, with the model's bytes read from modelFile (opened by the
// caller; path only names it to the importer, which forms the paths of the
// files it names from it) and every file it names opened through opener.
std::string ReadModelFile(Assimp::Importer& importer, const std::string& path, int modelFile,
                          const ModelFileOpener& opener, const aiScene*& scene, uint64_t maxElements);

// Reads a small model of this program's own, from memory, through the steps
// ReadModelFile takes: the importer's code is paged in and its buffers are
// in the heap, for a process that imports its first file later.
void PrimeModelReader();

}  // namespace qv
