// GLFenceResource: a GL sync object over the GL work issued before it.
//
// Made and released on a thread with a context of the share group current;
// Wait may run on another thread whose current context shares with it.
#pragma once

#include <thread>

#include <glad/gl.h>

#include <graphicsdriverinterface/resource.h>

namespace qv::graphics::DriverInterface {

class GLFenceResource : public FenceResource {
public:
    // Inserts the fence. clientWait makes Wait block the calling thread
    // (needed where the driver's GPU-side wait is not to be trusted);
    // otherwise Wait makes the GPU wait.
    bool Init(bool clientWait);

    void* Export() override { return m_sync; }
    bool Release() override;
    // The fence must have been flushed (RenderDeviceContext::Flush) before a
    // client-side wait, or the wait may never end. A wait on another thread
    // than the one that made the fence is client-side too: the waiter may read
    // the fenced texels back to the host, and a GPU-side wait on a shared
    // context does not order such a read on every driver (llvmpipe returns
    // texels its rasteriser threads have not written yet). False after
    // Release.
    bool Wait() override;

    bool IsClientWait() const { return m_clientWait; }

private:
    GLsync m_sync = nullptr;
    bool m_clientWait = false;
    std::thread::id m_creator;
};

}  // namespace qv::graphics::DriverInterface
