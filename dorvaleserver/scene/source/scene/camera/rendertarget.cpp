// RenderTarget: the GL objects of a camera's image and their sizing.
#include <dorvalescene/camera/rendertarget.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include <glad/gl.h>

#include <dorvalescene/camera/camera.h>
#include <logging/logger.h>

namespace qv {

namespace {

// Builds and owns the GL objects a camera draws into: a multisampled framebuffer for drawing, a
// single-sample one with color and depth textures for reading, and a spare depth buffer for
// overlays. Init and Update take the size from the camera's viewports and replace the objects only
// when that size changes. A frame runs Activate, the drawing, optionally
// SwitchToOverlayDepthBuffer and RestoreDepthBuffer, then Resolve, which copies the result into
// the textures. Building, drawing and releasing need the GL context to be current on the calling
// thread.
constexpr GLsizei kSamples = 4;
// More pending errors than GL has kinds of error means a broken context.
constexpr int kMaxPendingErrors = 16;

std::atomic<int> g_nextRenderTargetId{0};

// Empties the GL error queue; the first error found, GL_NO_ERROR for none.
GLenum TakeErrors() {
    const GLenum first = glGetError();
    GLenum error = first;
    // The bound matters: a context that reports an error on each call would otherwise keep this
    // loop running forever.
    for (int i = 0; i < kMaxPendingErrors && error != GL_NO_ERROR; ++i) {
        error = glGetError();
    }
    return first;
}

// Deletes a renderbuffer or texture name and zeroes it.
void DeleteTexture(uint32_t& name) {
    if (name != 0) {
        glDeleteTextures(1, &name);
        name = 0;
    }
}

void DeleteRenderbuffer(uint32_t& name) {
    if (name != 0) {
        glDeleteRenderbuffers(1, &name);
        name = 0;
    }
}

void DeleteFramebuffer(uint32_t& name) {
    if (name != 0) {
        // Leaves the default framebuffer bound even when another target's was bound before, so a
        // caller in the middle of drawing has to bind its own again.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &name);
        name = 0;
    }
}

}  // namespace

RenderTarget::RenderTarget() : m_id(g_nextRenderTargetId.fetch_add(1)) {}

// Deletes GL names, so a target that still has objects must be destroyed while its context is
// current.
RenderTarget::~RenderTarget() {
    Release();
}

bool RenderTarget::Init(Camera* camera) {
    Release();
    // Has to be set before Update, which would otherwise call Init again without end. Update
    // clears it when nothing could be built.
    m_initialized = true;
    return Update(camera);
}

// Brings the target to the camera's size and returns true at once when it already has it. By
// default the new objects are built beside the old ones, so both sets take memory for a moment but
// a failure keeps the old image usable. With releaseFirst the old set goes first, which lowers the
// peak. False means the wanted size was not reached, not that the target is unusable.
bool RenderTarget::Update(Camera* camera, bool releaseFirst) {
    if (!m_initialized) {
        return Init(camera);
    }
    std::lock_guard lock(m_mutex);
    m_failure.clear();

    double sides[2] = {0.0, 0.0};
    int width = 0;
    int height = 0;
    if (!SizeFor(*camera, sides, width, height)) {
        char text[96];
        std::snprintf(text, sizeof(text), "%g x %g is no size a buffer can have", sides[0], sides[1]);
        m_failure = text;
        // A target that still has its earlier objects stays usable at the earlier size; only an
        // empty one goes back to uninitialized. A viewport of -1 by 480 ends here with "-1 x 480
        // is no size a buffer can have".
        if (!IsComplete()) {
            m_initialized = false;
        }
        return false;
    }
    if (IsComplete() && width == m_width && height == m_height) {
        return true;
    }

    // The objects in use go first only where asked: the caller waited for
    // every read of them.
    const int keptWidth = m_width;
    const int keptHeight = m_height;
    const bool rebuildKept = releaseFirst && IsComplete();
    if (rebuildKept) {
        Delete(m_objects);
        m_width = 0;
        m_height = 0;
    }
    if (!BuildInPlace(width, height)) {
        // Copied because a second failing BuildInPlace overwrites m_failure. Say a 1920 x 1080
        // target is asked for 8000 x 8000 with releaseFirst and that build fails: 1920 x 1080 is
        // built again, the first message is kept, and Update returns false although Activate
        // works.
        const std::string failure = m_failure;
        // The size it had built before, when it gave it up for this one.
        if (rebuildKept && !BuildInPlace(keptWidth, keptHeight)) {
            m_failure = failure + "; its size before could not be built again: " + m_failure;
        } else {
            m_failure = failure;
        }
        if (!IsComplete()) {
            m_initialized = false;  // nothing to draw into: Activate refuses
        }
        return false;
    }
    LOG_VERBOSE("Resizing render target %d, %d", width, height);
    return true;
}

bool RenderTarget::BuildInPlace(int width, int height) {
    // Errors of earlier calls are not this build's, and a failed build takes
    // its own with it.
    TakeErrors();
    Objects built;
    std::string why;
    if (!Build(built, width, height, why)) {
        Delete(built);
        TakeErrors();
        m_failure = why;
        return false;
    }
    // The old set is deleted only after the new one is complete. The assignment hands over the GL
    // names, so `built` must not be deleted from here on.
    Delete(m_objects);
    m_objects = built;
    m_width = width;
    m_height = height;
    return true;
}

bool RenderTarget::SizeFor(Camera& camera, int& width, int& height) {
    double sides[2] = {0.0, 0.0};
    return SizeFor(camera, sides, width, height);
}

bool RenderTarget::SizeFor(Camera& camera, double sides[2], int& width, int& height) {
    if (camera.GetCameraMode() != 0) {
        const std::array<glm::vec4, 2> eyes = camera.GetEyeViewports();
        // Stereo eyes lie side by side, so their widths add up and the taller one sets the height:
        // two eyes of 960 x 1080 give 1920 x 1080.
        sides[0] = static_cast<double>(eyes[0].z) + static_cast<double>(eyes[1].z);
        sides[1] = std::max(eyes[0].w, eyes[1].w);
    } else {
        const glm::vec4 viewport = camera.GetViewport();
        sides[0] = viewport.z;
        sides[1] = viewport.w;
    }
    // A viewport no GL size can be (negative, not a number, past what an int
    // holds) is one no buffer can be built at.
    for (int side = 0; side < 2; ++side) {
        // Written as the negation of the valid range so that not-a-number fails too. Double is
        // needed because the largest int is exact in it; as a float it rounds up to 2147483648,
        // which would pass the test and overflow the cast.
        if (!(sides[side] >= 0.0 && sides[side] <= static_cast<double>(std::numeric_limits<int>::max()))) {
            return false;
        }
    }
    // A stereo camera of width 1 has eyes of width 0; no buffer can be that.
    width = std::max(static_cast<int>(sides[0]), 1);
    // The casts drop the fraction, so 719.9 becomes 719, and a side below 1 is raised to 1.
    height = std::max(static_cast<int>(sides[1]), 1);
    return true;
}

bool RenderTarget::IsCompleteFor(Camera& camera) const {
    double sides[2] = {0.0, 0.0};
    int width = 0;
    int height = 0;
    // Uses the same sizing as Update, so the two agree on when a rebuild is due.
    return IsComplete() && SizeFor(camera, sides, width, height) && width == m_width && height == m_height;
}

// Creates the names first and fills them afterwards. A false return leaves them in `objects`,
// whichever step failed, and the caller must delete them.
bool RenderTarget::Build(Objects& objects, int width, int height, std::string& why) const {
    glGenFramebuffers(1, &objects.multisampleFramebuffer);
    glGenFramebuffers(1, &objects.resolveFramebuffer);
    glGenRenderbuffers(1, &objects.multisampleColorBuffer);
    glGenTextures(1, &objects.resolveColorTexture);
    glGenRenderbuffers(1, &objects.multisampleDepthBuffer);
    glGenTextures(1, &objects.resolveDepthTexture);
    glGenRenderbuffers(1, &objects.overlayDepthBuffer);

    glBindFramebuffer(GL_FRAMEBUFFER, objects.multisampleFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, objects.multisampleColorBuffer);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_SRGB8_ALPHA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, objects.multisampleColorBuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, objects.multisampleDepthBuffer);
    // The sample count must equal the color buffer's or the framebuffer is incomplete, and the
    // depth format must equal the resolve texture's or the depth blit in Resolve fails.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_DEPTH_COMPONENT24, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, objects.multisampleDepthBuffer);
    const bool multisampleComplete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!multisampleComplete) {
        why = "Failed to construct the multisample frame buffer correctly for render target " + std::to_string(m_id);
        return false;
    }

    glBindFramebuffer(GL_FRAMEBUFFER, objects.resolveFramebuffer);
    glBindTexture(GL_TEXTURE_2D, objects.resolveColorTexture);
    // The null pointer reserves storage without uploading, so the pixel format and type describe
    // no data.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    // The default minifying filter expects mipmaps; with only level 0 present the texture could
    // not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, objects.resolveColorTexture, 0);
    glBindTexture(GL_TEXTURE_2D, objects.resolveDepthTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, width, height, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, objects.resolveDepthTexture, 0);
    const bool resolveComplete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!resolveComplete) {
        why = "Failed to construct the frame buffer correctly for render target " + std::to_string(m_id);
        return false;
    }

    glBindRenderbuffer(GL_RENDERBUFFER, objects.overlayDepthBuffer);
    // Has the size and samples of the drawing buffers so that it can take the place of the depth
    // attachment. It is not attached here, so the completeness checks do not cover it and the
    // error check below has to.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);

    // Out of memory leaves an object without its storage though the
    // framebuffer may look complete.
    const GLenum error = TakeErrors();
    if (error != GL_NO_ERROR) {
        why = "Failed to initialize render target " + std::to_string(m_id) + ": (" +
              std::to_string(static_cast<int>(error)) + ")";
        return false;
    }
    return true;
}

