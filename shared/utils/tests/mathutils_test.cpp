// NaN tests and Euler angles of quaternions.
#include <gtest/gtest.h>

#include <limits>

#include <utils/mathutils.h>

namespace qv {
namespace {

// Checks that HasNaN notices a NaN in the first or last component of vectors and quaternions, and
// that QuatToEulerAngles gives back the angles GLM built a quaternion from.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MathUtils, HasNaNLooksAtEveryComponent) {
    EXPECT_FALSE(HasNaN(glm::vec3(0.0f, 1.0f, -1.0f)));
    EXPECT_TRUE(HasNaN(glm::vec3(kNaN, 0.0f, 0.0f)));
    EXPECT_TRUE(HasNaN(glm::vec3(0.0f, 0.0f, kNaN)));
    EXPECT_FALSE(HasNaN(glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
    // This constructor takes w first, so the NaN is in w here and in z below.
    EXPECT_TRUE(HasNaN(glm::quat(kNaN, 0.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(HasNaN(glm::quat(1.0f, 0.0f, 0.0f, kNaN)));
}

TEST(MathUtils, QuatToEulerAnglesInvertsTheEulerConstruction) {
    // The y angles stay within a quarter turn and the others within a half turn; beyond that,
    // different angles describe the same rotation and the input would not come back.
    const glm::vec3 cases[] = {
        {0.0f, 0.0f, 0.0f},
        {0.5f, 0.0f, 0.0f},
        {0.0f, -0.7f, 0.0f},
        {0.0f, 0.0f, 1.2f},
        {0.3f, -0.4f, 0.5f},
        {-2.5f, 1.0f, 3.0f},
    };
    for (const glm::vec3& angles : cases) {
        glm::vec3 back = QuatToEulerAngles(glm::quat(angles));
        EXPECT_NEAR(back.x, angles.x, 1e-5f) << angles.x << " " << angles.y << " " << angles.z;
        EXPECT_NEAR(back.y, angles.y, 1e-5f) << angles.x << " " << angles.y << " " << angles.z;
        EXPECT_NEAR(back.z, angles.z, 1e-5f) << angles.x << " " << angles.y << " " << angles.z;
    }
}

}  // namespace
}  // namespace qv
