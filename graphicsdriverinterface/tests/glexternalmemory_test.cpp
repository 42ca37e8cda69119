// OpenGL textures on memory shared with Vulkan, through the context's Vulkan
// companion, and what the context reports when either side falls short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gltestsupport/gltestcontext.h>
#include <graphicsdriverinterface/baserenderdevicecontext.h>
#include <graphicsdriverinterface/renderdevicefactory.h>

#include "gl/glrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {
namespace {

// The wrapped context is the test window's: never released here.
class GLExternalMemoryTest : public test::GLTest {
protected:
    std::shared_ptr<GLRenderDeviceContext> Wrap() {
        return std::dynamic_pointer_cast<GLRenderDeviceContext>(
            CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr));
    }
};

// Sets an environment variable for a scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

// No Vulkan driver: the companion cannot be made, and the context says so
// instead of the process ending.
TEST_F(GLExternalMemoryTest, WithoutAVulkanDriverThereIsNoSharedMemory) {
    ScopedVariable noDriver("VK_ICD_FILENAMES", "/nonexistent/icd.json");
    auto context = Wrap();
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->GetVulkanCompanion());
    EXPECT_FALSE(context->CreateSurfaceResourceFromExternalMemory(8, 8, ImageFormat::RGBA8, 1, nullptr, nullptr, 0));
    EXPECT_FALSE(context->IsExternalMemorySupported());
    EXPECT_FALSE(context->IsGpuSharingSupported());
    EXPECT_FALSE(context->CreateAdapter(nullptr, 8, 8, ImageFormat::R8));
}

// Mesa's drivers import memory but neither side shares semaphores: no GPU
// sharing, and no abort on the way.
TEST_F(GLExternalMemoryTest, GpuSharingNeedsSemaphoresOnBothSides) {
    auto context = Wrap();
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->IsExternalMemorySupported());
    EXPECT_FALSE(context->IsGpuSharingSupported());
}

TEST_F(GLExternalMemoryTest, ATextureOnCompanionMemoryKeepsItsTexels) {
    auto context = Wrap();
    ASSERT_TRUE(context);
    auto surface = context->CreateSurfaceResourceFromExternalMemory(16, 8, ImageFormat::RGBA8, 2, nullptr, nullptr, 0);
    if (!surface) {
        GTEST_SKIP() << "OpenGL could not place a texture on the companion's memory";
    }
    auto companion = context->GetVulkanCompanion();
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion->GetType(), RenderContextType::Vulkan);
    auto memory = surface->GetExternalMemory();
    ASSERT_TRUE(memory);
    EXPECT_NE(memory->GetHandle(), nullptr);
    EXPECT_GE(memory->GetSize(), 16u * 8u * 2u * 4u);
    EXPECT_EQ(surface->GetLayers(), 2);
    EXPECT_EQ(surface->GetSize(), 16 * 8 * 2 * 4);

    std::vector<uint8_t> texels(16 * 8 * 2 * 4);
    for (size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    auto upload = context->CreateTextureUploadTask();
    auto download = context->CreateTextureDownloadTask();
    ASSERT_TRUE(upload->Upload(surface, texels.data(), ImageFormat::RGBA8));
    std::vector<uint8_t> back(texels.size(), 0);
    ASSERT_TRUE(download->Download(surface, back.data(), ImageFormat::RGBA8));
    EXPECT_EQ(back, texels);

    // One companion for every surface of the context.
    auto second = context->CreateSurfaceResourceFromExternalMemory(4, 4, ImageFormat::R8, 1, nullptr, nullptr, 0);
    ASSERT_TRUE(second);
    EXPECT_EQ(context->GetVulkanCompanion(), companion);
    EXPECT_NE(second->GetExternalMemory()->GetHandle(), memory->GetHandle());

    upload->Release();
    download->Release();
    second->Release();
    surface->Release();
    EXPECT_EQ(memory->GetHandle(), nullptr);
    EXPECT_FALSE(memory->Signal()) << "no semaphore to signal";
    // The wrapped context is the window's: only the companion is released.
    companion->Release();
}

}  // namespace
}  // namespace qv::graphics::DriverInterface
