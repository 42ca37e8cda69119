// BaseRenderDeviceContext: the share peer and the GPU-sharing switch.
#include <graphicsdriverinterface/baserenderdevicecontext.h>

#include <cstdlib>
#include <utility>

namespace qv::graphics::DriverInterface {

// Keeps one share peer, which a later call replaces, and decides GPU sharing in two steps: the
// environment can veto it, and only then is IsExternalMemorySupported asked.
void BaseRenderDeviceContext::AddToShareGroup(std::shared_ptr<RenderDeviceContext> context) {
    m_sharePeer = std::move(context);
}

bool BaseRenderDeviceContext::IsGpuSharingDisabledByEnvironment() {
    const char* value = std::getenv(kDisableGpuSharingVariable);
    // Only the first character counts: "1" and "10" disable sharing, while an unset variable, "0"
    // or "true" does not.
    return value != nullptr && value[0] == '1';
}

bool BaseRenderDeviceContext::IsGpuSharingSupported() {
    if (IsGpuSharingDisabledByEnvironment()) {
        return false;
    }
    return IsExternalMemorySupported();
}

}  // namespace qv::graphics::DriverInterface
