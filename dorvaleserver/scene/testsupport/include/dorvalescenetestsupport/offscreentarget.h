// An off-screen colour and depth target for the GL tests and benchmarks to
// draw into and read back.
#pragma once

#include <vector>

#include <glad/gl.h>

namespace qv::test {

constexpr int kOffscreenSize = 64;

struct Pixel {
    int r, g, b, a;
};

// A square colour and depth framebuffer of size x size pixels to draw into
// and read back.
class OffscreenTarget {
public:
    explicit OffscreenTarget(int size = kOffscreenSize) : m_size(size) {
        glGenFramebuffers(1, &m_framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glGenRenderbuffers(1, &m_color);
        glBindRenderbuffer(GL_RENDERBUFFER, m_color);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, m_size, m_size);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_color);
        glGenRenderbuffers(1, &m_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, m_depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, m_size, m_size);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
        m_complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~OffscreenTarget() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteRenderbuffers(1, &m_color);
        glDeleteRenderbuffers(1, &m_depth);
        glDeleteFramebuffers(1, &m_framebuffer);
    }

    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;

    bool IsComplete() const { return m_complete; }
    int Size() const { return m_size; }

    // Binds the framebuffer and sets the viewport to all of it.
    void Bind() const {
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glViewport(0, 0, m_size, m_size);
    }

    // Binds and clears to black, with depth testing on, as the viewport
    // renderer leaves it.
    void Begin() {
        Bind();
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        glDisable(GL_BLEND);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    std::vector<unsigned char> Read() {
        std::vector<unsigned char> pixels(static_cast<size_t>(m_size) * m_size * 4);
        glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
        glReadPixels(0, 0, m_size, m_size, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }

    // A pixel of a read of a target of the default size.
    static Pixel At(const std::vector<unsigned char>& pixels, int x, int y) {
        const unsigned char* p = &pixels[(y * kOffscreenSize + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    // Pixels whose red, green or blue is not black.
    static int Covered(const std::vector<unsigned char>& pixels) {
        int covered = 0;
        for (size_t i = 0; i < pixels.size(); i += 4) {
            covered += (pixels[i] | pixels[i + 1] | pixels[i + 2]) != 0 ? 1 : 0;
        }
        return covered;
    }

private:
    int m_size;
    GLuint m_framebuffer = 0;
    GLuint m_color = 0;
    GLuint m_depth = 0;
    bool m_complete = false;
};

}  // namespace qv::test
