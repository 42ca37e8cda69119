// LightingSettings: the lighting of one scene as a whole, read by its render
// pass, its light gizmos and the picking of its lights.
#pragma once

#include <memory>

#include <glm/vec3.hpp>

namespace qv {

namespace cfg {
class ConfigurationState;
}

// The global ambient colour (linear RGB, black at first) that the lit shaders
// add to every light, and the switch that draws and picks the light gizmos
// (off at first).
//
// Threads: any thread; the colour is guarded, the switch atomic. Listeners
// left on a state after ClearSettings, or after the settings are gone, do
// nothing.
class LightingSettings {
public:
    LightingSettings();
    ~LightingSettings();
    LightingSettings(const LightingSettings&) = delete;
    LightingSettings& operator=(const LightingSettings&) = delete;

    // Keeps state (not owned, must outlive its binding) and binds the colour
    // to the setting "GlobalAmbientColor" and the switch to
    // "RenderLightMesh"; each listener runs once at once, then on every
    // change. A colour setting that is no vector of three is logged and
    // changes nothing; a switch setting that holds no bool reads as off. Null
    // binds nothing.
    void InitSettings(cfg::ConfigurationState* state);
    // Forgets the configuration state; the values stay, and from then on the
    // setters change only them.
    void ClearSettings();
    cfg::ConfigurationState* GetConfigurationState() const;

    glm::vec3 GetGlobalAmbientColor() const;
    // Stores the colour and, with a configuration state, writes the setting.
    void SetGlobalAmbientColor(const glm::vec3& color);
    bool IsRenderLightMesh() const;
    // Stores the switch and, with a configuration state, writes the setting.
    void SetRenderLightMesh(bool render);

private:
    struct Values;
    const std::shared_ptr<Values> m_values;  // shared with the listeners
};

}  // namespace qv
