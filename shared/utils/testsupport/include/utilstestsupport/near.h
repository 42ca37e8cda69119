// Comparisons of vectors and rotations within a tolerance, as assertion
// results, so that a failure names the caller's line and both values.
#pragma once

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <gtest/gtest.h>

namespace qv::test {

// Each component within tolerance (absolute, in the vector's own units).
inline ::testing::AssertionResult Near(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-4f) {
    if (std::fabs(actual.x - expected.x) <= tolerance && std::fabs(actual.y - expected.y) <= tolerance &&
        std::fabs(actual.z - expected.z) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ", " << actual.z << ") is not ("
                                         << expected.x << ", " << expected.y << ", " << expected.z << ") within "
                                         << tolerance;
}

// The same rotation: q and -q alike, |dot| within tolerance of 1.
inline ::testing::AssertionResult Near(const glm::quat& actual, const glm::quat& expected, float tolerance = 1e-4f) {
    if (std::fabs(1.0f - std::fabs(glm::dot(actual, expected))) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(w " << actual.w << ", " << actual.x << ", " << actual.y << ", "
                                         << actual.z << ") is not (w " << expected.w << ", " << expected.x << ", "
                                         << expected.y << ", " << expected.z << ") within " << tolerance;
}

}  // namespace qv::test
