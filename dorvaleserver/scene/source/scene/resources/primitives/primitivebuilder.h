// Helpers that append flat-shaded faces to a primitive's tables.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/geometric.hpp>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv::primitivebuilder {

// Ring angles: 32 steps of 11.25 degrees; k is taken modulo 32.
constexpr int kRingSteps = 32;

inline double Theta(int k) {
    constexpr double kStep = 2.0 * 3.14159265358979323846 / kRingSteps;
    return static_cast<double>(((k % kRingSteps) + kRingSteps) % kRingSteps) * kStep;
}

inline const glm::vec4 kWhite(1.0f, 1.0f, 1.0f, 1.0f);

inline glm::vec3 FaceNormal(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
    return glm::normalize(glm::cross(b - a, c - a));
}

// One vertex of its own per corner, all with the normal of the triangle as
// its corners wind.
inline void AddTriangle(PrimitiveGeometry& g, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                        const glm::vec2& ta = glm::vec2(0.0f), const glm::vec2& tb = glm::vec2(0.0f),
                        const glm::vec2& tc = glm::vec2(0.0f)) {
    const glm::vec3 normal = FaceNormal(a, b, c);
    const auto first = static_cast<uint32_t>(g.positions.size());
    for (const glm::vec3& p : {a, b, c}) {
        g.positions.push_back(p);
        g.normals.push_back(normal);
        g.colors.push_back(kWhite);
    }
    for (const glm::vec2& t : {ta, tb, tc}) {
        g.texCoords.push_back(t);
    }
    g.indices.insert(g.indices.end(), {first, first + 1, first + 2});
}

// A planar quad as the triangles (q0, q1, q2) and (q0, q2, q3), four
// vertices with the quad's normal.
inline void AddQuad(PrimitiveGeometry& g, const glm::vec3& q0, const glm::vec3& q1, const glm::vec3& q2,
                    const glm::vec3& q3) {
    const glm::vec3 normal = FaceNormal(q0, q1, q2);
    const auto first = static_cast<uint32_t>(g.positions.size());
    for (const glm::vec3& p : {q0, q1, q2, q3}) {
        g.positions.push_back(p);
        g.normals.push_back(normal);
        g.texCoords.emplace_back(0.0f);
        g.colors.push_back(kWhite);
    }
    g.indices.insert(g.indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
}

// A closed ring as one vertex per point with the given normal, closed by a
// fan from point 0: triangles (0, i, i + 1), or (0, i + 1, i) with reversed.
inline void AddFan(PrimitiveGeometry& g, const std::vector<glm::vec3>& ring, const glm::vec3& normal,
                   const std::vector<glm::vec2>& texCoords, bool reversed) {
    const auto first = static_cast<uint32_t>(g.positions.size());
    for (size_t i = 0; i < ring.size(); ++i) {
        g.positions.push_back(ring[i]);
        g.normals.push_back(normal);
        g.texCoords.push_back(i < texCoords.size() ? texCoords[i] : glm::vec2(0.0f));
        g.colors.push_back(kWhite);
    }
    const auto count = static_cast<uint32_t>(ring.size());
    for (uint32_t i = 1; i + 1 < count; ++i) {
        if (reversed) {
            g.indices.insert(g.indices.end(), {first, first + i + 1, first + i});
        } else {
            g.indices.insert(g.indices.end(), {first, first + i, first + i + 1});
        }
    }
}

}  // namespace qv::primitivebuilder
