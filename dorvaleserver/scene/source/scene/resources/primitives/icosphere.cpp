// IcoSphere: the regular icosahedron split once, on the unit sphere.
#include <dorvalescene/resources/primitives/icosphere.h>

#include <algorithm>
#include <array>

#include <glm/vec3.hpp>

#include "primitivebuilder.h"

namespace qv {

namespace {

using DVec3 = glm::dvec3;

constexpr double kPi = 3.14159265358979323846;
// Texture v runs linearly with height from 0.108 at the lower pole to 0.892
// at the upper one.
constexpr double kVCenter = 0.5;
constexpr double kVHalfRange = 0.392;

DVec3 AtAzimuth(double radius, double y, double degrees) {
    const double phi = degrees * kPi / 180.0;
    return {radius * std::cos(phi), y, radius * std::sin(phi)};
}

// The twelve corners: the poles, five at y = -1/sqrt 5 (azimuths 36 + 72k
// degrees) and five at y = +1/sqrt 5 (azimuths 72k), all at horizontal
// radius 2/sqrt 5.
std::array<std::array<DVec3, 3>, 20> IcosahedronFaces() {
    const double y = 1.0 / std::sqrt(5.0);
    const double r = 2.0 / std::sqrt(5.0);
    const DVec3 top(0.0, 1.0, 0.0);
    const DVec3 bottom(0.0, -1.0, 0.0);
    std::array<DVec3, 5> upper;
    std::array<DVec3, 5> lower;
    for (int k = 0; k < 5; ++k) {
        upper[k] = AtAzimuth(r, y, 72.0 * k);
        lower[k] = AtAzimuth(r, -y, 36.0 + 72.0 * k);
    }
    std::array<std::array<DVec3, 3>, 20> faces;
    for (int k = 0; k < 5; ++k) {
        const int next = (k + 1) % 5;
        faces[k] = {top, upper[k], upper[next]};
        faces[5 + k] = {upper[k], upper[next], lower[k]};
        faces[10 + k] = {lower[k], upper[next], lower[next]};
        faces[15 + k] = {bottom, lower[k], lower[next]};
    }
    // Wind every face counter-clockwise seen from outside.
    for (auto& face : faces) {
        const DVec3 normal = glm::cross(face[1] - face[0], face[2] - face[0]);
        if (glm::dot(normal, face[0] + face[1] + face[2]) < 0.0) {
            std::swap(face[1], face[2]);
        }
    }
    return faces;
}

bool IsPole(const DVec3& p) {
    return std::abs(p.x) < 1e-9 && std::abs(p.z) < 1e-9;
}

double AzimuthTurns(const DVec3& p) {
    double turns = std::atan2(p.z, p.x) / (2.0 * kPi);
    return turns < 0.0 ? turns + 1.0 : turns;
}

// A cylindrical unwrap: u is the azimuth in turns, v the height. A triangle
// across the seam takes u past 1 on its low side, and a pole takes the
// azimuth of its triangle's other two corners.
std::array<glm::vec2, 3> TexCoords(const std::array<DVec3, 3>& corners) {
    std::array<double, 3> u{};
    for (int i = 0; i < 3; ++i) {
        u[i] = AzimuthTurns(corners[i]);
    }
    double highest = 0.0;
    for (int i = 0; i < 3; ++i) {
        if (!IsPole(corners[i])) {
            highest = std::max(highest, u[i]);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (!IsPole(corners[i]) && highest - u[i] > 0.5) {
            u[i] += 1.0;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (IsPole(corners[i])) {
            const int a = (i + 1) % 3;
            const int b = (i + 2) % 3;
            u[i] = 0.5 * (u[a] + u[b]);
        }
    }
    std::array<glm::vec2, 3> result;
    for (int i = 0; i < 3; ++i) {
        result[i] = glm::vec2(static_cast<float>(u[i]), static_cast<float>(kVCenter + kVHalfRange * corners[i].y));
    }
    return result;
}

}  // namespace

const std::string IcoSphere::kMeshName = "Primitive IcoSphere";
const std::string IcoSphere::kMaterialName = "Primitive IcoSphere Material";

PrimitiveGeometry IcoSphere::MakeGeometry() {
    PrimitiveGeometry g;
    for (const auto& face : IcosahedronFaces()) {
        const DVec3 ab = glm::normalize(face[0] + face[1]);
        const DVec3 bc = glm::normalize(face[1] + face[2]);
        const DVec3 ca = glm::normalize(face[2] + face[0]);
        const std::array<std::array<DVec3, 3>, 4> parts = {{
            {face[0], ab, ca},
            {ab, face[1], bc},
            {ca, bc, face[2]},
            {ab, bc, ca},
        }};
        for (const auto& part : parts) {
            const std::array<glm::vec2, 3> uv = TexCoords(part);
            primitivebuilder::AddTriangle(g, glm::vec3(part[0]), glm::vec3(part[1]), glm::vec3(part[2]), uv[0], uv[1],
                                          uv[2]);
        }
    }
    return g;
}

}  // namespace qv
