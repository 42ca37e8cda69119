// Small model files made by rule for the tests of asset packs: a textured
// OBJ triangle, and a glTF triangle whose positions lie in a buffer file of
// its own.
#pragma once

#include <string>

namespace qv::test {

// The body of an OBJ file of one triangle with texture coordinates: a
// model's "mtllib" and "usemtl" lines go before it.
inline constexpr const char* kTexturedTriangleObj =
    "vt 0 0\nvt 1 0\nvt 0 1\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/2 3/3\n";

// A glTF of one triangle whose positions lie in the buffer at bufferUri (its
// 36 bytes: TriangleGltfBuffer()).
inline std::string TriangleGltf(const std::string& bufferUri) {
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
           R"("buffers":[{"uri":")" +
           bufferUri +
           R"(","byteLength":36}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
           R"("min":[0,0,0],"max":[1,1,0]}]})";
}

inline std::string TriangleGltfBuffer() {
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    return std::string(reinterpret_cast<const char*>(positions), sizeof(positions));
}

}  // namespace qv::test
