// The world-extent test of positions, the normalisation of rotations, and
// the one value rule every road applies with its wording.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <utils/posevalues.h>

namespace qv {
namespace {

// Table-driven checks of three kinds of pose value handling: a yes or no test for positions, a
// normaliser that returns an optional quaternion, and checks that return a PoseValueFault, which
// DescribePoseValueFault turns into words. Each test walks its own local tables of inputs and
// expected results and shares only the constants below with the others. The tables lean on the
// edges of float, where plain arithmetic overflows, underflows or yields NaN.
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Finite, so a finiteness check alone lets it through; squared as a float it overflows to
// infinity.
constexpr float kMax = std::numeric_limits<float>::max();

TEST(PoseValues, APositionIsFiniteAndInsideTheWorld) {
    struct Case {
        glm::vec3 position;
        bool accepted;
    };
    // The bound is inclusive for both signs: exactly kWorldExtentM passes, 1.001 times it does
    // not.
    const std::vector<Case> cases = {
        {{0.0f, 1.6f, 0.0f}, true},
        {{-kWorldExtentM, kWorldExtentM, 0.0f}, true},
        {{0.0f, 0.0f, -2.5e4f}, true},
        {{kNotANumber, 0.0f, 0.0f}, false},
        {{0.0f, kInf, 0.0f}, false},
        {{0.0f, 0.0f, -kInf}, false},
        {{3.4e38f, 0.0f, 0.0f}, false},
        {{0.0f, -kMax, 0.0f}, false},
        {{0.0f, 0.0f, kWorldExtentM * 1.001f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWorldPosition(c.position), c.accepted)
            << c.position.x << " " << c.position.y << " " << c.position.z;
    }
}

TEST(PoseValues, ARotationIsNormalisedOrRefused) {
    struct Case {
        const char* what;
        glm::quat given;  // w, x, y, z
        std::optional<glm::quat> expected;
    };
    // About 0.7071; two components of this size give 0.5 + 0.5 = 1, a unit quaternion.
    const float half = std::sqrt(0.5f);
    // Summing squares in float would break several rows: 1e30 squared overflows to infinity and
    // 1e-30 squared underflows to zero, yet both have a direction and must normalise. For the
    // largest floats, dividing by kMax gives (1, 0, -1, 0), whose length is the root of 2, hence
    // (half, 0, -half, 0).
    const std::vector<Case> cases = {
        {"identity", glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {"unit", glm::quat(half, 0, half, 0), glm::quat(half, 0, half, 0)},
        {"twice the identity", glm::quat(2, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {"w of 1e30", glm::quat(1e30f, 0, 0, 0), glm::quat(1, 0, 0, 0)},
        {"largest floats", glm::quat(kMax, 0, -kMax, 0), glm::quat(half, 0, -half, 0)},
        {"tiny", glm::quat(0, 1e-30f, 0, 1e-30f), glm::quat(0, half, 0, half)},
        {"smallest subnormal", glm::quat(0, 0, std::numeric_limits<float>::denorm_min(), 0), glm::quat(0, 0, 1, 0)},
        {"zero", glm::quat(0, 0, 0, 0), std::nullopt},
        {"negative zero", glm::quat(-0.0f, 0, -0.0f, 0), std::nullopt},
        {"NaN", glm::quat(1, kNotANumber, 0, 0), std::nullopt},
        {"w infinite", glm::quat(kInf, 0, 0, 0), std::nullopt},
        {"x minus infinity", glm::quat(0, -kInf, 0, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<glm::quat> got = NormalisedRotation(c.given);
        // Fatal on a mismatch, because the lines below dereference c.expected whenever got holds a
        // value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            // Components are compared with their signs, so returning -q fails here although it
            // describes the same rotation.
            EXPECT_NEAR(got->w, c.expected->w, 1e-6f) << c.what;
            EXPECT_NEAR(got->x, c.expected->x, 1e-6f) << c.what;
            EXPECT_NEAR(got->y, c.expected->y, 1e-6f) << c.what;
            EXPECT_NEAR(got->z, c.expected->z, 1e-6f) << c.what;
            EXPECT_NEAR(glm::length(*got), 1.0f, 1e-6f) << c.what;
        }
    }
}

// The rule's verdicts and words; a unit rotation comes back bit for bit, one
// of another length normalised.
TEST(PoseValues, TheValueRuleNamesWhyAValueIsRefused) {
    const std::string notFinite = "not a finite number";
    const std::string outside = "outside the world extent of 100000 m";
    const std::string zero = "a quaternion of zero length";
    // No fault gives an empty text, which is how the tables below mark an accepted value.
    EXPECT_EQ(std::string(DescribePoseValueFault(PoseValueFault::kNone)), "");

    struct ScalarCase {
        double value;
        std::string reason;
    };
    // Scalars have no extent: 1e300 passes although it is beyond the range of a float.
    for (const ScalarCase& c : std::vector<ScalarCase>{
             {0.0, ""}, {-3.4e38, ""}, {1e300, ""}, {kNotANumber, notFinite}, {-kInf, notFinite}}) {
        EXPECT_EQ(DescribePoseValueFault(CheckScalarValue(c.value)), c.reason) << c.value;
    }

    struct VectorCase {
        glm::vec3 value;
        std::string reason;
    };
    // The last row breaks both rules at once, with an infinite x and a z outside the extent; the
    // finiteness fault must win.
    for (const VectorCase& c : std::vector<VectorCase>{{{0.0f, 1.6f, -2.0f}, ""},
                                                       {{kWorldExtentM, -kWorldExtentM, 0.0f}, ""},
                                                       {{0.0f, 1.0e9f, 0.0f}, outside},
                                                       {{3.4e38f, 0.0f, 0.0f}, outside},
                                                       {{0.0f, 0.0f, kNotANumber}, notFinite},
                                                       {{kInf, 0.0f, 1.0e9f}, notFinite}}) {
        EXPECT_EQ(DescribePoseValueFault(CheckVectorValue(c.value)), c.reason)
            << c.value.x << " " << c.value.y << " " << c.value.z;
    }

    const float half = std::sqrt(0.5f);
    struct RotationCase {
        glm::quat value;  // w, x, y, z
        std::string reason;
        glm::quat stored;
    };
    for (const RotationCase& c : std::vector<RotationCase>{
             {glm::quat(half, 0, half, 0), "", glm::quat(half, 0, half, 0)},
             {glm::quat(0, 0, 0, 2), "", glm::quat(0, 0, 0, 1)},
             {glm::quat(0, 0, 0, 0), zero, glm::quat(1, 0, 0, 0)},
             {glm::quat(1, kNotANumber, 0, 0), notFinite, glm::quat(1, 0, 0, 0)},
             {glm::quat(kInf, 0, 0, 0), notFinite, glm::quat(1, 0, 0, 0)}}) {
        // Starts as the identity, which the refused rows expect to find afterwards. The accepted
        // rows expect other values, so a check that never wrote its result would fail them.
        glm::quat stored(1, 0, 0, 0);
        EXPECT_EQ(DescribePoseValueFault(CheckRotationValue(c.value, &stored)), c.reason);
        // Exact comparison suits the row of length 2 as well, since 2 / 2 is exactly 1 in float.
        EXPECT_TRUE(stored == c.stored) << stored.w << " " << stored.x << " " << stored.y << " " << stored.z;
    }
}

}  // namespace
}  // namespace qv
