// What every back-end's context shares: the share peer and the GPU-sharing
// switch.
#pragma once

#include <memory>

#include <graphicsdriverinterface/renderdevicecontext.h>

namespace qv::graphics::DriverInterface {

// The environment variable that turns GPU sharing off when its first
// character is "1".
inline constexpr const char* kDisableGpuSharingVariable = "QV_REMOTE_DISABLE_GPU_SHARING";

class BaseRenderDeviceContext : public RenderDeviceContext {
public:
    void AddToShareGroup(std::shared_ptr<RenderDeviceContext> context) override;
    bool IsGpuSharingSupported() override;

    // Whether the context can import and export GPU memory and semaphores
    // across APIs. Back-ends answer no unless they have checked.
    virtual bool IsExternalMemorySupported() = 0;

    // Whether the environment turns GPU sharing off (read now).
    static bool IsGpuSharingDisabledByEnvironment();

protected:
    // The peer stored by AddToShareGroup; nothing here uses it beyond keeping
    // it alive as long as this context.
    std::shared_ptr<RenderDeviceContext> m_sharePeer;
};

}  // namespace qv::graphics::DriverInterface
