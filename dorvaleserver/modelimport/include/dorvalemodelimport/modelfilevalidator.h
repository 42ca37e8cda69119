// ModelFileValidator: the checks a model file passes before the model-import
// library reads it, and those the imported scene passes before the library's
// post-processing and the mesh code use it.
//
// The library trusts what a file declares: element and chunk counts become
// allocations and loops before the data behind them is read, and node
// hierarchies and JSON nesting are walked by recursion. A hostile file then
// takes gigabytes, never ends its load, or overflows the loader thread's
// stack. The checks here bound what a file may declare by what it holds, and
// the nesting by fixed depths, so that such a file is a load error with its
// reason. They run in the model-import helper, whose limits catch what they
// do not; the server checks the scene the helper hands back once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct aiScene;

namespace qv {

class ModelFileValidator {
public:
    // Nesting of JSON arrays and objects (glTF) and of braces (.x text). The
    // library parses them by recursion; models nest a few levels.
    static constexpr size_t kMaxNestingDepth = 256;
    // Depth of a node hierarchy, the root at depth 1. The library imports and
    // post-processes hierarchies by recursion; modelling tools seldom go
    // beyond a few dozen.
    static constexpr size_t kMaxNodeDepth = 256;
    // Nodes of an imported hierarchy walked before it counts as endless.
    static constexpr size_t kMaxNodeCount = size_t{1} << 22;
    // Where a PLY header's "end_header" must have come by.
    static constexpr size_t kMaxPlyHeaderBytes = size_t{1} << 20;

    // Checks the whole of a model file, bytes as read, by what its contents
    // are (PLY, glTF binary or JSON, DirectX .x, ASCII scene export); other
    // formats pass. False with the reason in error (no path in it) when the
    // file declares more than it holds, nests too deeply, names a face index
    // past its mesh's declared count or is a compressed .x file.
    static bool CheckFile(const std::string& bytes, std::string& error);

    // Checks what the library imported, before any post-processing: every
    // face index below its mesh's vertex count, arrays present for their
    // counts, node mesh and mesh material indices in range, and the node
    // hierarchy (walked without recursion) at most kMaxNodeDepth deep. False
    // with the reason in error.
    static bool CheckScene(const aiScene& scene, std::string& error);
};

}  // namespace qv
