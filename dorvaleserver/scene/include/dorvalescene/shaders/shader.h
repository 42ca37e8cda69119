// Shader: one linked GL program of the scene, its uniform cache and the typed
// uniform writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat2x2.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

class LightNode;
class ShaderManager;
class Texture;
struct MeshRenderParams;

// The abstract base of the scene shaders. Every program is linked with the
// common fragment shader of the shader manager that compiles it, which
// defines the lighting functions.
//
// Threads: made, compiled, used and released only on the thread that owns
// the GL context; nothing here is locked. Held by std::shared_ptr: the shader
// manager keeps one reference, mesh nodes and gizmos further ones.
//
// Life: constructed (program 0) -> Init (compiled) -> any number of
// Use/SetUniforms -> ClearGfx (program 0 again) -> destroyed. A shader whose
// compile failed stays a valid object whose Use and setters refuse.
class Shader {
public:
    // The number of light slots, MAX_LIGHTS of the lit shaders.
    static constexpr int kMaxLights = 10;

    // Takes the next id of a process-wide counter that starts at 1; ids are
    // never reused within a run.
    explicit Shader(const std::string& name);
    // Deletes the program when there is one (GL thread then).
    virtual ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // Compiles the shader's own sources, linked with manager's common
    // shaders; true on success. Needs a current GL context (manager's).
    virtual bool Init(ShaderManager& manager) = 0;
    // Uploads every uniform one draw of a mesh entry needs, with the material
    // of the given slot. The shader must be current.
    virtual bool SetUniforms(const MeshRenderParams& params, int32_t materialIndex) = 0;

    // Builds and links the program with manager's common shaders (compiled
    // there first when needed); an empty geometrySource means no geometry
    // stage. A program made before is deleted first. Resolves the light-slot
    // locations on success.
    bool Compile(ShaderManager& manager, const std::string& vertexSource, const std::string& fragmentSource,
                 const std::string& geometrySource);
    // The uniform's location, or -1; an invalid name is reported once per
    // shader and asked of GL again on every call.
    int32_t GetUniformID(const std::string& uniformName);
    // Makes the program current; false (and no GL call) without a program.
    bool Use();
    // Deletes the program; the cached locations go with it.
    void ClearGfx();

    // Uploads the live lights of the list, in order, into the ten slots and
    // their number into "light_count"; expired entries take no slot, lights
    // past the tenth are passed over. The result is that of the count write.
    bool SetLights(const std::vector<std::weak_ptr<LightNode>>& lights);

    uint64_t GetID() const { return m_id; }
    const std::string& GetName() const { return m_name; }
    uint32_t GetProgram() const { return m_program; }

    // Each returns true when the value was written; false, logged, when the
    // program or the uniform is missing. Matrices are column-major and go
    // untransposed.
    bool SetUniformFloat(const std::string& name, float value);
    bool SetUniformInt(const std::string& name, int32_t value);
    bool SetUniformMat2f(const std::string& name, const glm::mat2& value);
    bool SetUniformMat3f(const std::string& name, const glm::mat3& value);
    bool SetUniformMat4f(const std::string& name, const glm::mat4& value);
    // Binds the texture to unit (uploading it first when needed) and points
    // the sampler at that unit; an empty texture or a failed bind writes
    // nothing.
    bool SetUniformTexture(const std::string& name, const std::shared_ptr<Texture>& texture, uint32_t unit);
    bool SetUniformVec2f(const std::string& name, const glm::vec2& value);
    bool SetUniformVec3f(const std::string& name, const glm::vec3& value);
    bool SetUniformVec4f(const std::string& name, const glm::vec4& value);

private:
    // Locations of one light's members, in the order of LightField.
    using LightSlot = std::array<int32_t, 7>;

    // The checks every setter makes; the location, or -1 after logging under
    // function.
    int32_t LocationForWrite(const char* function, const std::string& name);
    void ResetLocations();

    uint64_t m_id;
    std::string m_name;
    uint32_t m_program = 0;
    std::unordered_map<std::string, int32_t> m_uniformCache;  // valid locations only
    std::vector<std::string> m_invalidUniforms;               // already reported
    std::array<LightSlot, kMaxLights> m_lightUniforms;
};

}  // namespace qv
