// PivotPointSettings: the pivot-point settings of one scene, read by its
// cameras and pivot points.
#pragma once

#include <memory>
#include <string>

namespace qv {

namespace cfg {
class ConfigurationState;
}

// The four values start at 0 and an empty texture name; a setting without a
// value of its type reads as 0 or an empty text.
//
// Threads: any thread; the values are atomics (the texture name is guarded).
// Listeners left on a state after ClearSettings, or after the settings are
// gone, do nothing.
class PivotPointSettings {
public:
    PivotPointSettings();
    ~PivotPointSettings();
    PivotPointSettings(const PivotPointSettings&) = delete;
    PivotPointSettings& operator=(const PivotPointSettings&) = delete;

    // Keeps state (not owned, must outlive its binding) and registers the
    // listeners of "InitialPivotPointOffset", "MinPivotPointOffset",
    // "PivotPointTexture" and "PivotPointSize", each of which runs once at
    // once. Null registers nothing.
    void InitSettings(cfg::ConfigurationState* state);
    // Forgets the configuration state; the values stay.
    void ClearSettings();
    cfg::ConfigurationState* GetConfigurationState() const;

    float GetInitialPivotPointOffset() const;
    float GetMinPivotPointOffset() const;
    float GetPivotPointSize() const;
    std::string GetPivotPointTexture() const;
    // Store the value and, with a configuration state, write the setting.
    void SetInitialPivotPointOffset(float offset);
    void SetMinPivotPointOffset(float offset);
    void SetPivotPointSize(float size);
    void SetPivotPointTexture(const std::string& path);

private:
    struct Values;
    const std::shared_ptr<Values> m_values;  // shared with the listeners
};

}  // namespace qv
