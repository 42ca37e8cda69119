// Reading the server device's settings from the scene's objects.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <protoutils/protoutils.h>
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

// The setting as a vector of three; false when it holds none (the
// conversion logs that and leaves out as it was).
inline bool ReadVec3Setting(cfg::ConfigurationState& state, const std::string& key, glm::vec3& out) {
    glm::vec3 value(std::numeric_limits<float>::quiet_NaN());
    ProtoUtils::ConvertTo(state.GetValueOrDefault(key), &value);
    if (std::isnan(value.x)) {
        return false;
    }
    out = value;
    return true;
}

// Binds node's local placement to the settings prefix + "Position", prefix +
// "Rotation" (Euler degrees) and prefix + "Scale", in that order: each
// listener applies its value at once and on every change, and does nothing
// once the node is gone. The state must outlive its listeners.
inline void BindPlacementSettings(cfg::ConfigurationState& state, const std::weak_ptr<NodeBase>& node,
                                  const std::string& prefix) {
    cfg::ConfigurationState* settings = &state;
    const std::string positionKey = prefix + "Position";
    state.AddSettingListener(positionKey, [node, settings, positionKey] {
        glm::vec3 position;
        if (auto target = node.lock(); target && ReadVec3Setting(*settings, positionKey, position)) {
            target->SetLocalPosition(position);
        }
    });
    const std::string rotationKey = prefix + "Rotation";
    state.AddSettingListener(rotationKey, [node, settings, rotationKey] {
        glm::vec3 degrees;
        if (auto target = node.lock(); target && ReadVec3Setting(*settings, rotationKey, degrees)) {
            target->SetLocalRotation(glm::quat(glm::radians(degrees)));
        }
    });
    const std::string scaleKey = prefix + "Scale";
    state.AddSettingListener(scaleKey, [node, settings, scaleKey] {
        glm::vec3 scale;
        if (auto target = node.lock(); target && ReadVec3Setting(*settings, scaleKey, scale)) {
            target->SetLocalScale(scale);
        }
    });
}

}  // namespace qv
