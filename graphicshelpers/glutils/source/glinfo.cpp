// The context probe: version, vendor and external-memory support.
#include <glutils/glinfo.h>

#include <cstring>

#include <glad/gl.h>

#include <logging/logger.h>

namespace qv::gl {

namespace {

// Memory objects and their import from file descriptors, the Linux side of
// sharing with Vulkan.
constexpr const char* kMemoryObjectExtension = "GL_EXT_memory_object";
// The other extension name is a prefix of this one, so under the prefix match below an entry with
// this name sets both flags in DecideExternalMemorySupport.
constexpr const char* kMemoryObjectImportExtension = "GL_EXT_memory_object_fd";

// A text shorter than the prefix compares as unequal, so it gives false without a length check.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// The vendor test comes first and overrides the extension list. It is a case-sensitive substring
// match, so a vendor string containing "Corporation" does not trip it.
bool GLInfo::DecideExternalMemorySupport(const std::string& vendor, const std::vector<std::string>& extensions) {
    if (vendor.find("ATI") != std::string::npos) {
        return false;
    }
    bool memoryObject = false;
    bool memoryObjectImport = false;
    for (const std::string& extension : extensions) {
        memoryObject = memoryObject || StartsWith(extension, kMemoryObjectExtension);
        memoryObjectImport = memoryObjectImport || StartsWith(extension, kMemoryObjectImportExtension);
    }
    return memoryObject && memoryObjectImport;
}

// A given context is not bound here: the queries go to whatever is current, so the caller must
// have made it current on this thread. With null, an offscreen context is made and bound, and
// stays bound until Release, also when the entry-point check fails.
bool GLInfo::Init(const GLContextHandle* context) {
    if (context != nullptr) {
        m_ownsContext = false;
        m_boundContext = false;
        m_context = *context;
        m_deviceContext = GetCurrentDC();
    } else {
        GLDeviceContext deviceContext;
        GLContextHandle handle;
        // The version and profile matter only when this call creates the hidden window; later
        // calls get a context of the window's recorded version.
        if (!CreateOffscreenContext(&deviceContext, &handle, 1, 0, false, false)) {
            MakeDescription();
            return false;
        }
        m_deviceContext = deviceContext;
        m_context = handle;
        // A context shared with the hidden window is the probe's own; the
        // window's context is GLFW's.
        m_ownsContext = !IsHiddenWindowContext(handle);
        // Ownership is settled before the bind, so that Release destroys a newly shared context if
        // binding fails.
        if (!MakeCurrent(&m_deviceContext, &m_context)) {
            Release();
            MakeDescription();
            return false;
        }
        m_boundContext = true;
    }
    // For a given context only the GLX functions were loaded, through GetCurrentDC, so the OpenGL
    // pointers can still be null.
    if (glad_glGetString == nullptr) {
        LOG_ERROR("GLInfo::Init failed, the OpenGL entry points are not loaded");
        MakeDescription();
        return false;
    }

    const GLubyte* vendor = glGetString(GL_VENDOR);
    m_vendor = vendor != nullptr ? reinterpret_cast<const char*>(vendor) : "";
    // Contexts before 3.0 do not know these queries and leave the variables untouched, which gives
    // version 0.0 and, below, an empty extension list.
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    m_majorVersion = major;
    m_minorVersion = minor;

    std::vector<std::string> extensions;
    GLint extensionCount = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &extensionCount);
    // Extensions are read one by one because a core profile no longer offers them as a single
    // string.
    for (GLint i = 0; i < extensionCount; ++i) {
        const GLubyte* name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
        if (name != nullptr) {
            extensions.emplace_back(reinterpret_cast<const char*>(name));
        }
    }
    m_externalMemorySupported = DecideExternalMemorySupport(m_vendor, extensions);
    MakeDescription();
    return true;
}

// Clearing both flags makes a second call harmless. m_vendor and m_description keep their last
// values.
void GLInfo::Release() {
    if (m_boundContext) {
        // A probe thread that ends with the context bound would keep it from
        // every other thread.
        MakeCurrent(nullptr, nullptr);
        m_boundContext = false;
    }
    // The hidden window's context is not owned: it is unbound above but lives on for later
    // callers.
    if (m_ownsContext) {
        DestroyContext(&m_context);
    }
    m_ownsContext = false;
    m_majorVersion = 0;
    m_minorVersion = 0;
    m_externalMemorySupported = false;
}

// The minor number counts only when the majors are equal: 4.1 satisfies 3.3, but not 4.3.
bool GLInfo::IsVersionAtLeast(int major, int minor) const {
    if (m_majorVersion < major) {
        return false;
    }
    return !(m_majorVersion == major && m_minorVersion < minor);
}

void GLInfo::GetVersion(int* major, int* minor) const {
    if (major != nullptr) {
        *major = m_majorVersion;
    }
    if (minor != nullptr) {
        *minor = m_minorVersion;
    }
}

// The text is a snapshot of the fields, so it has to be rebuilt after they change.
void GLInfo::MakeDescription() {
    m_description = "OpenGLVersion: " + std::to_string(m_majorVersion) + "." + std::to_string(m_minorVersion) + "; " +
                    "MinimumOpenGLVersion: " + std::to_string(kMinimumGLMajorVersion) + "." +
                    std::to_string(kMinimumGLMinorVersion) + "; " +
                    "IsExternalMemorySupported: " + (m_externalMemorySupported ? "true" : "false");
}

// Init's result is not checked, because the flag is assigned only after every query has succeeded.
// It must be read before Release, which clears it.
bool IsExternalMemorySupported(const GLContextHandle* context) {
    GLInfo info;
    info.Init(context);
    bool supported = info.IsExternalMemorySupported();
    info.Release();
    return supported;
}

}  // namespace qv::gl
