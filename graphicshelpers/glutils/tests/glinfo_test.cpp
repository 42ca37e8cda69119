// The context probe: version, description and external-memory support.
#include <gtest/gtest.h>

#include <glutils/glinfo.h>
#include <gltestsupport/gltestcontext.h>

namespace qv::gl {
namespace {

// Checks the external memory decision on plain strings, then probes real contexts through GLInfo.
// The decision needs both memory object extensions, in either order and among others, and one
// vendor is refused even when it has them. The probe runs once on a given context, which must stay
// current after Release, and once without one, where GLInfo makes its own and leaves nothing
// bound.
TEST(GLInfoDecisionTest, ExternalMemorySupport) {
    struct Case {
        const char* vendor;
        std::vector<std::string> extensions;
        bool supported;
    };
    const Case cases[] = {
        {"Mesa", {"GL_EXT_memory_object", "GL_EXT_memory_object_fd"}, true},
        {"Mesa", {"GL_ARB_copy_image", "GL_EXT_memory_object_fd", "GL_EXT_memory_object"}, true},
        {"ATI Technologies Inc.", {"GL_EXT_memory_object", "GL_EXT_memory_object_fd"}, false},
        {"Mesa", {"GL_EXT_memory_object"}, false},
        {"Mesa", {"GL_EXT_semaphore", "GL_EXT_semaphore_fd"}, false},
        {"Mesa", {}, false},
        {"", {"GL_EXT_memory_object", "GL_EXT_memory_object_fd"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GLInfo::DecideExternalMemorySupport(c.vendor, c.extensions), c.supported) << c.vendor;
    }
}

class GLInfoTest : public test::GLTest {};

TEST_F(GLInfoTest, ProbesTheCurrentContext) {
    GLContextHandle current = GetCurrentContext();
    GLInfo info;
    ASSERT_TRUE(info.Init(&current));
    int major = 0;
    int minor = 0;
    info.GetVersion(&major, &minor);
    EXPECT_TRUE(info.IsVersionAtLeast(4, 1)) << major << "." << minor;
    EXPECT_FALSE(info.GetVendor().empty());

    struct Case {
        int major;
        int minor;
        bool atLeast;
    };
    // Built from the probed version, so they do not depend on the driver. On 4.6 they ask for 4.6,
    // 4.7, 5.0, 3.99 and 4.0: a lower major passes whatever its minor.
    const Case cases[] = {
        {major, minor, true}, {major, minor + 1, false}, {major + 1, 0, false},
        {major - 1, 99, true}, {major, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(info.IsVersionAtLeast(c.major, c.minor), c.atLeast) << c.major << "." << c.minor;
    }

    EXPECT_EQ(IsExternalMemorySupported(&current), info.IsExternalMemorySupported());

    // A probe of a given context leaves it alone.
    info.Release();
    // Release clears the version, so even 1.0 is no longer reached.
    EXPECT_FALSE(info.IsVersionAtLeast(1, 0));
    EXPECT_EQ(GetCurrentContext().handle, current.handle);
}

TEST_F(GLInfoTest, ProbeWithoutAContextMakesAndReleasesItsOwn) {
    GLInfo info;
    ASSERT_TRUE(info.Init(nullptr));
    EXPECT_TRUE(info.IsVersionAtLeast(1, 0));
    // The probe's own context stays current until Release.
    EXPECT_NE(GetCurrentContext().handle, nullptr);
    info.Release();
    // Nothing stays bound to the probing thread.
    EXPECT_EQ(GetCurrentContext().handle, nullptr);
}

}  // namespace
}  // namespace qv::gl
