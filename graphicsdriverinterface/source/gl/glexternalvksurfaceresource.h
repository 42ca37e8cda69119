// GLExternalVkSurfaceResource: an OpenGL texture whose storage is memory
// shared with Vulkan (a GLExternalVkMemory), of the described size, format
// and layers. Its contents are the shared memory's: it is not filled.
//
// Threads: the thread for which the OpenGL context is current.
#pragma once

#include <memory>

#include "glexternalvkmemory.h"
#include "glsurfaceresource.h"

namespace qv::graphics::DriverInterface {

class GLExternalVkSurfaceResource : public GLSurfaceResource {
public:
    // Imports the memory (a duplicate of its descriptor) and places the
    // texture on it; false (logged) when the description or the import fails.
    bool Init(int width, int height, ImageFormat format, int layers, std::shared_ptr<GLExternalVkMemory> memory);
    // Deletes the texture and the memory object, then releases the memory.
    bool Release() override;
    std::shared_ptr<ExternalMemory> GetExternalMemory() override { return m_memory; }

private:
    std::shared_ptr<GLExternalVkMemory> m_memory;
    GLuint m_memoryObject = 0;
};

}  // namespace qv::graphics::DriverInterface
