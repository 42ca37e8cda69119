// RenderTarget: a camera's off-screen image, drawn multisampled and resolved
// into textures for sharing and read-back.
#pragma once

#include <cstdint>
#include <mutex>

namespace qv {

class Camera;

// A 4-sample framebuffer (sRGB colour, 24-bit depth) that the scene is drawn
// into, a single-sample resolve framebuffer whose colour and depth textures
// hold the finished image, and a second multisample depth buffer against
// which overlay gizmos are tested so that the room never hides them.
//
// The size follows the camera: both eye viewports side by side in stereo, the
// viewport in mono, in camera pixels (never below 1 x 1). The framebuffer
// scale only tells the viewport renderer how to scale viewports in the
// window.
//
// Threads: every operation makes GL calls and runs on the thread that owns
// the window's context; the objects must be released while that context
// exists. The mutex serialises rebuilds. Held by the camera by shared_ptr;
// it keeps no pointer to the camera.
class RenderTarget {
public:
    // Takes the next id of a process-wide counter that starts at 0.
    RenderTarget();
    // Release.
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    // Makes the GL objects (releasing earlier ones) and sizes them: Update.
    bool Init(Camera* camera);
    // Re-specifies every buffer at the camera's current size; Init when not
    // initialised. False, logged, when a framebuffer is incomplete or GL
    // reports an error; the next Update tries again.
    bool Update(Camera* camera);
    // Binds the multisample framebuffer; false, logged, before Init.
    bool Activate();
    // Blits the multisample colour and depth into the resolve textures and
    // unbinds every framebuffer.
    bool Resolve();
    // Attaches the overlay depth buffer to the framebuffer bound to
    // GL_FRAMEBUFFER and clears it; RestoreDepthBuffer puts the scene's depth
    // back. Each returns (and so clears) the pending GL error: with the window
    // bound nothing can be attached, and only the depth clear acts.
    uint32_t SwitchToOverlayDepthBuffer();
    uint32_t RestoreDepthBuffer();
    // Deletes every GL object and forgets the size.
    void Release();

    int GetID() const { return m_id; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    bool IsInitialized() const { return m_initialized; }
    // Window pixels per camera pixel; 1 by default. Marks nothing stale.
    float GetFramebufferScale() const { return m_framebufferScale; }
    void SetFramebufferScale(float scale) { m_framebufferScale = scale; }
    // GL names of the resolved images (sRGB colour, 24-bit depth).
    uint32_t GetResolveColorTexture() const { return m_resolveColorTexture; }
    uint32_t GetResolveDepthTexture() const { return m_resolveDepthTexture; }

private:
    bool m_initialized = false;
    const int m_id;
    uint32_t m_multisampleFramebuffer = 0;
    uint32_t m_resolveFramebuffer = 0;
    uint32_t m_multisampleColorBuffer = 0;
    uint32_t m_resolveColorTexture = 0;
    uint32_t m_multisampleDepthBuffer = 0;
    uint32_t m_resolveDepthTexture = 0;
    uint32_t m_overlayDepthBuffer = 0;
    int m_width = 0;
    int m_height = 0;
    int m_allocatedWidth = 0;
    int m_allocatedHeight = 0;
    float m_framebufferScale = 1.0f;
    std::mutex m_mutex;  // held while the target is rebuilt
};

}  // namespace qv
