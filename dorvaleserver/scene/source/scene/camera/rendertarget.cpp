// RenderTarget: the GL objects of a camera's image and their sizing.
#include <dorvaleserver/scene/camera/rendertarget.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <glad/gl.h>

#include <dorvaleserver/scene/camera/camera.h>
#include <logging/logger.h>

namespace qv {

namespace {

constexpr GLsizei kSamples = 4;

std::atomic<int> g_nextRenderTargetId{0};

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
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &name);
        name = 0;
    }
}

}  // namespace

RenderTarget::RenderTarget() : m_id(g_nextRenderTargetId.fetch_add(1)) {}

RenderTarget::~RenderTarget() {
    Release();
}

bool RenderTarget::Init(Camera* camera) {
    if (m_initialized) {
        Release();
    }
    glGenFramebuffers(1, &m_multisampleFramebuffer);
    glGenFramebuffers(1, &m_resolveFramebuffer);
    glGenRenderbuffers(1, &m_multisampleColorBuffer);
    glGenTextures(1, &m_resolveColorTexture);
    glGenRenderbuffers(1, &m_multisampleDepthBuffer);
    glGenTextures(1, &m_resolveDepthTexture);
    glGenRenderbuffers(1, &m_overlayDepthBuffer);
    m_initialized = true;
    return Update(camera);
}

bool RenderTarget::Update(Camera* camera) {
    if (!m_initialized) {
        return Init(camera);
    }
    std::lock_guard lock(m_mutex);

    int width = 0;
    int height = 0;
    if (camera->GetCameraMode() != 0) {
        const std::array<glm::vec4, 2> eyes = camera->GetEyeViewports();
        width = static_cast<int>(eyes[0].z + eyes[1].z);
        height = static_cast<int>(std::max(eyes[0].w, eyes[1].w));
    } else {
        const glm::vec4 viewport = camera->GetViewport();
        width = static_cast<int>(viewport.z);
        height = static_cast<int>(viewport.w);
    }
    // A stereo camera of width 1 has eyes of width 0; no buffer can be that.
    m_width = std::max(width, 1);
    m_height = std::max(height, 1);
    if (m_width != m_allocatedWidth || m_height != m_allocatedHeight) {
        LOG_VERBOSE("Resizing render target %d, %d", m_width, m_height);
        std::fflush(stdout);
        m_allocatedWidth = m_width;
        m_allocatedHeight = m_height;
    }

    glBindFramebuffer(GL_FRAMEBUFFER, m_multisampleFramebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, m_multisampleColorBuffer);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_SRGB8_ALPHA8, m_width, m_height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_multisampleColorBuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, m_multisampleDepthBuffer);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_DEPTH_COMPONENT24, m_width, m_height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_multisampleDepthBuffer);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        LOG_ERROR("Failed to construct the multisample frame buffer correctly for render target %d", m_id);
        return false;
    }

    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, m_resolveFramebuffer);
    glBindTexture(GL_TEXTURE_2D, m_resolveColorTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, m_width, m_height, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, m_resolveColorTexture, 0);
    glBindTexture(GL_TEXTURE_2D, m_resolveDepthTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, m_width, m_height, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glFramebufferTexture(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, m_resolveDepthTexture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        LOG_ERROR("Failed to construct the frame buffer correctly for render target %d", m_id);
        return false;
    }

    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, m_overlayDepthBuffer);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, GL_DEPTH_COMPONENT24, m_width, m_height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);

    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LOG_ERROR("Failed to initialize render target: (%d)", static_cast<int>(error));
        return false;
    }
    return true;
}

bool RenderTarget::Activate() {
    if (!m_initialized) {
        LOG_ERROR("Failed to activate render texture %d framebuffer because it was not initialized", m_id);
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, m_multisampleFramebuffer);
    return true;
}

bool RenderTarget::Resolve() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_resolveFramebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_multisampleFramebuffer);
    glBlitFramebuffer(0, 0, m_width, m_height, 0, 0, m_width, m_height, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

uint32_t RenderTarget::SwitchToOverlayDepthBuffer() {
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_overlayDepthBuffer);
    glClear(GL_DEPTH_BUFFER_BIT);
    return glGetError();
}

uint32_t RenderTarget::RestoreDepthBuffer() {
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_multisampleDepthBuffer);
    return glGetError();
}

void RenderTarget::Release() {
    DeleteTexture(m_resolveColorTexture);
    DeleteRenderbuffer(m_multisampleColorBuffer);
    DeleteTexture(m_resolveDepthTexture);
    DeleteRenderbuffer(m_multisampleDepthBuffer);
    DeleteRenderbuffer(m_overlayDepthBuffer);
    DeleteFramebuffer(m_resolveFramebuffer);
    DeleteFramebuffer(m_multisampleFramebuffer);
    m_width = 0;
    m_height = 0;
    m_allocatedWidth = 0;
    m_allocatedHeight = 0;
    m_initialized = false;
}

}  // namespace qv
