// GLExternalVkMemory: the OpenGL side of memory shared with Vulkan and of the
// semaphore that orders access to it. Either the Vulkan companion allocates
// both (exportable image and semaphore), or the descriptors come from outside.
//
// Threads: the thread for which the OpenGL context is current. Handles are
// descriptors; every import hands OpenGL a duplicate, so the given ones stay
// their owner's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <glad/gl.h>

#include <graphicsdriverinterface/renderdevicecontext.h>

namespace qv::graphics::DriverInterface {

class GLExternalVkMemory : public ExternalMemory {
public:
    // With memoryHandle: keeps the given descriptors and size. Without:
    // the companion makes a surface on exportable memory (with its
    // semaphore). Imports the semaphore when there is one and OpenGL can.
    // False (logged) without a companion or when a step fails.
    bool Init(const std::shared_ptr<RenderDeviceContext>& companion, void* memoryHandle, void* semaphoreHandle,
              int width, int height, ImageFormat format, int layers, uint64_t size);

    // Deletes the GL semaphore, releases the companion's surface and its
    // semaphore; clears the handles (the size stays).
    bool Release() override;
    void* GetHandle() override { return m_memoryHandle; }
    void* GetSemaphoreHandle() override { return m_semaphoreHandle; }
    // False without a GL semaphore.
    bool Signal() override;
    // Tries again while OpenGL answers GL_INVALID_OPERATION, for a second.
    bool WaitSemaphore() override;
    uint64_t GetSize() override { return m_size; }

    void SetLayout(GLenum layout) { m_layout = layout; }
    void SetTexture(GLuint texture) { m_texture = texture; }
    // The companion's surface on this memory; empty for outside memory.
    const std::shared_ptr<SurfaceResource>& GetVulkanSurface() const { return m_vulkanSurface; }

private:
    std::shared_ptr<SurfaceResource> m_vulkanSurface;
    void* m_semaphoreHandle = nullptr;
    void* m_memoryHandle = nullptr;
    GLenum m_layout = 0;
    GLuint m_texture = 0;
    GLuint m_semaphore = 0;
    uint64_t m_size = 0;
};

// Hands import (a glImport...FdEXT call) a duplicate of the descriptor
// handle names, which stays its owner's: OpenGL owns the duplicate once the
// import succeeded, and one it refused is closed here. Clears OpenGL's errors
// first. False (logged, naming call) when handle is null, no duplicate can be
// made or the import raised an error.
bool ImportDescriptor(const void* handle, const char* call, const std::function<void(GLint descriptor)>& import);

}  // namespace qv::graphics::DriverInterface
