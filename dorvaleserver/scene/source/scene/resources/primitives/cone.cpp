// Cone: apex up, base on the plane y = 0.
#include <dorvalescene/resources/primitives/cone.h>

#include "primitivebuilder.h"

namespace qv {

namespace {

using primitivebuilder::kRingSteps;
using primitivebuilder::Theta;

constexpr float kRadius = 0.5f;
// Texture discs of radius 0.24: the side around (0.25, 0.25), the base
// around (0.75, 0.25).
constexpr float kDiscRadius = 0.24f;

// Base ring point k: starts at -Z and turns towards +X.
glm::vec3 RingPoint(int k) {
    const double theta = Theta(k);
    return {static_cast<float>(kRadius * std::sin(theta)), 0.0f, static_cast<float>(-kRadius * std::cos(theta))};
}

glm::vec2 DiscPoint(float centerU, int k) {
    const double theta = Theta(k);
    return {static_cast<float>(centerU + kDiscRadius * std::sin(theta)),
            static_cast<float>(0.25 + kDiscRadius * std::cos(theta))};
}

}  // namespace

const std::string Cone::kMeshName = "Primitive Cone";
const std::string Cone::kMaterialName = "Primitive Cone Material";

PrimitiveGeometry Cone::MakeGeometry() {
    using namespace primitivebuilder;
    PrimitiveGeometry g;
    const glm::vec3 apex(0.0f, 1.0f, 0.0f);
    for (int k = 0; k < kRingSteps; ++k) {
        AddTriangle(g, RingPoint(k), apex, RingPoint(k + 1), DiscPoint(0.25f, k), glm::vec2(0.25f, 0.25f),
                    DiscPoint(0.25f, k + 1));
    }
    std::vector<glm::vec3> ring;
    std::vector<glm::vec2> texCoords;
    for (int k = 0; k < kRingSteps; ++k) {
        ring.push_back(RingPoint(k));
        texCoords.push_back(DiscPoint(0.75f, k));
    }
    AddFan(g, ring, {0.0f, -1.0f, 0.0f}, texCoords, false);
    return g;
}

}  // namespace qv
