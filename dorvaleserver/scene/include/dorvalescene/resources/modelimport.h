// ModelImport: model files read by the model importer in a child program
// under limits, and the scene it hands back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dorvalescene/core/inputlimits.h>

struct aiScene;

namespace qv {

struct ModelImportLimits {
    // From the start of the child to its end.
    int64_t timeoutMs = InputLimits::kDefaultModelImportTimeoutMs;
    // The child's address space (not applied in sanitizer builds, whose
    // shadow memory alone exceeds any such limit); also the most the child
    // may hand back.
    int64_t maxMemoryBytes = InputLimits::kDefaultModelImportMaxMemoryBytes;
    // The program to run; empty: FindHelper().
    std::string helperPath;
};

// The importer trusts the files it reads: deep nesting overflows its stack,
// bad indices and corrupt bytes crash it, declared sizes become allocations.
// So it never runs in the server on a file that is not the server's own:
// each such import starts the helper program (kHelperName), which reads the
// file (and the files the model names, as ModelFileIOSystem allows) with its
// standard input on /dev/null, its memory,
// processor time and stack limited, and writes the imported scene as a
// model-import stream (modelimportstream.h). This side reads the stream with
// every length and index checked, and checks the scene as the importer's own
// output would be (ModelFileValidator::CheckScene). Imports run in parallel,
// one child each.
//
// Threads: any; blocks the calling thread until the child has ended (at
// most the time-out). The child is ended with that thread (its parent-death
// signal), so the thread must not end while it waits, which it cannot.
class ModelImport {
public:
    static constexpr const char* kHelperName = "dorvale-modelimport";

    // The helper beside this program's executable, else the one the build
    // made; empty (with where it was looked for in error) when neither is
    // an executable file.
    static std::string FindHelper(std::string& error);

    // True when path names a file in the server's own data folder (its
    // links resolved): the models the server ships (gizmos), as trusted as its
    // executable and its shaders.
    static bool IsInstalledFile(const std::string& path);

    // Imports the model file at path (post-processed into one flat scene:
    // triangles, normals, tangents, the node transforms baked into the
    // vertices). Its warnings (a file the model names that cannot be read)
    // are logged here. Null with error when there is no scene: a reason
    // without the path, such as "the model importer ended by signal 11",
    // "the model importer took longer than 5000 ms", "the model importer
    // exceeded its memory limit of 1048576 bytes", or the reason the
    // importer or the file checks gave. The server's own files
    // (IsInstalledFile) are read in this process, one at a time, unless
    // limits name a helper: a helper start costs more than reading one of
    // them, and the server starts with dozens.
    static std::unique_ptr<aiScene> Import(const std::string& path, const ModelImportLimits& limits,
                                           std::string& error);
};

}  // namespace qv