// Zero names are skipped and deleted ones are zeroed, so a partly built set or a repeated call
// does no harm.
void RenderTarget::Delete(Objects& objects) {
    DeleteTexture(objects.resolveColorTexture);
    DeleteRenderbuffer(objects.multisampleColorBuffer);
    DeleteTexture(objects.resolveDepthTexture);
    DeleteRenderbuffer(objects.multisampleDepthBuffer);
    DeleteRenderbuffer(objects.overlayDepthBuffer);
    DeleteFramebuffer(objects.resolveFramebuffer);
    DeleteFramebuffer(objects.multisampleFramebuffer);
}

bool RenderTarget::Activate() {
    if (!IsComplete()) {
        LOG_ERROR("Failed to activate render texture %d framebuffer because it was not initialized", m_id);
        return false;
    }
    // Binds only; the viewport and the clearing are left to the caller.
    glBindFramebuffer(GL_FRAMEBUFFER, m_objects.multisampleFramebuffer);
    return true;
}

bool RenderTarget::Resolve() {
    if (!IsComplete()) {
        return false;
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_objects.resolveFramebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_objects.multisampleFramebuffer);
    // A multisample resolve needs both rectangles equal, and copying depth needs GL_NEAREST.
    // Afterwards the default framebuffer is bound, so further drawing needs Activate again.
    glBlitFramebuffer(0, 0, m_width, m_height, 0, 0, m_width, m_height, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

uint32_t RenderTarget::SwitchToOverlayDepthBuffer() {
    // Changes whichever framebuffer is bound, so Activate must come first. After the clear,
    // overlays are tested only against each other, while the scene's depth stays untouched in its
    // own buffer.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_objects.overlayDepthBuffer);
    glClear(GL_DEPTH_BUFFER_BIT);
    return glGetError();
}

uint32_t RenderTarget::RestoreDepthBuffer() {
    // Belongs before Resolve; with the overlay buffer still attached, the resolved depth would be
    // the overlay's.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_objects.multisampleDepthBuffer);
    return glGetError();
}

void RenderTarget::Release() {
    Delete(m_objects);
    m_width = 0;
    m_height = 0;
    m_initialized = false;
}

}  // namespace qv
