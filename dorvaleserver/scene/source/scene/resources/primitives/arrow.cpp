// Arrow: an elliptic cone head on an elliptic shaft, pointing along +Z.
#include <dorvalescene/resources/primitives/arrow.h>

#include "primitivebuilder.h"

namespace qv {

namespace {

using primitivebuilder::kRingSteps;
using primitivebuilder::Theta;

constexpr float kHeadBaseZ = 0.375f;
constexpr float kTipZ = 0.525f;
constexpr float kHeadRadiusX = 0.100768f;
constexpr float kHeadRadiusY = 0.104034f;
// The shaft reaches 0.025 into the head.
constexpr float kShaftTopZ = 0.4f;
constexpr float kShaftRadiusX = 0.016795f;
constexpr float kShaftRadiusY = 0.017339f;

// Ring point k of half-axes (rx, ry) at height z: starts on +Y and turns
// towards -X. Every face that shares a point computes it here, so shared
// edges match exactly.
glm::vec3 RingPoint(float rx, float ry, float z, int k) {
    const double theta = Theta(k);
    return {static_cast<float>(-rx * std::sin(theta)), static_cast<float>(ry * std::cos(theta)), z};
}

std::vector<glm::vec3> Ring(float rx, float ry, float z) {
    std::vector<glm::vec3> ring;
    for (int k = 0; k < kRingSteps; ++k) {
        ring.push_back(RingPoint(rx, ry, z, k));
    }
    return ring;
}

}  // namespace

const std::string Arrow::kMeshName = "Primitive Arrow";
const std::string Arrow::kMaterialName = "Primitive Arrow Material";

PrimitiveGeometry Arrow::MakeGeometry() {
    using namespace primitivebuilder;
    PrimitiveGeometry g;
    const glm::vec3 tip(0.0f, 0.0f, kTipZ);
    // Head: side, then the base facing -Z.
    for (int k = 0; k < kRingSteps; ++k) {
        AddTriangle(g, RingPoint(kHeadRadiusX, kHeadRadiusY, kHeadBaseZ, k),
                    RingPoint(kHeadRadiusX, kHeadRadiusY, kHeadBaseZ, k + 1), tip);
    }
    AddFan(g, Ring(kHeadRadiusX, kHeadRadiusY, kHeadBaseZ), {0.0f, 0.0f, -1.0f}, {}, true);
    // Shaft: side quads, the top end facing +Z and the bottom end facing -Z.
    for (int k = 0; k < kRingSteps; ++k) {
        AddQuad(g, RingPoint(kShaftRadiusX, kShaftRadiusY, 0.0f, k), RingPoint(kShaftRadiusX, kShaftRadiusY, 0.0f, k + 1),
                RingPoint(kShaftRadiusX, kShaftRadiusY, kShaftTopZ, k + 1),
                RingPoint(kShaftRadiusX, kShaftRadiusY, kShaftTopZ, k));
    }
    AddFan(g, Ring(kShaftRadiusX, kShaftRadiusY, kShaftTopZ), {0.0f, 0.0f, 1.0f}, {}, false);
    AddFan(g, Ring(kShaftRadiusX, kShaftRadiusY, 0.0f), {0.0f, 0.0f, -1.0f}, {}, true);
    return g;
}

}  // namespace qv
