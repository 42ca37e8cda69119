// BaseRenderDeviceContext: the GPU-sharing switch of the environment and the
// share peer, on a context that answers the external-memory question as told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <graphicsdriverinterface/baserenderdevicecontext.h>

namespace qv::graphics::DriverInterface {
namespace {

// Tests two things the base context does by itself: deciding whether GPU sharing is supported, and
// holding a share peer. The derived context here answers the external-memory question with the
// value given at construction, and its other overrides return fixed results. A scoped helper
// changes the environment variable for one case at a time, so cases cannot leak into one another
// or into later tests.
class FakeContext : public BaseRenderDeviceContext {
public:
    explicit FakeContext(bool externalMemory) : m_externalMemory(externalMemory) {}

    bool IsExternalMemorySupported() override { return m_externalMemory; }

    // From here on the overrides exist to make the class concrete: they do no work, and the
    // creating ones return empty pointers.
    RenderContextType GetType() override { return RenderContextType::Vulkan; }
    bool Release() override { return true; }
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override { return {}; }
    const void* GetNativeHandle() override { return nullptr; }
    std::shared_ptr<RenderDevice> GetRenderDevice() override { return {}; }
    bool MakeCurrent() override { return true; }
    bool Flush(std::shared_ptr<FenceResource>, const std::set<std::shared_ptr<SemaphoreResource>>&) override {
        return true;
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(int, int, ImageFormat, int) override { return {}; }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(const void*, int, int) override { return {}; }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(int, int, ImageFormat, int, void*, void*,
                                                                             uint64_t) override {
        return {};
    }
    std::shared_ptr<Adapter> CreateAdapter(void*, int, int, ImageFormat) override { return {}; }
    std::shared_ptr<FenceResource> CreateFenceResource(const std::set<std::shared_ptr<SemaphoreResource>>&) override {
        return {};
    }
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override { return {}; }
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override { return {}; }
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override { return {}; }
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override { return {}; }
    glm::mat4 ConvertMatrix(const glm::mat4& matrix) override { return matrix; }

private:
    bool m_externalMemory;
};

// Sets (or unsets, for nullopt) the variable and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : m_name(name) {
        // The old value is copied into a string before Set runs, because setenv may invalidate the
        // pointer getenv returned. If the variable was unset, m_old stays nullopt and the
        // destructor unsets it again.
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        Set(value);
    }
    ~ScopedEnvironment() { Set(m_old); }

private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            setenv(m_name, value->c_str(), 1);
        } else {
            // Unset and empty are different states, and the test below covers both.
            unsetenv(m_name);
        }
    }
    // Only the pointer is kept, so the name must outlive this object.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(BaseRenderDeviceContextTest, GpuSharingFollowsTheEnvironmentOnEveryCall) {
    struct Case {
        std::optional<std::string> value;
        bool disables;
    };
    // Sharing is disabled when the value begins with the character 1, not when it equals 1 as a
    // number: "10" and "1abc" disable it, "01" does not.
    const Case cases[] = {
        {"1", true}, {"10", true}, {"1abc", true}, {"0", false}, {"", false}, {std::nullopt, false}, {"01", false},
    };
    // Both contexts are made once, before the loop, so the changing answers show that the variable
    // is read on each call and not remembered.
    FakeContext supporting(true);
    FakeContext lacking(false);
    for (const Case& c : cases) {
        ScopedEnvironment environment(kDisableGpuSharingVariable, c.value);
        const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
        EXPECT_EQ(supporting.IsGpuSharingSupported(), !c.disables) << label;
        // Without external memory the answer stays false whatever the variable says.
        EXPECT_FALSE(lacking.IsGpuSharingSupported()) << label;
    }
}

TEST(BaseRenderDeviceContextTest, ShareGroupKeepsTheLatestPeerAlive) {
    auto context = std::make_shared<FakeContext>(false);
    auto first = std::make_shared<FakeContext>(false);
    auto second = std::make_shared<FakeContext>(false);
    // Weak pointers watch the peers without keeping them alive; after the moves below, only the
    // context can be holding them.
    std::weak_ptr<FakeContext> firstWatch = first;
    std::weak_ptr<FakeContext> secondWatch = second;
    context->AddToShareGroup(std::move(first));
    context->AddToShareGroup(std::move(second));
    // Adding the second peer replaced the first, whose last reference is thereby gone.
    EXPECT_TRUE(firstWatch.expired());
    EXPECT_FALSE(secondWatch.expired());
    context.reset();
    // The peer lives as long as the context that holds it.
    EXPECT_TRUE(secondWatch.expired());
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
