// A probe of an OpenGL context: its version, vendor and whether it can import
// memory and semaphores from other APIs.
#pragma once

#include <string>
#include <vector>

#include <glutils/glplatformutils.h>

namespace qv::gl {

// The minimum version the system renders with; the description names it.
constexpr int kMinimumGLMajorVersion = 4;
constexpr int kMinimumGLMinorVersion = 1;

class GLInfo {
public:
    GLInfo() = default;
    ~GLInfo() = default;
    GLInfo(const GLInfo&) = delete;
    GLInfo& operator=(const GLInfo&) = delete;

    // With a context: reads whatever context is current on the calling thread,
    // which the caller arranges to be that one. Without (null): makes an
    // offscreen context (see CreateOffscreenContext), binds it to the calling
    // thread and reads it. False when no context could be had.
    bool Init(const GLContextHandle* context);
    // Unbinds a context that Init bound, destroys one it created (never the
    // hidden window's own), and clears the numbers and the support flag.
    void Release();

    bool IsExternalMemorySupported() const { return m_externalMemorySupported; }
    // False when the probed version is below major.minor.
    bool IsVersionAtLeast(int major, int minor) const;
    void GetVersion(int* major, int* minor) const;
    const std::string& GetDescription() const { return m_description; }
    const std::string& GetVendor() const { return m_vendor; }

    // The decision on external-memory support from a vendor string and the
    // extension names: never for a vendor naming "ATI"; otherwise both memory
    // objects and their file-descriptor import must be offered.
    static bool DecideExternalMemorySupport(const std::string& vendor, const std::vector<std::string>& extensions);

private:
    void MakeDescription();

    int m_majorVersion = 0;
    int m_minorVersion = 0;
    bool m_externalMemorySupported = false;
    std::string m_description;
    std::string m_vendor;
    GLContextHandle m_context;
    GLDeviceContext m_deviceContext;
    bool m_ownsContext = false;
    bool m_boundContext = false;
};

// Probes the context current on the calling thread (expected to be context).
bool IsExternalMemorySupported(const GLContextHandle* context);

}  // namespace qv::gl
