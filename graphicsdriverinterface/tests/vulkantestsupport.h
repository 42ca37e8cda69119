// The Vulkan tests' fixture (a context of the default device, current on the
// test's thread) and the seam they fake the runtime through: the loader's
// function pointers, swapped for the length of a scope.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <vkruntimeloader/vkruntimeloader.h>

#include "vulkan/vulkanrenderdevice.h"
#include "vulkan/vulkanrenderdevicecontext.h"
#include "vulkan/vulkanrenderdevicecontextgroup.h"

namespace qv::graphics::DriverInterface::test {

// Puts fake in place of a loader pointer; the real one is back at the end of
// the scope. No other thread may call the function meanwhile.
template <typename Pfn>
class ScopedVulkanFake {
public:
    ScopedVulkanFake(Pfn& slot, Pfn fake) : m_slot(slot), m_real(slot) { m_slot = fake; }
    ~ScopedVulkanFake() { m_slot = m_real; }
    ScopedVulkanFake(const ScopedVulkanFake&) = delete;
    ScopedVulkanFake& operator=(const ScopedVulkanFake&) = delete;
    Pfn Real() const { return m_real; }

private:
    Pfn& m_slot;
    Pfn m_real;
};

class VulkanContextTest : public testing::Test {
protected:
    void SetUp() override {
        m_device = VulkanRenderDevice::GetDefault();
        if (!m_device) {
            GTEST_SKIP() << "no Vulkan runtime with the external-memory capabilities";
        }
        m_context = MakeContext();
        ASSERT_TRUE(m_context);
        ASSERT_TRUE(m_context->MakeCurrent());
    }

    void TearDown() override {
        for (auto& surface : m_surfaces) {
            surface->Release();
        }
        if (m_context) {
            m_context->Release();
        }
    }

    std::shared_ptr<VulkanRenderDeviceContext> MakeContext() {
        return std::dynamic_pointer_cast<VulkanRenderDeviceContext>(m_device->CreateRenderDeviceContext());
    }

    // Released at the end of the test.
    std::shared_ptr<SurfaceResource> MakeSurface(int width, int height, ImageFormat format, int layers) {
        auto surface = m_context->CreateSurfaceResource(width, height, format, layers);
        if (surface) {
            m_surfaces.push_back(surface);
        }
        return surface;
    }

    std::shared_ptr<VulkanRenderDevice> m_device;
    std::shared_ptr<VulkanRenderDeviceContext> m_context;
    std::vector<std::shared_ptr<SurfaceResource>> m_surfaces;
};

}  // namespace qv::graphics::DriverInterface::test
