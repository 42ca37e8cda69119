// GLExternalVkMemory: the companion's allocation, the semaphore import and
// the semaphore operations.
#include "glexternalvkmemory.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <logging/logger.h>
#include <systemcalls/owneddescriptor.h>

namespace qv::graphics::DriverInterface {

namespace {

// Ties an OpenGL texture to memory and a semaphore that are named by file descriptors. Init takes
// the descriptors from the caller or from a surface the companion makes, then imports the
// semaphore; the memory itself is imported by the surface resource, which also sets the texture
// name. Signal and WaitSemaphore act on that texture, so both steps must come before them.
constexpr std::chrono::seconds kSemaphoreWaitLimit{1};

void ClearGLErrors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

}  // namespace

bool ImportDescriptor(const void* handle, const char* call, const std::function<void(GLint descriptor)>& import) {
    // A null handle becomes -1, which names no descriptor, so it ends in the failure branch below.
    OwnedDescriptor copy =
        OwnedDescriptor::DuplicateOf(handle == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle)));
    if (!copy) {
        LOG_ERROR("Failed to call %s, no descriptor to import: %s", call, strerror(errno));
        return false;
    }
    // An error left by an earlier call would be read below as a refusal of this import, and the
    // copy closed although OpenGL had taken it.
    ClearGLErrors();
    import(copy.Get());
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LOG_ERROR("Failed to call %s %x", call, static_cast<unsigned>(error));
        return false;
    }
    copy.Release();  // OpenGL's now
    return true;
}

bool GLExternalVkMemory::Init(const std::shared_ptr<RenderDeviceContext>& companion, void* memoryHandle,
                              void* semaphoreHandle, int width, int height, ImageFormat format, int layers,
                              uint64_t size) {
    ClearGLErrors();
    if (!companion) {
        LOG_ERROR("Unexpected nullptr of vkRenderDeviceContext");
        return false;
    }
    if (memoryHandle != nullptr) {
        // Outside descriptors are only remembered: m_vulkanSurface stays empty, so Release clears
        // the pointers without closing anything.
        m_memoryHandle = memoryHandle;
        m_semaphoreHandle = semaphoreHandle;
        m_size = size;
    } else {
        m_vulkanSurface =
            companion->CreateSurfaceResourceFromExternalMemory(width, height, format, layers, nullptr, nullptr, 0);
        std::shared_ptr<ExternalMemory> memory = m_vulkanSurface ? m_vulkanSurface->GetExternalMemory() : nullptr;
        if (!memory) {
            return false;
        }
        m_memoryHandle = memory->GetHandle();
        m_semaphoreHandle = memory->GetSemaphoreHandle();
        m_size = memory->GetSize();
    }
    // Without a semaphore handle or the extension Init can still succeed; m_semaphore stays 0, and
    // Signal and WaitSemaphore return false.
    if (m_semaphoreHandle != nullptr && GLAD_GL_EXT_semaphore_fd) {
        glGenSemaphoresEXT(1, &m_semaphore);
        if (!ImportDescriptor(m_semaphoreHandle, "glImportSemaphoreFdEXT", [this](GLint descriptor) {
                glImportSemaphoreFdEXT(m_semaphore, GL_HANDLE_TYPE_OPAQUE_FD_EXT, descriptor);
            })) {
            return false;
        }
    }
    m_layout = 0;
    return glGetError() == GL_NO_ERROR;
}

bool GLExternalVkMemory::Release() {
    if (m_semaphore != 0) {
        glDeleteSemaphoresEXT(1, &m_semaphore);
        m_semaphore = 0;
    }
    // Only the name is forgotten here; deleting the texture is left to the surface that made it.
    m_texture = 0;
    m_memoryHandle = nullptr;
    m_semaphoreHandle = nullptr;
    if (m_vulkanSurface) {
        if (std::shared_ptr<ExternalMemory> memory = m_vulkanSurface->GetExternalMemory()) {
            memory->Release();
        }
        m_vulkanSurface->Release();
        m_vulkanSurface.reset();
    }
    return true;
}

bool GLExternalVkMemory::Signal() {
    if (m_semaphore == 0) {
        return false;
    }
    glSignalSemaphoreEXT(m_semaphore, 0, nullptr, 1, &m_texture, m_layout != 0 ? &m_layout : nullptr);
    return true;
}

bool GLExternalVkMemory::WaitSemaphore() {
    if (m_semaphore == 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSemaphoreWaitLimit;
    while (true) {
        // Each attempt starts with no recorded error, so the one read below belongs to this wait.
        ClearGLErrors();
        glWaitSemaphoreEXT(m_semaphore, 0, nullptr, 1, &m_texture, m_layout != 0 ? &m_layout : nullptr);
        const GLenum error = glGetError();
        // The deadline is tested before the result, so an attempt that ends after the limit counts
        // as a timeout even if it raised no error.
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_WARNING("glWaitSemaphoreEXT timeout");
            return false;
        }
        if (error == GL_NO_ERROR) {
            return true;
        }
        // GL_INVALID_OPERATION goes round the loop again without a pause; other errors end the
        // wait.
        if (error != GL_INVALID_OPERATION) {
            LOG_ERROR("glWaitSemaphoreEXT failed %x", static_cast<unsigned>(error));
            return false;
        }
    }
}

}  // namespace qv::graphics::DriverInterface
