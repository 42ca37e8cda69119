// RenderTarget: a camera's off-screen image, drawn multisampled and resolved
// into textures for sharing and read-back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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
// A new size is built beside the current objects, which go only once every
// new buffer is complete: the objects in use (the resolve textures a
// download of the last frame may have read) are never re-specified, and a
// size the GL refuses (too large for its memory) leaves the target as it was.
// Where the old and the new objects together would pass what the views may
// hold (the caller knows it), the old ones go first and come back at their
// size when the new ones cannot be built. The size and the GL names always
// describe complete objects.
//
// Threads: every operation makes GL calls and runs on the thread that owns
// the window's context, and so does every read of the resolve textures (the
// frame sharing downloads them there before the frame is handed over); the
// objects must be released while that context exists.
// The mutex serialises rebuilds. Held by the camera by shared_ptr; it keeps
// no pointer to the camera.
class RenderTarget {
public:
    // Takes the next id of a process-wide counter that starts at 0.
    RenderTarget();
    // Release.
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    // Releases earlier objects and builds them at the camera's size: Update.
    bool Init(Camera* camera);
    // Builds the objects at the camera's current size unless they have it;
    // Init when not initialised. releaseFirst lets the current objects go
    // before the new ones are built. False when the size is no GL size, a
    // framebuffer is incomplete or GL reports an error (GetFailure says
    // which; the caller logs it): the target keeps its objects and size (none
    // before the first success), and the next Update tries again.
    bool Update(Camera* camera, bool releaseFirst = false);
    // Why the last Init or Update failed, for a log line; empty after a
    // success.
    const std::string& GetFailure() const { return m_failure; }
    // The size the camera's viewports need (both eyes side by side in
    // stereo, never below 1 x 1); false when a side is no GL size (negative,
    // not a number, past what an int holds). Any thread.
    static bool SizeFor(Camera& camera, int& width, int& height);
    // Binds the multisample framebuffer; false, logged, binding nothing,
    // while the target is not complete.
    bool Activate();
    // Blits the multisample colour and depth into the resolve textures and
    // unbinds every framebuffer; false, doing nothing, while the target is
    // not complete.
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
    // The size of the objects (0 while the target is not complete).
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    bool IsInitialized() const { return m_initialized; }
    // Whether the target has a complete set of objects to draw into, resolve
    // and read from: only then is it drawn, downloaded or shared. False
    // before the first successful build and after Release.
    bool IsComplete() const { return m_objects.multisampleFramebuffer != 0 && m_objects.resolveColorTexture != 0; }
    // Complete, and of the size the camera's viewports need now: only then
    // is the camera drawn into it (a size the target could not be built at
    // leaves it at the one it has).
    bool IsCompleteFor(Camera& camera) const;
    // Window pixels per camera pixel; 1 by default. Marks nothing stale.
    float GetFramebufferScale() const { return m_framebufferScale; }
    void SetFramebufferScale(float scale) { m_framebufferScale = scale; }
    // GL names of the resolved images (sRGB colour, 24-bit depth).
    uint32_t GetResolveColorTexture() const { return m_objects.resolveColorTexture; }
    uint32_t GetResolveDepthTexture() const { return m_objects.resolveDepthTexture; }

private:
    // One complete set of GL objects at one size; 0 names none.
    struct Objects {
        uint32_t multisampleFramebuffer = 0;
        uint32_t resolveFramebuffer = 0;
        uint32_t multisampleColorBuffer = 0;
        uint32_t resolveColorTexture = 0;
        uint32_t multisampleDepthBuffer = 0;
        uint32_t resolveDepthTexture = 0;
        uint32_t overlayDepthBuffer = 0;
    };
    // Makes objects at width x height; false, with why, when a framebuffer
    // is incomplete or GL reports an error (the objects made are left in
    // objects for the caller to delete).
    bool Build(Objects& objects, int width, int height, std::string& why) const;
    // Builds objects at width x height into m_objects, which holds none;
    // false, with m_failure set, when they cannot be built.
    bool BuildInPlace(int width, int height);
    // SizeFor, with the sides as they are in sides.
    static bool SizeFor(Camera& camera, double sides[2], int& width, int& height);
    static void Delete(Objects& objects);

    bool m_initialized = false;
    const int m_id;
    Objects m_objects;
    int m_width = 0;
    int m_height = 0;
    float m_framebufferScale = 1.0f;
    std::string m_failure;
    std::mutex m_mutex;  // held while the target is rebuilt
};

}  // namespace qv
