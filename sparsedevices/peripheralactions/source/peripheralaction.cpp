// The action base, the input conversions, the context's touch flags and the
// axis names.
#include <map>
#include <string>

#include <peripheralactions/peripheralaction.h>
#include <peripheralactions/peripheralactioncontext.h>
#include <peripheralactions/peripheralactionfactory.h>
#include <virtualdevicedatatypes/configurationstate.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "actionsupport.h"

namespace qv::sd {

void PeripheralAction::OnButton(PeripheralActionContext&, const PeripheralButtonInput&) {}

void PeripheralAction::OnAxis(PeripheralActionContext&, const PeripheralAxisInput&) {}

PeripheralAxisInput PeripheralButtonInput::ToMoveAxisInput() const {
    return PeripheralAxisInput{.value = moveSpeed, .scale = 1.0f, .rate = rate, .deadZone = 0.2f, .index = index};
}

PeripheralAxisInput PeripheralButtonInput::ToRotateAxisInput(float sign) const {
    return PeripheralAxisInput{
        .value = rotateSpeed, .scale = 1.0f, .rate = sign * rate, .deadZone = 0.2f, .index = index};
}

bool PeripheralActionContext::GetTouchPressureHeld(int controller, int touch) const {
    return InRange(controller, touch) && m_touchPressureHeld[controller][touch];
}

void PeripheralActionContext::SetTouchPressureHeld(int controller, int touch, bool held) {
    if (InRange(controller, touch)) {
        m_touchPressureHeld[controller][touch] = held;
    }
}

glm::vec3 AxisVectorFromName(const std::string& name) {
    static const std::map<std::string, glm::vec3> kAxes = {
        {"x", {1.0f, 0.0f, 0.0f}},
        {"y", {0.0f, 1.0f, 0.0f}},
        {"z", {0.0f, 0.0f, 1.0f}},
    };
    const auto found = kAxes.find(name);
    return found == kAxes.end() ? glm::vec3(0.0f) : found->second;
}

float ReadSettingFloat(const PeripheralActionContext& context, const std::string& name, float defaultValue) {
    cfg::ConfigurationState* configuration = context.GetMovementSettings().GetConfigurationState();
    if (configuration == nullptr) {
        return defaultValue;
    }
    // A copy under the state's lock: the actions run on a thread of their
    // own, and a missing setting is not created by reading it.
    return cfg::GetVariantFloat(name, configuration->GetValueOrDefault(name), defaultValue);
}

}  // namespace qv::sd
