// Loading the JSON form of a set of settings ("ConfigurationSettings" of a
// device manifest) into a configuration state or a map of setting messages.
#pragma once

#include <json/value.h>

#include <map>
#include <string>

#include "configurationsettings.pb.h"

namespace qv::cfg {

class ConfigurationState;

// Converts root[key] member by member, fits each value to its definition's
// type (adding a hidden definition for a setting that has none) and registers
// it, replacing any earlier record. Registration bypasses listeners and
// limits. Stops at the first failing member; earlier members stay. The
// caller owns state exclusively while it loads.
bool ParseConfigurationSettings(const Json::Value& root, const std::string& key, ConfigurationState& state);

// One entry per member of object, holding only its value; the map key names
// it. what names object in messages.
bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& object,
                                              std::map<std::string, ConfigurationSetting>& settings);

}  // namespace qv::cfg
