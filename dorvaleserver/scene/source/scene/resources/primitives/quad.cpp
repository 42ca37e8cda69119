// Quad: a unit square with a front and a back face.
#include <dorvalescene/resources/primitives/quad.h>

#include "primitivebuilder.h"

namespace qv {

const std::string Quad::kMeshName = "Primitive Quad";
const std::string Quad::kMaterialName = "Primitive Quad Material";

PrimitiveGeometry Quad::MakeGeometry() {
    PrimitiveGeometry g;
    // Front (+Z) then back (-Z); the image reads correctly from the front.
    g.positions = {{0.5f, 0.5f, 0.0f},  {-0.5f, 0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {-0.5f, -0.5f, 0.0f},
                   {-0.5f, 0.5f, 0.0f}, {0.5f, 0.5f, 0.0f},  {-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}};
    for (size_t i = 0; i < g.positions.size(); ++i) {
        g.normals.emplace_back(0.0f, 0.0f, i < 4 ? 1.0f : -1.0f);
        g.texCoords.emplace_back(g.positions[i].x + 0.5f, g.positions[i].y + 0.5f);
        g.colors.push_back(primitivebuilder::kWhite);
    }
    g.indices = {0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6};
    return g;
}

}  // namespace qv
