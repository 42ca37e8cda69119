// CoPlanarFeature: the fourteen plane-finding settings.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <glm/trigonometric.hpp>

#include <dorvaleserver/physics/plane/coplanarfeature.h>
#include <logging/logger.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/scene/core/boundsettings.h>

namespace qv {

namespace {

// One setting: its default and the range a value is clamped to. A missing
// value takes the default; with refuseNonPositive a value of 0 or less is
// refused and the current one kept (the searches step by it).
struct NumberSetting {
    const char* key;
    float defaultValue;
    float min;
    float max;
    bool integer;
    bool refuseNonPositive;
    std::atomic<float> value;
};

constexpr float kNoLimit = 3.0e38f;

enum Index {
    kMaxPlanarFeatures,
    kDistanceThreshold,
    kNormalThreshold,
    kHalfThicknessThreshold,
    kVerticalThreshold,
    kHorizontalThreshold,
    kMinOuterPlaneArea,
    kMinHoleSize,
    kMinInnerPlaneArea,
    kMinInnerPlaneSize,
    kMinFragmentArea,
    kUpdateIntervalMs,
    kSampleStepSize,
    kSampleRotationStepSize,
    kSettingCount
};

// In registration order. The angles keep away from 0, where the tests would
// demand exact alignment and refuse coplanar faces over rounding.
NumberSetting g_settings[kSettingCount] = {
    {"CoPlanarMaxPlanarFeatures", 64, 0, 100000, true, false, {64}},
    {"CoPlanarDistanceThreshold", 0.1f, 0, 100, false, false, {0.1f}},
    {"CoPlanarNormalThreshold", 5, 0.01f, 45, false, false, {5}},
    {"CoPlanarHalfThicknessThreshold", 0.02f, 1e-5f, 1, false, false, {0.02f}},
    {"CoPlanarVerticalThreshold", 5, 0.01f, 45, false, false, {5}},
    {"CoPlanarHorizontalThreshold", 5, 0.01f, 45, false, false, {5}},
    {"CoPlanarMinOuterPlaneArea", 0.05f, 0, kNoLimit, false, false, {0.05f}},
    {"CoPlanarMinHoleSize", 0.1f, 0, kNoLimit, false, false, {0.1f}},
    {"CoPlanarMinInnerPlaneArea", 0.05f, 0, kNoLimit, false, false, {0.05f}},
    {"CoPlanarMinInnerPlaneSize", 0.1f, 0, kNoLimit, false, false, {0.1f}},
    {"CoPlanarMinFragmentArea", 0.01f, 0, kNoLimit, false, false, {0.01f}},
    {"CoPlanarUpdateIntervalMs", 500, 0, 3600000, true, false, {500}},
    {"CoPlanarSampleStepSize", 0.05f, 0.001f, 10, false, true, {0.05f}},
    {"CoPlanarSampleRotationStepSize", 1, 1, 90, false, true, {1}},
};

BoundState g_state{nullptr};

// Stores raw as setting's value, as the rules above say.
void Adopt(NumberSetting& setting, float raw, bool present) {
    if (!present || !std::isfinite(raw)) {
        LOG_WARNING("Setting %s is missing or not a number, using %g", setting.key,
                    static_cast<double>(setting.defaultValue));
        setting.value.store(setting.defaultValue);
        return;
    }
    if (setting.refuseNonPositive && raw <= 0.0f) {
        LOG_ERROR("Setting %s refused %g: it must be positive; keeping %g", setting.key, static_cast<double>(raw),
                  static_cast<double>(setting.value.load()));
        return;
    }
    const float clamped = std::clamp(raw, setting.min, setting.max);
    if (clamped != raw) {
        LOG_WARNING("Setting %s: %g is outside [%g, %g], using %g", setting.key, static_cast<double>(raw),
                    static_cast<double>(setting.min), static_cast<double>(setting.max),
                    static_cast<double>(clamped));
    }
    setting.value.store(clamped);
}

void Listen(cfg::ConfigurationState* state, NumberSetting& setting) {
    ListenWhileBound(g_state, state, setting.key, [&setting](const cfg::Variant& value) {
        if (setting.integer) {
            Adopt(setting, static_cast<float>(value.int_value()), value.has_int_value());
        } else {
            Adopt(setting, value.float_value(), value.has_float_value());
        }
    });
}

void Set(NumberSetting& setting, float value) {
    Adopt(setting, value, true);
    WriteBack(g_state, [&](cfg::ConfigurationState& state) {
        if (setting.integer) {
            state.SetInt(setting.key, static_cast<int32_t>(value));
        } else {
            state.SetFloat(setting.key, value);
        }
    });
}

float Get(Index index) {
    return g_settings[index].value.load();
}

}  // namespace

void CoPlanarFeature::RegisterSettings(cfg::ConfigurationState* state) {
    g_state.store(state);
    if (state == nullptr) {
        return;
    }
    for (NumberSetting& setting : g_settings) {
        if (g_state.load() != state) {
            return;
        }
        Listen(state, setting);
    }
}

void CoPlanarFeature::UnregisterSettings() {
    g_state.store(nullptr);
}

cfg::ConfigurationState* CoPlanarFeature::GetConfigurationState() {
    return g_state.load();
}

void CoPlanarFeature::ResetSettingsToDefaults() {
    for (NumberSetting& setting : g_settings) {
        setting.value.store(setting.defaultValue);
    }
}

int32_t CoPlanarFeature::GetMaxPlanarFeatures() { return static_cast<int32_t>(Get(kMaxPlanarFeatures)); }
void CoPlanarFeature::SetMaxPlanarFeatures(int32_t value) { Set(g_settings[kMaxPlanarFeatures], static_cast<float>(value)); }
float CoPlanarFeature::GetDistanceThreshold() { return Get(kDistanceThreshold); }
void CoPlanarFeature::SetDistanceThreshold(float value) { Set(g_settings[kDistanceThreshold], value); }
float CoPlanarFeature::GetNormalThreshold() { return Get(kNormalThreshold); }
void CoPlanarFeature::SetNormalThreshold(float value) { Set(g_settings[kNormalThreshold], value); }
float CoPlanarFeature::GetHalfThicknessThreshold() { return Get(kHalfThicknessThreshold); }
void CoPlanarFeature::SetHalfThicknessThreshold(float value) { Set(g_settings[kHalfThicknessThreshold], value); }
float CoPlanarFeature::GetVerticalThreshold() { return Get(kVerticalThreshold); }
void CoPlanarFeature::SetVerticalThreshold(float value) { Set(g_settings[kVerticalThreshold], value); }
float CoPlanarFeature::GetHorizontalThreshold() { return Get(kHorizontalThreshold); }
void CoPlanarFeature::SetHorizontalThreshold(float value) { Set(g_settings[kHorizontalThreshold], value); }
float CoPlanarFeature::GetMinOuterPlaneArea() { return Get(kMinOuterPlaneArea); }
void CoPlanarFeature::SetMinOuterPlaneArea(float value) { Set(g_settings[kMinOuterPlaneArea], value); }
float CoPlanarFeature::GetMinHoleSize() { return Get(kMinHoleSize); }
void CoPlanarFeature::SetMinHoleSize(float value) { Set(g_settings[kMinHoleSize], value); }
float CoPlanarFeature::GetMinInnerPlaneArea() { return Get(kMinInnerPlaneArea); }
void CoPlanarFeature::SetMinInnerPlaneArea(float value) { Set(g_settings[kMinInnerPlaneArea], value); }
float CoPlanarFeature::GetMinInnerPlaneSize() { return Get(kMinInnerPlaneSize); }
void CoPlanarFeature::SetMinInnerPlaneSize(float value) { Set(g_settings[kMinInnerPlaneSize], value); }
float CoPlanarFeature::GetMinFragmentArea() { return Get(kMinFragmentArea); }
void CoPlanarFeature::SetMinFragmentArea(float value) { Set(g_settings[kMinFragmentArea], value); }
int32_t CoPlanarFeature::GetUpdateIntervalMs() { return static_cast<int32_t>(Get(kUpdateIntervalMs)); }
void CoPlanarFeature::SetUpdateIntervalMs(int32_t value) { Set(g_settings[kUpdateIntervalMs], static_cast<float>(value)); }
float CoPlanarFeature::GetSampleStepSize() { return Get(kSampleStepSize); }
void CoPlanarFeature::SetSampleStepSize(float value) { Set(g_settings[kSampleStepSize], value); }
float CoPlanarFeature::GetSampleRotationStepSize() { return Get(kSampleRotationStepSize); }
void CoPlanarFeature::SetSampleRotationStepSize(float value) { Set(g_settings[kSampleRotationStepSize], value); }

float CoPlanarFeature::GetNormalCosine() {
    return std::abs(std::cos(glm::radians(GetNormalThreshold())));
}

float CoPlanarFeature::GetVerticalCosine() {
    return std::abs(std::cos(glm::radians(90.0f - GetVerticalThreshold())));
}

float CoPlanarFeature::GetHorizontalCosine() {
    return std::abs(std::cos(glm::radians(GetHorizontalThreshold())));
}

}  // namespace qv
