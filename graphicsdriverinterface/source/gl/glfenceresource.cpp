// GLFenceResource: fence insertion and the client- or GPU-side wait.
#include "glfenceresource.h"

#include <cstdint>

#include <logging/logger.h>

namespace qv::graphics::DriverInterface {

// Puts a fence into the GL command stream and later waits for it on the CPU or the GPU. Init
// records the creating thread because Wait chooses its kind of wait from that as well as from the
// flag.
bool GLFenceResource::Init(bool clientWait) {
    m_clientWait = clientWait;
    m_creator = std::this_thread::get_id();
    m_sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (m_sync == nullptr) {
        LOG_ERROR("Failed to call glFenceSync %x", glGetError());
        return false;
    }
    return true;
}

bool GLFenceResource::Release() {
    if (m_sync != nullptr) {
        glDeleteSync(m_sync);
        m_sync = nullptr;
    }
    return true;
}

bool GLFenceResource::Wait() {
    if (m_sync == nullptr) {
        LOG_ERROR("GLFenceResource::Wait failed, the fence was released or never made");
        return false;
    }
    if (m_clientWait || std::this_thread::get_id() != m_creator) {
        glClientWaitSync(m_sync, 0, UINT64_MAX);
    } else {
        // This does not block the thread: it holds back later commands of the current context
        // until the fence signals.
        glWaitSync(m_sync, 0, GL_TIMEOUT_IGNORED);
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
