// GLExternalVkSurfaceResource: the memory object and the texture on it.
#include "glexternalvksurfaceresource.h"

#include <cstdint>

#include <logging/logger.h>

namespace qv::graphics::DriverInterface {

// Builds a texture on shared memory in a fixed order: record the description, import the memory
// into a memory object, create the texture's storage from it, then give the texture name to the
// GLExternalVkMemory, whose semaphore operations need it. A failed step returns at once and leaves
// what was made so far, so the caller must call Release after a failure too.
bool GLExternalVkSurfaceResource::Init(int width, int height, ImageFormat format, int layers,
                                       std::shared_ptr<GLExternalVkMemory> memory) {
    // Stored before the first step that can fail, so that Release reaches the memory even when the
    // description is refused.
    m_memory = std::move(memory);
    GLFormat gl;
    if (!Describe(width, height, format, layers, &gl)) {
        return false;
    }
    glCreateMemoryObjectsEXT(1, &m_memoryObject);
    LOG_INFO("External surface memory in use!  Handle: 0x%x, width: %d, height: %d, layers: %d",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_memory->GetHandle())), width, height, GetLayers());
    if (!ImportDescriptor(m_memory->GetHandle(), "glImportMemoryFdEXT", [this](GLint descriptor) {
            glImportMemoryFdEXT(m_memoryObject, m_memory->GetSize(), GL_HANDLE_TYPE_OPAQUE_FD_EXT, descriptor);
        })) {
        return false;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    SetTextureName(texture);
    glBindTexture(GetTarget(), texture);
    // Both branches create one mip level at offset 0, so the image starts at the beginning of the
    // memory.
    if (GetTarget() == GL_TEXTURE_2D) {
        glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, gl.internalFormat, width, height, m_memoryObject, 0);
    } else {
        glTexStorageMem3DEXT(GL_TEXTURE_2D_ARRAY, 1, gl.internalFormat, width, height, GetLayers(), m_memoryObject,
                             0);
    }
    m_memory->SetTexture(texture);
    glBindTexture(GetTarget(), 0);
    return glGetError() == GL_NO_ERROR;
}

bool GLExternalVkSurfaceResource::Release() {
    GLSurfaceResource::Release();
    if (m_memoryObject != 0) {
        glDeleteMemoryObjectsEXT(1, &m_memoryObject);
        m_memoryObject = 0;
    }
    if (m_memory) {
        m_memory->Release();
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
