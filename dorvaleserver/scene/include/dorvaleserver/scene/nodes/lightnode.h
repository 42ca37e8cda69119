// LightNode: a scene node that lights the lit shaders, and the lighting state
// shared by all lights.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <glm/vec3.hpp>

#include <dorvaleserver/scene/core/nodebase.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

// The values the lit shaders read as light_type.
enum class LightType : int32_t {
    Directional = 0,
    Point = 1,
    Spot = 2,
};

// Placed and aimed by its own transform: its position is the node's world
// position and it shines along the node's local +Z axis.
//
// Threads: the values are written by command, console and loader threads and
// read by the render thread; each is read and written whole (the colour under
// a lock of its own, the others atomically). No setter checks or clamps.
class LightNode : public NodeBase {
public:
    // A nil id is replaced by a fresh one. Directional, white, range 1,
    // intensity 1, cone angle 15 degrees.
    LightNode(Scene* scene, const std::string& name, const Uuid& id);
    ~LightNode() override;

    void SetLightType(LightType type) { m_lightType.store(type); }
    LightType GetLightType() const { return m_lightType.load(); }
    // Linear RGB.
    void SetColor(const glm::vec3& color);
    glm::vec3 GetColor() const;
    // Metres at which the attenuation reaches zero; 0 or less: none.
    void SetRange(float range) { m_range.store(range); }
    float GetRange() const { return m_range.load(); }
    void SetIntensity(float intensity) { m_intensity.store(intensity); }
    float GetIntensity() const { return m_intensity.load(); }
    // Half-angle of a spot light's cone from its axis, in degrees.
    void SetConeAngle(float degrees) { m_coneAngle.store(degrees); }
    float GetConeAngle() const { return m_coneAngle.load(); }

    // "Directional", "Point" or "Spot", case-sensitive; any other text is
    // logged and gives Directional.
    static LightType GetLightTypeFromString(const std::string& text);

    // Lighting as a whole, process-wide. The state (not owned) must outlive
    // its use here: the server sets it at initialisation and clears it at
    // shutdown. Setting it binds the global ambient colour to the setting
    // "GlobalAmbientColor" and the light-gizmo switch to "RenderLightMesh";
    // a null state binds nothing.
    static void SetConfigurationState(cfg::ConfigurationState* state);
    // From then on the setters change only the process-wide values and the
    // listeners do nothing.
    static void ClearConfigurationState();
    static glm::vec3 GetGlobalAmbientColor();
    // Stores the colour and, with a state, writes the setting.
    static void SetGlobalAmbientColor(const glm::vec3& color);
    // Whether light gizmos are drawn and picked.
    static bool IsRenderLightMesh();
    // Stores the switch and, with a state, writes the setting.
    static void SetRenderLightMesh(bool render);

private:
    static void OnGlobalAmbientColorChanged();
    static void OnRenderLightMeshChanged();

    std::atomic<LightType> m_lightType{LightType::Directional};
    mutable std::mutex m_colorMutex;
    glm::vec3 m_color{1.0f, 1.0f, 1.0f};
    std::atomic<float> m_range{1.0f};
    std::atomic<float> m_intensity{1.0f};
    std::atomic<float> m_coneAngle{15.0f};
};

}  // namespace qv
