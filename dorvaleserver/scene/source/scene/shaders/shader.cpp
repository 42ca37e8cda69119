// Shader: compiling and linking, the uniform cache, the uniform setters and
// the light upload.
#include <dorvalescene/shaders/shader.h>

#include <algorithm>
#include <atomic>

#include <glad/gl.h>
#include <glm/gtc/type_ptr.hpp>

#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <glutils/glshaderutil.h>
#include <logging/logger.h>

#include "namedlog.h"

namespace qv {

namespace {

// Starting at 1 leaves id 0 unused, and fetch_add gives distinct ids even when shaders are
// constructed on several threads at once.
std::atomic<uint64_t> g_nextShaderId{1};

// The members of struct Light, in slot order.
enum LightField { kSlotLightPos, kSlotLightDir, kSlotLightColor, kSlotLightType, kSlotLightRange, kSlotLightIntensity, kSlotLightConeAngle };

// Indexed by LightField: Compile resolves slot n from name n and SetLights writes through the
// enum, so both lists must keep the same order. Index 3, for example, is both kSlotLightType and
// "light_type"; moving one alone would send values to the wrong uniform.
constexpr const char* kLightFieldNames[] = {"light_pos",   "light_dir",       "light_color",     "light_type",
                                            "light_range", "light_intensity", "light_cone_angle"};

}  // namespace

Shader::Shader(const std::string& name) : m_id(g_nextShaderId.fetch_add(1)), m_name(name) {
    // A small table: most shaders have fewer than ten uniforms.
    m_uniformCache.max_load_factor(1.0f);
    m_uniformCache.rehash(8);
    ResetLocations();
}

// Deletes the program if one is still held, so the GL context must be current when the last
// reference goes, unless ClearGfx has run before.
Shader::~Shader() {
    ClearGfx();
}

// Forgets what was learnt from one linked program, since locations mean nothing in another. Slots
// go to -1, a location that glUniform calls silently ignore. Emptying the invalid list also lets
// an unknown name be logged again for the next program.
void Shader::ResetLocations() {
    for (LightSlot& slot : m_lightUniforms) {
        slot.fill(-1);
    }
    m_uniformCache.clear();
    m_invalidUniforms.clear();
}

// Replaces the program. The old one is dropped first, so after a failure the shader holds program
// 0 and not its previous program; Use and the setters then return false.
bool Shader::Compile(ShaderManager& manager, const std::string& vertexSource, const std::string& fragmentSource,
                     const std::string& geometrySource) {
    ClearGfx();
    const std::vector<GLuint>& commonShaders = manager.GetCommonShaders();
    m_program = GLCompileProgram(vertexSource.c_str(), fragmentSource.c_str(),
                                 geometrySource.empty() ? nullptr : geometrySource.c_str(), commonShaders);
    if (m_program == 0) {
        LOG_ERROR("Failed to compile Shader %s", m_name.c_str());
        return false;
    }
    // Resolved once, so that the per-draw light upload builds no strings.
    for (int i = 0; i < kMaxLights; ++i) {
        // For i = 2 the prefix is "lights[2].", so field 0 asks for "lights[2].light_pos".
        const std::string prefix = "lights[" + std::to_string(i) + "].";
        for (int field = 0; field < static_cast<int>(m_lightUniforms[i].size()); ++field) {
            // A name the program does not use gives -1, which is stored without logging. A shader
            // that ignores some light fields is therefore no error, and SetLights can write all
            // slots unconditionally.
            m_lightUniforms[i][field] = glGetUniformLocation(m_program, (prefix + kLightFieldNames[field]).c_str());
        }
    }
    return true;
}

// Looks in the cache first and asks GL only on a miss. Only locations that were found are cached;
// an unknown name is asked for again on each call.
int32_t Shader::GetUniformID(const std::string& uniformName) {
    auto cached = m_uniformCache.find(uniformName);
    if (cached != m_uniformCache.end()) {
        return cached->second;
    }
    // Without a program there is nothing to ask; GL would only raise an error.
    const GLint location = m_program != 0 ? glGetUniformLocation(m_program, uniformName.c_str()) : -1;
    if (location != -1) {
        m_uniformCache.emplace(uniformName, location);
        return location;
    }
    // The list only keeps the log quiet: each unknown name is reported once until ResetLocations
    // empties it.
    if (std::find(m_invalidUniforms.begin(), m_invalidUniforms.end(), uniformName) == m_invalidUniforms.end()) {
        LOG_ERROR("Uniform %s is invalid for shader %s", uniformName.c_str(), m_name.c_str());
        m_invalidUniforms.push_back(uniformName);
    }
    return -1;
}

// The setters do not bind anything themselves and glUniform writes to the current program, so a
// successful Use has to come before them.
bool Shader::Use() {
    if (m_program == 0) {
        return false;
    }
    glUseProgram(m_program);
    return true;
}

// Can be called repeatedly, as a zero program is skipped. The reset stays outside the condition
// because GetUniformID can record invalid names even without a program, and those must not silence
// the log after a later Compile.
void Shader::ClearGfx() {
    if (m_program != 0) {
        glDeleteProgram(m_program);
        m_program = 0;
    }
    // Stale locations would write into whatever program is current next.
    ResetLocations();
}

// Packs the lights that still exist into consecutive slots and then writes how many there are. Of
// three lights whose second has expired, the first and third fill slots 0 and 1 and light_count
// becomes 2. Slots past the count keep their old values, so the GLSL side has to stop at the
// count. The result is that of the count write alone. The program must already be in use.
bool Shader::SetLights(const std::vector<std::weak_ptr<LightNode>>& lights) {
    int32_t count = 0;
    // Without a program the count write below reports it; the slots would
    // write into whatever program is current.
    if (m_program != 0) {
        for (const std::weak_ptr<LightNode>& weakLight : lights) {
            // Tests the slots filled and not the position in the list, so expired entries do not
            // use up the limit.
            if (count >= kMaxLights) {
                break;
            }
            // The shared pointer keeps the light alive until all its values have been read.
            std::shared_ptr<LightNode> light = weakLight.lock();
            if (!light) {
                continue;
            }
            const LightSlot& slot = m_lightUniforms[count];
            const glm::vec3 position = light->GetWorldPosition();
            const glm::vec3 color = light->GetColor();
            // A light shines along its local +Z axis.
            const glm::vec3 direction = light->GetWorldRotation() * glm::vec3(0.0f, 0.0f, 1.0f);
            glUniform3fv(slot[kSlotLightPos], 1, glm::value_ptr(position));
            glUniform3fv(slot[kSlotLightColor], 1, glm::value_ptr(color));
            glUniform3fv(slot[kSlotLightDir], 1, glm::value_ptr(direction));
            glUniform1i(slot[kSlotLightType], static_cast<GLint>(light->GetLightType()));
            glUniform1f(slot[kSlotLightRange], light->GetRange());
            glUniform1f(slot[kSlotLightIntensity], light->GetIntensity());
            glUniform1f(slot[kSlotLightConeAngle], light->GetConeAngle());
            ++count;
        }
    }
    return SetUniformInt("light_count", count);
}

// The common gate of the setters: -1 tells them to return false without touching GL. The caller
// passes its own name so that the log line points at the setter that was used.
int32_t Shader::LocationForWrite(const char* function, const std::string& name) {
    if (m_program == 0) {
        sceneshaders::LogNamed(function, kLogError,
                               "Attempting to set uniform on an invalid shader program " + m_name);
        return -1;
    }
    const int32_t location = GetUniformID(name);
    if (location == -1) {
        // Runs on each failed write, in addition to the once-only message in GetUniformID.
        sceneshaders::LogNamed(function, kLogError, "Attempting to set an invalid uniform " + name);
    }
    return location;
}

bool Shader::SetUniformFloat(const std::string& name, float value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformFloat", name);
    // Only -1 means failure; 0 is a valid uniform location.
    if (location == -1) {
        return false;
    }
    glUniform1f(location, value);
    return true;
}

bool Shader::SetUniformInt(const std::string& name, int32_t value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformInt", name);
    if (location == -1) {
        return false;
    }
    glUniform1i(location, value);
    return true;
}

bool Shader::SetUniformMat2f(const std::string& name, const glm::mat2& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformMat2f", name);
    if (location == -1) {
        return false;
    }
    // GL_FALSE because glm already stores matrices column by column, as GL expects; the same holds
    // for the other matrix setters.
    glUniformMatrix2fv(location, 1, GL_FALSE, glm::value_ptr(value));
    return true;
}

bool Shader::SetUniformMat3f(const std::string& name, const glm::mat3& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformMat3f", name);
    if (location == -1) {
        return false;
    }
    glUniformMatrix3fv(location, 1, GL_FALSE, glm::value_ptr(value));
    return true;
}

bool Shader::SetUniformMat4f(const std::string& name, const glm::mat4& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformMat4f", name);
    if (location == -1) {
        return false;
    }
    glUniformMatrix4fv(location, 1, GL_FALSE, glm::value_ptr(value));
    return true;
}

// Finds the location before activating the texture, so an unknown uniform leaves the texture units
// as they were. On any failure the sampler keeps its earlier unit.
bool Shader::SetUniformTexture(const std::string& name, const std::shared_ptr<Texture>& texture, uint32_t unit) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformTexture", name);
    if (location == -1) {
        return false;
    }
    if (!texture) {
        LOG_ERROR("Attempting to set an empty texture on uniform %s", name.c_str());
        return false;
    }
    // The texture reports its own failure.
    if (!texture->Activate(unit)) {
        return false;
    }
    // A sampler uniform takes the number of the texture unit, not the texture's GL name, and has
    // to be set with the integer call.
    glUniform1i(location, static_cast<GLint>(unit));
    return true;
}

bool Shader::SetUniformVec2f(const std::string& name, const glm::vec2& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformVec2f", name);
    if (location == -1) {
        return false;
    }
    glUniform2fv(location, 1, glm::value_ptr(value));
    return true;
}

bool Shader::SetUniformVec3f(const std::string& name, const glm::vec3& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformVec3f", name);
    if (location == -1) {
        return false;
    }
    glUniform3fv(location, 1, glm::value_ptr(value));
    return true;
}

bool Shader::SetUniformVec4f(const std::string& name, const glm::vec4& value) {
    const int32_t location = LocationForWrite("qv::Shader::SetUniformVec4f", name);
    if (location == -1) {
        return false;
    }
    glUniform4fv(location, 1, glm::value_ptr(value));
    return true;
}

}  // namespace qv
