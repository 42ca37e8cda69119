// Settings of device manifests into configuration states and setting maps.
#include <virtualdevicedatatypes/configurationsettingutils.h>

#include <memory>

#include <logging/logger.h>
#include <virtualdevicedatatypes/configurationstate.h>
#include <virtualdevicedatatypes/propertyparser.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "jsonmembers.h"

namespace qv::cfg {

// Turns a JSON object of named values into settings, either registered in a configuration state or
// collected in a plain map. For the state, each value is converted to a variant and then coerced
// to the type of the property of that name; if there is no such property, one is made from the
// value itself. Both functions stop at the first bad entry and keep the entries stored before it.
bool ParseConfigurationSettings(const Json::Value& root, const std::string& key, ConfigurationState& state) {
    const Json::Value& section = Member(root, key);
    // A document without this section is valid and leaves the state as it was.
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        LOG_ERROR("%s is expected to be an object", key.c_str());
        return false;
    }
    for (const std::string& name : section.getMemberNames()) {
        LOG_TRACE("processing %s '%s'...", key.c_str(), name.c_str());
        const std::string context = "Configuration setting '" + name + "'";
        const std::string definitionContext = "Configuration property '" + name + "'";
        auto setting = std::make_shared<ConfigurationSetting>();
        setting->set_name(name);
        Variant* value = setting->mutable_value();
        if (!ConvertJsonToVariant(context, section[name], *value)) {
            return false;
        }
        if (auto definition = state.Properties().Get(name)) {
            const std::string& type = definition->property().type();
            // The coercion works on the setting's own variant, so what is registered below already
            // has the property's type.
            if (!CoerceVariantToType(*value, type, state)) {
                LOG_FORCED(kLogError, "%s has defined Type %s but value %s", context.c_str(), type.c_str(),
                           VariantToString(*value, false).c_str());
                return false;
            }
        } else {
            auto created = std::make_shared<ConfigurationProperty>();
            CommonProperty* property = created->mutable_property();
            property->set_name(name);
            property->set_type(VariantTypeName(value->value_case()));
            *property->mutable_default_value() = *value;
            // Must be set before CompleteProperty(), which makes a property visible when the flag
            // is absent.
            property->set_user_visible(false);
            if (!CompleteProperty(definitionContext, state, *property)) {
                return false;
            }
            state.Properties().Register(name, created);
        }
        state.Settings().Register(name, setting);
    }
    return true;
}

// No property types are consulted here, so values keep the kind the JSON gave them. The name lives
// in the map key only, and an entry already in the map under that name is overwritten.
bool ConvertJsonObjectToConfigurationSettings(const std::string& what, const Json::Value& object,
                                              std::map<std::string, ConfigurationSetting>& settings) {
    if (!object.isObject()) {
        LOG_ERROR("setting contains unexpected %s type (expected object)", what.c_str());
        return false;
    }
    for (const std::string& name : object.getMemberNames()) {
        ConfigurationSetting setting;
        if (!ConvertJsonToVariant("Configuaration setting '" + name + "'", object[name], *setting.mutable_value())) {
            return false;
        }
        settings[name] = setting;
    }
    return true;
}

}  // namespace qv::cfg
