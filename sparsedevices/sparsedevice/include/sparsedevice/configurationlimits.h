// The bounds of the configuration requests (qv.sd.SetDeviceConfiguration and
// the serializing ones): how much one request may carry, how many settings
// without a definition a device keeps, and the settings no client changes.
#pragma once

#include <cstddef>
#include <string>

namespace qv::cfg {
class ConfigurationState;
}  // namespace qv::cfg

namespace qv::sd {

class SetDeviceConfiguration;
class ResetDeviceConfiguration;
class SerializeDeviceConfiguration;
class SerializeMultiDeviceConfiguration;

// Any local peer may send the request; these keep one from exhausting the
// device's memory or stalling its thread. Generous for every real use: a
// manifest declares tens of settings, each a few bytes.
struct ConfigurationLimits {
    static constexpr size_t kMaxRequestBytes = 1024 * 1024;      // the encoded request
    static constexpr size_t kMaxSettingsPerRequest = 1024;       // elements of one request
    static constexpr size_t kMaxValueBytes = 64 * 1024;          // the encoded value of one element
    static constexpr size_t kMaxUndeclaredSettings = 256;        // kept settings without a definition
    // Devices one multi-device request names; a server runs about ten, and
    // each costs a configuration state while the manifest is written.
    static constexpr size_t kMaxDevicesPerRequest = 64;
};

// Empty when the request is within the bounds for this state and names no
// setting the state holds (a bound of the device's manifest,
// ConfigurationState::HoldSetting); otherwise the text of the refusal.
// Checks the whole request before anything is stored, so a refused request
// changes nothing. Any thread (reads the state under its lock).
std::string CheckConfigurationRequest(const SetDeviceConfiguration& request, const cfg::ConfigurationState& state);
// The same for a reset: a held setting is put back to its held value, never
// removed, so a request to remove one is refused whole.
std::string CheckResetRequest(const ResetDeviceConfiguration& request, const cfg::ConfigurationState& state);
// "Cannot <verb> property '<name>': it is a bound ...".
std::string HeldSettingRefusal(const char* verb, const std::string& name);

// Empty when a request to write manifests is within the bounds (its bytes,
// its devices, each device's settings and each value); otherwise the text of
// the refusal. Any thread.
std::string CheckSerializeRequest(const SerializeDeviceConfiguration& request);
std::string CheckSerializeRequest(const SerializeMultiDeviceConfiguration& request);

}  // namespace qv::sd
