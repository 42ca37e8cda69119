// The bounds check of qv.sd.SetDeviceConfiguration.
#include <sparsedevice/configurationlimits.h>

#include <unordered_set>

#include "sparsedevicerequests.pb.h"

#include <virtualdevicedatatypes/configurationstate.h>

namespace qv::sd {

namespace {

// The bounds of one device's settings in a request to write manifests.
template <typename Settings>
std::string CheckSettings(const Settings& settings) {
    using Limits = ConfigurationLimits;
    // The count is checked before the loop, so the sizes of at most kMaxSettingsPerRequest values
    // are worked out per device.
    if (static_cast<size_t>(settings.size()) > Limits::kMaxSettingsPerRequest) {
        return "Cannot write the configuration: a device has " + std::to_string(settings.size()) +
               " settings, more than " + std::to_string(Limits::kMaxSettingsPerRequest);
    }
    for (const cfg::ConfigurationSetting& setting : settings) {
        // This is the serialized size of the value alone, without the setting's name. A value of
        // exactly kMaxValueBytes passes.
        const size_t valueBytes = setting.value().ByteSizeLong();
        if (valueBytes > Limits::kMaxValueBytes) {
            return "Cannot write property '" + setting.name() + "': its value has " + std::to_string(valueBytes) +
                   " bytes, more than " + std::to_string(Limits::kMaxValueBytes);
        }
    }
    // In all the checks of this file an empty text means accepted, and a text that is not empty is
    // the refusal to show.
    return {};
}

// Bounds the request as a whole, which the limits on single values do not: many values, each
// within its own limit, can still add up to too much.
std::string CheckRequestBytes(const google::protobuf::MessageLite& request) {
    const size_t requestBytes = request.ByteSizeLong();
    if (requestBytes > ConfigurationLimits::kMaxRequestBytes) {
        return "Cannot write the configuration: the request has " + std::to_string(requestBytes) +
               " bytes, more than " + std::to_string(ConfigurationLimits::kMaxRequestBytes);
    }
    return {};
}

}  // namespace

// The verb is put into the sentence as it stands, so "remove" and "speed" give "Cannot remove
// property 'speed': ...". Both the reset and the set checks use it, which keeps their wording the
// same.
std::string HeldSettingRefusal(const char* verb, const std::string& name) {
    return std::string("Cannot ") + verb + " property '" + name +
           "': it is a bound the device's manifest sets for every client, not one a client changes";
}

// Held names matter only when the request removes settings; without remove_settings it passes
// whatever names it lists. The first held name refuses the whole request, including the names
// before it.
std::string CheckResetRequest(const ResetDeviceConfiguration& request, const cfg::ConfigurationState& state) {
    if (!request.remove_settings()) {
        return {};
    }
    for (const std::string& name : request.setting_names()) {
        if (state.IsHeld(name)) {
            return HeldSettingRefusal("remove", name);
        }
    }
    return {};
}

std::string CheckSerializeRequest(const SerializeDeviceConfiguration& request) {
    std::string refusal = CheckRequestBytes(request);
    // The size of the whole request is tested first, and the settings are looked at only when it
    // passes.
    return refusal.empty() ? CheckSettings(request.settings()) : refusal;
}

// The limits run from the outside in: bytes of the request, number of devices, then each device's
// settings. The settings limit holds per device, so two devices may each carry
// kMaxSettingsPerRequest settings as long as the whole stays within kMaxRequestBytes.
std::string CheckSerializeRequest(const SerializeMultiDeviceConfiguration& request) {
    if (std::string refusal = CheckRequestBytes(request); !refusal.empty()) {
        return refusal;
    }
    if (static_cast<size_t>(request.devices_size()) > ConfigurationLimits::kMaxDevicesPerRequest) {
        return "Cannot write the configuration: the request names " + std::to_string(request.devices_size()) +
               " devices, more than " + std::to_string(ConfigurationLimits::kMaxDevicesPerRequest);
    }
    // The first device over a limit decides the answer, and the devices after it are not looked
    // at.
    for (const DeviceConfigurationData& device : request.devices()) {
        if (std::string refusal = CheckSettings(device.settings()); !refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

// The state is only read here, and the first broken rule refuses the request as a whole. A caller
// that runs this check before it applies any setting therefore never has to undo half a request.
std::string CheckConfigurationRequest(const SetDeviceConfiguration& request, const cfg::ConfigurationState& state) {
    using Limits = ConfigurationLimits;
    const size_t requestBytes = request.ByteSizeLong();
    if (requestBytes > Limits::kMaxRequestBytes) {
        return "Cannot set the configuration: the request has " + std::to_string(requestBytes) +
               " bytes, more than " + std::to_string(Limits::kMaxRequestBytes);
    }
    if (static_cast<size_t>(request.settings_size()) > Limits::kMaxSettingsPerRequest) {
        return "Cannot set the configuration: the request has " + std::to_string(request.settings_size()) +
               " settings, more than " + std::to_string(Limits::kMaxSettingsPerRequest);
    }
    // Names the state holds without a definition, and those the request adds.
    std::unordered_set<std::string> undeclared;
    // The set starts with the undeclared names already held, so that the limit covers the device's
    // total and not just one request. Otherwise a client could pass it by spreading new names over
    // several requests.
    for (const std::string& name : state.SettingNames()) {
        if (!state.Properties().Get(name)) {
            undeclared.insert(name);
        }
    }
    for (const cfg::ConfigurationSetting& setting : request.settings()) {
        // A held name is refused before its value is measured, so the client learns the reason
        // that no smaller value would cure.
        if (state.IsHeld(setting.name())) {
            return HeldSettingRefusal("set", setting.name());
        }
        const size_t valueBytes = setting.value().ByteSizeLong();
        if (valueBytes > Limits::kMaxValueBytes) {
            return "Cannot set property '" + setting.name() + "': its value has " + std::to_string(valueBytes) +
                   " bytes, more than " + std::to_string(Limits::kMaxValueBytes);
        }
        // A name the state holds already costs nothing more.
        if (!state.Properties().Get(setting.name()) && undeclared.insert(setting.name()).second) {
            // Reached only when a name was newly added to the set. If the state holds
            // kMaxUndeclaredSettings such names, setting one of them again passes, while one new
            // name makes the set one too large and is refused. The same new name twice in a
            // request counts once.
            if (undeclared.size() > Limits::kMaxUndeclaredSettings) {
                return "Cannot set property '" + setting.name() + "': the device keeps at most " +
                       std::to_string(Limits::kMaxUndeclaredSettings) + " settings without a property definition";
            }
        }
    }
    return {};
}

}  // namespace qv::sd
