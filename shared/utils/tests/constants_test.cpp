// Tests of the shared matrix and identifier constants.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include <utils/constants.h>

namespace qv {
namespace {

TEST(Constants, MirrorX) {
    glm::vec4 p = MirrorXMatrix * glm::vec4(1, 2, 3, 1);
    EXPECT_EQ(p, glm::vec4(-1, 2, 3, 1));
    EXPECT_EQ(MirrorXMatrix * MirrorXMatrix, IdentityMatrix);
    // A rotation mirrored as M * R * M: (x, y, z, w) becomes (x, -y, -z, w).
    glm::quat q = glm::normalize(glm::quat(0.8f, 0.1f, 0.4f, 0.2f));
    glm::quat mirrored = glm::quat_cast(glm::mat3(MirrorXMatrix * glm::mat4_cast(q) * MirrorXMatrix));
    if (mirrored.w * q.w < 0) {
        mirrored = -mirrored;
    }
    EXPECT_NEAR(mirrored.x, q.x, 1e-5);
    EXPECT_NEAR(mirrored.y, -q.y, 1e-5);
    EXPECT_NEAR(mirrored.z, -q.z, 1e-5);
    EXPECT_NEAR(mirrored.w, q.w, 1e-5);
}

TEST(Constants, NilIdentifiers) {
    for (const Uuid* nil : {&NilUuid, &NilMediaID, &NilPCFID}) {
        EXPECT_EQ(*nil, Uuid());
        EXPECT_FALSE(*nil);
        EXPECT_EQ(nil->ToString(), "00000000-0000-0000-0000-000000000000");
    }
    EXPECT_EQ(NilUuid, NilMediaID);
    EXPECT_EQ(NilMediaID, NilPCFID);
}

}  // namespace
}  // namespace qv
