// LightNode: a scene node that lights the lit shaders.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <glm/vec3.hpp>

#include <dorvalescene/core/nodebase.h>

namespace qv {

// The values the lit shaders read as light_type.
enum class LightType : int32_t {
    Directional = 0,
    Point = 1,
    Spot = 2,
};

// Placed and aimed by its own transform: its position is the node's world
// position and it shines along the node's local +Z axis. The lighting of the
// scene as a whole (ambient colour, light gizmos) is the scene's
// LightingSettings.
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

private:
    std::atomic<LightType> m_lightType{LightType::Directional};
    mutable std::mutex m_colorMutex;
    glm::vec3 m_color{1.0f, 1.0f, 1.0f};
    std::atomic<float> m_range{1.0f};
    std::atomic<float> m_intensity{1.0f};
    std::atomic<float> m_coneAngle{15.0f};
};

}  // namespace qv
