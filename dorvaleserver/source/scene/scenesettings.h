// Reading the server device's settings from the scene's objects.
#pragma once

#include <dorvaleserver/scene/core/scene.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {

// The settings the scene was given; null without a scene or settings.
inline cfg::ConfigurationState* SettingsOf(const Scene* scene) {
    return scene != nullptr ? scene->GetConfigurationState() : nullptr;
}

// A setting that holds no float reads as 0.
inline float ReadFloatSetting(cfg::ConfigurationState& state, const char* key) {
    const cfg::Variant value = state.GetValueOrDefault(key);
    return value.has_float_value() ? value.float_value() : 0.0f;
}

// A setting that holds no bool reads as false.
inline bool ReadBoolSetting(cfg::ConfigurationState& state, const char* key) {
    const cfg::Variant value = state.GetValueOrDefault(key);
    return value.has_bool_value() && value.bool_value();
}

}  // namespace qv
