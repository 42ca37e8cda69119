// CoPlanarSettings: the fourteen plane-finding settings of one scene.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace cfg {
class ConfigurationState;
}

// The thresholds plane finding uses, mirrored from the server device's
// configuration state by listeners while bound. Each scene owns one
// (SceneSensing::GetCoPlanarSettings); a feature reads those of its scene. A
// setting that is missing or not a number takes its default (logged); a
// value outside its sane range is clamped to it; a sample step or rotation
// step that is not positive is refused (logged) and the previous value kept.
// Until bound every setting holds its default.
//
// Threads: every value is an atomic; any thread gets and sets. Listeners
// left on a state after UnregisterSettings or after this object is gone do
// nothing.
class CoPlanarSettings {
public:
    CoPlanarSettings();
    ~CoPlanarSettings();
    CoPlanarSettings(const CoPlanarSettings&) = delete;
    CoPlanarSettings& operator=(const CoPlanarSettings&) = delete;

    // Defaults, never bound: for a feature or hull made without a scene.
    static const CoPlanarSettings& Defaults();

    // Binds state (not owned; null unbinds) and adds one listener per
    // setting, each run once at once. A state outlives its listeners.
    void RegisterSettings(cfg::ConfigurationState* state);
    void UnregisterSettings();
    cfg::ConfigurationState* GetConfigurationState() const;

    // The setters store the value and write it back to the bound state.
    int32_t GetMaxPlanarFeatures() const;
    void SetMaxPlanarFeatures(int32_t value);
    float GetDistanceThreshold() const;
    void SetDistanceThreshold(float value);
    float GetNormalThreshold() const;  // degrees
    void SetNormalThreshold(float value);
    float GetHalfThicknessThreshold() const;
    void SetHalfThicknessThreshold(float value);
    float GetVerticalThreshold() const;  // degrees
    void SetVerticalThreshold(float value);
    float GetHorizontalThreshold() const;  // degrees
    void SetHorizontalThreshold(float value);
    float GetMinOuterPlaneArea() const;
    void SetMinOuterPlaneArea(float value);
    float GetMinHoleSize() const;
    void SetMinHoleSize(float value);
    float GetMinInnerPlaneArea() const;
    void SetMinInnerPlaneArea(float value);
    float GetMinInnerPlaneSize() const;
    void SetMinInnerPlaneSize(float value);
    float GetMinFragmentArea() const;
    void SetMinFragmentArea(float value);
    int32_t GetUpdateIntervalMs() const;
    void SetUpdateIntervalMs(int32_t value);
    float GetSampleStepSize() const;
    void SetSampleStepSize(float value);
    float GetSampleRotationStepSize() const;  // degrees
    void SetSampleRotationStepSize(float value);
    // The cosines derived from the three angles: |cos(normal)|,
    // |cos(90 - vertical)|, |cos(horizontal)|.
    float GetNormalCosine() const;
    float GetVerticalCosine() const;
    float GetHorizontalCosine() const;
    // How many rotations the outer-plane search samples: the integer part of
    // 90 / the rotation step, the step taken between 1 and 90 degrees.
    int GetOuterPlaneSampleCount() const;
    // Puts every setting back to its default; the binding stays.
    void ResetSettingsToDefaults();

private:
    struct Values;
    // Shared with the listeners, which hold it weakly.
    std::shared_ptr<Values> m_values;
};

}  // namespace qv
