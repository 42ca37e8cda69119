// Property entries of definition documents and their completion.
#include <virtualdevicedatatypes/propertyparser.h>

#include <cstdlib>
#include <memory>

#include <logging/logger.h>
#include <utils/osutils.h>
#include <virtualdevicedatatypes/typedefinitionparser.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "jsonmembers.h"

namespace qv::cfg {

// Reads the property entries of a definition section and makes each one complete and consistent
// before handing it on. For each entry ParseCommonProperty() copies the members that are present,
// turns range information into a simple type of its own, and ends in CompleteProperty(), which
// fills gaps and checks the default against the type. Only then does the callback see the
// property. Whether a field is present matters throughout, because CompleteProperty() fills in
// only what was left unset.
bool ParseProperties(const std::string& context, const Json::Value& root, const std::string& key,
                     PropertyTypeRegistry& registry, PropertyCallback callback) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        LOG_VERBOSE("%s: no %s found", context.c_str(), key.c_str());
        return true;
    }
    if (!section.isObject()) {
        LOG_ERROR("%s: %s is expected to be an object", context.c_str(), key.c_str());
        return false;
    }
    if (!callback) {
        LOG_ERROR("%s: no receiver for the properties of %s", context.c_str(), key.c_str());
        return false;
    }
    for (const std::string& name : section.getMemberNames()) {
        const std::string entryContext = context + " '" + name + "'";
        LOG_VERBOSE("processing %s...", entryContext.c_str());
        const Json::Value& object = section[name];
        CommonProperty property;
        // The callback runs only for a property that parsed, and can itself stop the loop by
        // returning false. Properties delivered earlier are not taken back.
        if (!ParseCommonProperty(entryContext, name, object, registry, property) || !callback(object, property)) {
            return false;
        }
    }
    return true;
}

// Absent members leave their fields unset for CompleteProperty() to fill, while a present member
// of the wrong kind fails the whole property.
bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& object,
                         PropertyTypeRegistry& registry, CommonProperty& property) {
    if (!object.isObject()) {
        LOG_ERROR("%s should be an object", context.c_str());
        return false;
    }
    property.set_name(name);
    // Reads a text member into field when present; false when it is not text.
    auto readText = [&](const char* key, std::string* (CommonProperty::*field)()) {
        // The mutable accessor must not be called for an absent member: it would mark the field as
        // present, and CompleteProperty() would then not derive a label.
        if (!HasMember(object, key)) {
            return true;
        }
        std::string text;
        if (!ReadMemberAsText(context, key, Member(object, key), text)) {
            return false;
        }
        *(property.*field)() = text;
        return true;
    };
    if (!readText("Label", &CommonProperty::mutable_label) ||
        !readText("Description", &CommonProperty::mutable_description)) {
        return false;
    }
    // The order of the two conditions matters: mutable_default_value() marks a default as present,
    // so it may be evaluated only when the document has one.
    if (HasMember(object, "Default") &&
        !ConvertJsonToVariant(context, Member(object, "Default"), *property.mutable_default_value())) {
        return false;
    }
    if (HasMember(object, "Type")) {
        std::string type;
        if (!ReadMemberAsText(context, "Type", Member(object, "Type"), type)) {
            return false;
        }
        // Only a warning at this point, but without a Default such a property is later rejected by
        // CompleteProperty().
        if (!registry.IsDefinedType(type)) {
            LOG_FORCED(kLogWarning, "%s has undefined type '%s'", context.c_str(), type.c_str());
        }
        property.set_type(type);
    }
    if (HasMember(object, "UserVisible")) {
        bool visible = true;
        if (!ReadMemberAsBool(context, "UserVisible", Member(object, "UserVisible"), visible)) {
            return false;
        }
        property.set_user_visible(visible);
    }
    if (HasMember(object, "Category")) {
        std::string category;
        if (!ReadMemberAsText(context, "Category", Member(object, "Category"), category)) {
            return false;
        }
        // An unknown category is reported and kept; it does not fail the property.
        if (!registry.Categories().Get(category)) {
            LOG_FORCED(kLogWarning, "%s has undefined category '%s'", context.c_str(), category.c_str());
        }
        property.set_category(category);
    }
    if (HasMember(object, "Priority")) {
        int32_t priority = 0;
        if (!ReadMemberAsInt(context, "Priority", Member(object, "Priority"), priority)) {
            return false;
        }
        property.set_priority(priority);
    }
    if (HasMember(object, "Metadata") && !ParseNamedMap(context, object, "Metadata", *property.mutable_metadata())) {
        return false;
    }
    if (!HasRangeInfo(object)) {
        return CompleteProperty(context, registry, property);
    }
    // A property with its own range gets a private type to carry the limits: "volume" of type
    // "float" becomes type "volumeSimpleType" with base type "float".
    const std::string syntheticName = name + "SimpleType";
    auto simpleType = std::make_shared<SimpleType>();
    simpleType->set_name(syntheticName);
    // Has to be read before set_type() below replaces the declared type with the synthetic name.
    simpleType->set_base_type(property.type());
    // A true result means the name was already taken, for instance by an earlier property of the
    // same name with a range in this registry.
    if (registry.SimpleTypes().Register(syntheticName, simpleType)) {
        LOG_ERROR("%s unexpectedly overlaps another simple type (%s); make an explicit type or fix this bug",
                  context.c_str(), syntheticName.c_str());
        return false;
    }
    if (!ParseRangeInfo(context, object, registry, *simpleType)) {
        return false;
    }
    LOG_VERBOSE("Created synthetic SimpleType '%s' for '%s'", syntheticName.c_str(), name.c_str());
    // Must precede CompleteProperty(), which finds the base type for checking the default through
    // this name.
    property.set_type(syntheticName);
    return CompleteProperty(context, registry, property);
}

