// A square grid of quads as indexed triangle arrays, for the geometry tests
// and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace qv::test {

struct GridMeshArrays {
    std::vector<glm::vec3> positions;
    std::vector<uint32_t> indices;
};

// quads x quads quads over (quads + 1)^2 vertices; vertex (i, j), both from
// 0 to quads, stands at position(i, j). Each quad is two triangles,
// counter-clockwise seen from +Y when position grows x with i and z with j.
template <typename Position>
GridMeshArrays MakeGridMesh(int quads, Position position) {
    GridMeshArrays grid;
    for (int i = 0; i <= quads; ++i) {
        for (int j = 0; j <= quads; ++j) {
            grid.positions.push_back(position(i, j));
        }
    }
    const uint32_t row = static_cast<uint32_t>(quads + 1);
    for (uint32_t i = 0; i < static_cast<uint32_t>(quads); ++i) {
        for (uint32_t j = 0; j < static_cast<uint32_t>(quads); ++j) {
            const uint32_t a = i * row + j;
            grid.indices.insert(grid.indices.end(), {a, a + 1, a + row, a + 1, a + row + 1, a + row});
        }
    }
    return grid;
}

}  // namespace qv::test
