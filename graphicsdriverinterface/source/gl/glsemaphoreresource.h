// GLSemaphoreResource: a placeholder with no GL object. OpenGL orders its own
// work; semaphores matter only across APIs.
#pragma once

#include <graphicsdriverinterface/resource.h>

namespace qv::graphics::DriverInterface {

class GLSemaphoreResource : public SemaphoreResource {
public:
    bool Init() {
        m_handle = nullptr;
        return true;
    }
    void* Export() override { return m_handle; }
    bool Release() override { return true; }

private:
    void* m_handle = nullptr;
};

}  // namespace qv::graphics::DriverInterface