// Adds to the map without clearing it first. An absent member is fine and adds nothing; if a value
// fails to convert, the entries before it remain.
bool ParseNamedMap(const std::string& context, const Json::Value& object, const std::string& key, NamedMap& map) {
    const Json::Value& member = Member(object, key);
    if (member.isNull()) {
        return true;
    }
    if (!member.isObject()) {
        LOG_ERROR("%s is not an object", key.c_str());
        return false;
    }
    LOG_VERBOSE("processing %s", key.c_str());
    for (const std::string& name : member.getMemberNames()) {
        Variant value;
        if (!ConvertJsonToVariant(context, member[name], value)) {
            return false;
        }
        NamedMapFieldEntry* entry = map.add_fields();
        entry->set_name(name);
        entry->mutable_value()->Swap(&value);
    }
    return true;
}

// Fills in label, description and visibility, then derives whichever of type and default is
// missing from the other. If both were given, the default must fit the type and may be converted
// in place. The registry is only read.
bool CompleteProperty(const std::string& context, const PropertyTypeRegistry& registry, CommonProperty& property) {
    if (!property.has_label()) {
        property.set_label(MakeLabelFromName(property.name()));
    }
    if (!property.has_description()) {
        property.set_description("");
    }
    // Visible unless stated otherwise, so callers that want a hidden property set the flag first.
    if (!property.has_user_visible()) {
        property.set_user_visible(true);
    }
    const std::string& type = property.type();
    auto enumeration = registry.Enumerations().Get(type);
    auto arrayType = registry.ArrayTypes().Get(type);
    auto simpleType = registry.SimpleTypes().Get(type);
    const bool isBaseType = registry.IsBaseType(type);

    if (!property.has_type() && !property.has_default_value()) {
        LOG_FORCED(kLogError, "%s should have a Type or Default", context.c_str());
        return false;
    }
    // The type is taken from the default's own kind, so there is nothing left to check.
    if (!property.has_type()) {
        property.set_type(VariantTypeName(property.default_value().value_case()));
        return true;
    }
    if (!property.has_default_value()) {
        Variant defaultValue;
        if (registry.GetDefaultValue(property, defaultValue)) {
            property.mutable_default_value()->Swap(&defaultValue);
            return true;
        }
        // Some base types, such as "keyOrButton", "analogInput" and "any", have no built-in
        // default; these and array types may stay without one.
        if (arrayType || isBaseType) {
            return true;
        }
        LOG_FORCED(kLogError, "%s should have a Default (I can't guess for type %s)", context.c_str(), type.c_str());
        return false;
    }
    if (enumeration) {
        if (!property.default_value().has_string_value()) {
            LOG_FORCED(kLogError, "%s should have a string value for enumeration %s", context.c_str(), type.c_str());
            return false;
        }
        std::string value = property.default_value().string_value();
        // The enumeration's default stands in for this check only; the property keeps its empty
        // string. If the enumeration names no default either, the property is accepted.
        if (value.empty()) {
            value = enumeration->default_value();
        }
        if (value.empty()) {
            return true;
        }
        for (const Enumerant& enumerant : enumeration->enumerants()) {
            // The name must match exactly, including upper and lower case.
            if (enumerant.name() == value) {
                return true;
            }
        }
        LOG_FORCED(kLogError, "%s has unknown value '%s' for enumeration %s", context.c_str(), value.c_str(),
                   type.c_str());
        return false;
    }
    // A simple type is checked by its base type, so a default for "volumeSimpleType" is coerced to
    // "float".
    const std::string target = simpleType ? simpleType->base_type() : type;
    if (!CoerceVariantToType(*property.mutable_default_value(), target, registry)) {
        LOG_FORCED(kLogError, "%s has mismatched Type %s and Default %s", context.c_str(), type.c_str(),
                   VariantToString(property.default_value(), false).c_str());
        return false;
    }
    return true;
}

// Joins a relative value to the directory that root stands for. Absolute values, the root "NONE"
// and unknown roots give the value back unchanged, the last with a warning.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value) {
    if (root == "NONE" || IsAbsolutePath(value)) {
        return value;
    }
    if (root == "QVSDK") {
        const char* sdk = std::getenv("QVSDK");
        // With QVSDK set to /opt/sdk, the value bin/tool is resolved from /opt/sdk/bin/tool;
        // without the variable the value stays relative.
        return sdk ? GetFullPath(EnsureTrailingSeparator(sdk) + value) : value;
    }
    if (root == "QV_HVX_DATA") {
        return GetFullPath(GetDataPath() + value);
    }
    if (root == "USER_HOME") {
        return GetFullPath(GetHomeDirectory() + value);
    }
    if (root == "USER_TEMP") {
        return GetFullPath(GetUserConfigDirectory() + value);
    }
    LOG_WARNING("Unhandled RelativePathRoot '%s'", root.c_str());
    return value;
}

}  // namespace qv::cfg
