// Cube: six faces of four vertices, textured upright from outside.
#include <dorvalescene/resources/primitives/cube.h>

#include "primitivebuilder.h"

namespace qv {

namespace {

// Expands a constant table of faces into the parallel vertex arrays and the index list of a
// PrimitiveGeometry. A face holds one normal and four corners, and a corner pairs a position with
// its texture coordinate. MakeGeometry only walks the table, so a change of shape or texturing is
// made there.
struct CubeCorner {
    glm::vec3 position;
    glm::vec2 texCoord;
};

// Each cube corner stands in three faces, once per normal, so there are 24 vertices rather than 8
// and no normal is shared across an edge.
struct CubeFace {
    glm::vec3 normal;
    CubeCorner corners[4];
};

// Faces in table order; a face's corners c0 to c3 make the triangles
// (c0, c1, c2) and (c2, c1, c3).
const CubeFace kFaces[] = {
    {{0, 0, 1}, {{{-0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.5f, -0.5f, 0.5f}, {1, 0}}, {{-0.5f, 0.5f, 0.5f}, {0, 1}},
                 {{0.5f, 0.5f, 0.5f}, {1, 1}}}},
    {{0, 1, 0}, {{{-0.5f, 0.5f, 0.5f}, {0, 0}}, {{0.5f, 0.5f, 0.5f}, {1, 0}}, {{-0.5f, 0.5f, -0.5f}, {0, 1}},
                 {{0.5f, 0.5f, -0.5f}, {1, 1}}}},
    {{0, 0, -1}, {{{-0.5f, 0.5f, -0.5f}, {1, 1}}, {{0.5f, 0.5f, -0.5f}, {0, 1}}, {{-0.5f, -0.5f, -0.5f}, {1, 0}},
                  {{0.5f, -0.5f, -0.5f}, {0, 0}}}},
    {{0, -1, 0}, {{{-0.5f, -0.5f, -0.5f}, {0, 0}}, {{0.5f, -0.5f, -0.5f}, {1, 0}}, {{-0.5f, -0.5f, 0.5f}, {0, 1}},
                  {{0.5f, -0.5f, 0.5f}, {1, 1}}}},
    {{1, 0, 0}, {{{0.5f, -0.5f, 0.5f}, {0, 0}}, {{0.5f, -0.5f, -0.5f}, {1, 0}}, {{0.5f, 0.5f, 0.5f}, {0, 1}},
                 {{0.5f, 0.5f, -0.5f}, {1, 1}}}},
    {{-1, 0, 0}, {{{-0.5f, -0.5f, -0.5f}, {0, 0}}, {{-0.5f, -0.5f, 0.5f}, {1, 0}}, {{-0.5f, 0.5f, -0.5f}, {0, 1}},
                  {{-0.5f, 0.5f, 0.5f}, {1, 1}}}},
};

}  // namespace

const std::string Cube::kMeshName = "Primitive Cube";
const std::string Cube::kMaterialName = "Primitive Cube Material";

PrimitiveGeometry Cube::MakeGeometry() {
    PrimitiveGeometry g;
    for (const CubeFace& face : kFaces) {
        // Taken before the corners are pushed: 0 for the first face, 4 for the second.
        const auto first = static_cast<uint32_t>(g.positions.size());
        for (const CubeCorner& corner : face.corners) {
            g.positions.push_back(corner.position);
            g.normals.push_back(face.normal);
            g.texCoords.push_back(corner.texCoord);
            g.colors.push_back(primitivebuilder::kWhite);
        }
        // The corners run in a zigzag, so the second triangle starts at c2, c1 to wind like the
        // first. The second face appends 4, 5, 6, 6, 5, 7.
        g.indices.insert(g.indices.end(), {first, first + 1, first + 2, first + 2, first + 1, first + 3});
    }
    return g;
}

}  // namespace qv
