// Tests of RotationBetweenVectors and RemoveRoll.
#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <utils/orientation.h>

namespace qv {
namespace {

// Quaternions q and -q are the same rotation.
void ExpectSameRotation(const glm::quat& actual, const glm::quat& expected, const std::string& what) {
    // A negative dot product means the two quaternions lie on opposite sides, so the expected one
    // is negated before comparing. For q and -q of unit length the product is -1.
    float sign = glm::dot(actual, expected) < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(actual.x, sign * expected.x, 1e-5f) << what;
    EXPECT_NEAR(actual.y, sign * expected.y, 1e-5f) << what;
    EXPECT_NEAR(actual.z, sign * expected.z, 1e-5f) << what;
    EXPECT_NEAR(actual.w, sign * expected.w, 1e-5f) << what;
}

glm::quat AxisAngle(float degrees, const glm::vec3& axis) { return glm::angleAxis(glm::radians(degrees), axis); }

TEST(Orientation, RotationBetweenVectors) {
    const glm::vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    struct Case {
        const char* name;
        glm::vec3 from;
        glm::vec3 to;
        glm::quat expected;
    } cases[] = {
        {"same direction", z, z, glm::quat(1, 0, 0, 0)},
        {"x to y", x, y, AxisAngle(90, z)},
        {"lengths do not matter", 5.0f * x, 0.5f * y, AxisAngle(90, z)},
        {"x to -x: half turn about y", x, -x, glm::quat(0, 0, 1, 0)},
        {"z to -z: half turn about -y", z, -z, glm::quat(0, 0, -1, 0)},
    };
    for (const auto& c : cases) {
        glm::quat q = RotationBetweenVectors(c.from, c.to);
        // Half turns about y and about -y are the same rotation, so this check accepts either axis
        // sign for the opposite vectors.
        ExpectSameRotation(q, c.expected, c.name);
        // Tests the effect of the rotation itself, independently of the expected quaternion. Both
        // vectors are normalized because a rotation does not change length.
        glm::vec3 turned = q * glm::normalize(c.from);
        EXPECT_NEAR(glm::distance(turned, glm::normalize(c.to)), 0.0f, 1e-5f) << c.name;
    }
    // The half turn keeps the tiny negative scalar part of cos(pi/2) in floats.
    glm::quat half = RotationBetweenVectors(x, -x);
    // 1.5707964f lies slightly above pi/2, so its cosine is about -4.4e-8 and not 0. The exact
    // comparison means that another way of computing the half turn can fail here even if it is as
    // accurate.
    EXPECT_EQ(half.w, std::cos(1.5707964f));
    EXPECT_LT(half.w, 0.0f);
    EXPECT_EQ(half.y, std::sin(1.5707964f));

    // At c exactly -0.999 the general formula is used: the result is exact
    // there and not a half turn.
    glm::vec3 to(-0.999f, std::sqrt(1.0f - 0.999f * 0.999f), 0.0f);
    to = glm::normalize(to);
    glm::quat nearOpposite = RotationBetweenVectors(x, to);
    // A plain half turn would end at -x, about 0.045 away from the target, far outside this
    // tolerance.
    EXPECT_NEAR(glm::distance(nearOpposite * x, to), 0.0f, 1e-4f);
}

TEST(Orientation, RemoveRoll) {
    const glm::vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    // The rightmost factor of a product acts first, so roll about z comes before pitch and yaw,
    // and the expected result is the product without it. Looking straight up or down, z is
    // parallel to the vertical, no horizontal side axis is defined by it, and the input must come
    // back as it was.
    struct Case {
        const char* name;
        glm::quat input;
        glm::quat expected;
    } cases[] = {
        {"identity", glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {"pure roll", AxisAngle(35, z), glm::quat(1, 0, 0, 0)},
        {"pure yaw", AxisAngle(70, y), AxisAngle(70, y)},
        {"yaw and pitch keep, roll goes", AxisAngle(40, y) * AxisAngle(-20, x) * AxisAngle(50, z),
         AxisAngle(40, y) * AxisAngle(-20, x)},
        {"looking straight up is unchanged", AxisAngle(-90, x) * AxisAngle(30, z),
         AxisAngle(-90, x) * AxisAngle(30, z)},
        {"looking straight down is unchanged", AxisAngle(90, x) * AxisAngle(-60, z),
         AxisAngle(90, x) * AxisAngle(-60, z)},
    };
    for (const auto& c : cases) {
        glm::quat result = RemoveRoll(c.input);
        ExpectSameRotation(result, c.expected, c.name);
        // Removing roll must not change where the z axis points.
        EXPECT_NEAR(glm::distance(result * z, glm::normalize(c.input * z)), 0.0f, 1e-5f) << c.name;
    }
    // Without roll the side axis is horizontal and the up axis on the upper side.
    glm::quat result = RemoveRoll(AxisAngle(10, y) * AxisAngle(30, x) * AxisAngle(-80, z));
    EXPECT_NEAR((result * x).y, 0.0f, 1e-5f);
    // Turning by a further 180 degrees about z would also leave the side axis horizontal, so this
    // check is needed to exclude the upside-down result.
    EXPECT_GT((result * y).y, 0.0f);
}

}  // namespace
}  // namespace qv
