// The type sections of property definition documents.
#include <virtualdevicedatatypes/typedefinitionparser.h>

#include <memory>
#include <set>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "jsonmembers.h"
#include <utils/stringutils.h>

namespace qv::cfg {
namespace {

// Converts object[key] into out when it is present and not null.
bool ReadLimit(const std::string& context, const Json::Value& object, const char* key, Variant* out) {
    // A limit that is absent counts as success and leaves out as it was. The key is added to the
    // context, so an error names a place such as SimpleTypes[Angle].LowerLimit.
    const Json::Value& limit = Member(object, key);
    return limit.isNull() || ConvertJsonToVariant(context + "." + key, limit, *out);
}

}  // namespace

// Fills the registry one section at a time and stops at the first that fails; what was registered
// before the failure stays there, so a false result can leave a partly filled registry. An object
// without one of these sections is still valid, because each section parser treats null as nothing
// to do.
bool ParseTypeDefinitions(const Json::Value& root, PropertyTypeRegistry& registry) {
    if (!root.isObject() && !root.isNull()) {
        LOG_ERROR("Property definitions should be an object");
        return false;
    }
    // The order matters. Array types look up element counts among the constants, and the limits of
    // simple types are coerced through the registry, which consults the enumerations. Moving a
    // section ahead of what it refers to would make valid documents fail or log warnings.
    return ParseConstants(root, "Constants", registry.Constants()) &&
           ParseEnumerations(root, "EnumerationTypes", registry.Enumerations()) &&
           ParseSimpleTypes(root, "SimpleTypes", registry) && ParseArrayTypes(root, "ArrayTypes", registry) &&
           ParseCategories(root, "PropertyCategories", registry.Categories());
}

// Each member of the section becomes one constant, whose kind follows from its JSON value: 8 gives
// an integer, 0.5 a float and "abc" a string. The first member that can't be converted ends the
// parse, while the earlier ones stay registered.
bool ParseConstants(const Json::Value& root, const std::string& key, PropertyTypeRegistry::ConstantRegistry& constants) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        LOG_ERROR("%s is not an object", key.c_str());
        return false;
    }
    LOG_VERBOSE("processing Constants");
    for (const std::string& name : section.getMemberNames()) {
        const std::string context = key + "." + name;
        auto constant = std::make_shared<Constant>();
        if (!ConvertJsonToVariant(context, section[name], *constant->mutable_value())) {
            return false;
        }
        constant->set_name(name);
        // A true result from Register is handled as a name already taken. Member names are unique
        // within one JSON object, so a clash means the name was registered before this section was
        // read.
        if (constants.Register(name, constant)) {
            LOG_ERROR("Redefining %s '%s'", context.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// The member name is the enumeration's name and its object is handed to ParseEnumeration. An
// enumeration is registered after it has parsed completely, so a half-read one never gets into the
// registry from here.
bool ParseEnumerations(const Json::Value& root, const std::string& key,
                       PropertyTypeRegistry::EnumerationRegistry& enumerations) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isObject()) {
        LOG_ERROR("%s should be an object", key.c_str());
        return false;
    }
    for (const std::string& name : section.getMemberNames()) {
        auto enumeration = std::make_shared<Enumeration>();
        if (!ParseEnumeration(name, section[name], *enumeration)) {
            return false;
        }
        enumerations.Register(name, enumeration);
    }
    return true;
}

// Reads the enumerants in one of two forms, then the optional default. Values is a plain list of
// texts, while Enums is a list of objects with Name, Label and UserVisible. When both are present
// Values wins and Enums is not read; with neither, the enumeration is rejected.
bool ParseEnumeration(const std::string& name, const Json::Value& object, Enumeration& enumeration) {
    const std::string context = "Enumeration '" + name + "'";
    if (!object.isObject()) {
        LOG_ERROR("%s should be an object", context.c_str());
        return false;
    }
    enumeration.set_name(name);
    bool ok = false;
    if (HasMember(object, "Values")) {
        ok = ParseEnumerantsSimple(context, object, enumeration);
    } else if (HasMember(object, "Enums")) {
        ok = ParseEnumerantsFull(context, object, enumeration);
    } else {
        LOG_ERROR("%s defines neither Values nor Enums", context.c_str());
    }
    if (!ok) {
        return false;
    }
    const Json::Value& defaultValue = Member(object, "Default");
    // A missing Default is allowed and leaves the field unset. Any other kind than a string is
    // refused, even a number that would match an enumerant's text.
    if (defaultValue.isNull()) {
        return true;
    }
    if (!defaultValue.isString()) {
        LOG_ERROR("%s Default should be a string", context.c_str());
        return false;
    }
    enumeration.set_default_value(defaultValue.asString());
    return true;
}

// The short form: each text serves as both name and label, and every enumerant is visible. The
// context given for a bad element holds its zero-based position, so the third one is reported as
// Values.2.
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& object, Enumeration& enumeration) {
    const Json::Value& values = Member(object, "Values");
    if (!values.isArray()) {
        LOG_FORCED(kLogError, "%s Values should be a list", context.c_str());
        return false;
    }
    std::set<std::string> seen;
    for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
        std::string text;
        if (!ReadMemberAsText(context, "Values." + std::to_string(i), values[i], text)) {
            return false;
        }
        // insert reports false in second when the text is already in the set. A repeated value
        // fails the whole enumeration rather than being dropped.
        if (!seen.insert(text).second) {
            LOG_FORCED(kLogError, "%s reused value %s", context.c_str(), text.c_str());
            return false;
        }
        Enumerant* enumerant = enumeration.add_enumerants();
        enumerant->set_name(text);
        enumerant->set_label(text);
        enumerant->set_user_visible(true);
    }
    return true;
}

// The long form, where names must be unique within the enumeration and labels nearly so.
// Enumerants are added in document order as they pass the checks, so on failure the enumeration
// still holds those before the bad one.
bool ParseEnumerantsFull(const std::string& context, const Json::Value& object, Enumeration& enumeration) {
    const Json::Value& enums = Member(object, "Enums");
    if (!enums.isArray()) {
        LOG_FORCED(kLogError, "%s Enums should be a list", context.c_str());
        return false;
    }
    std::set<std::string> names;
    std::set<std::string> labels;
    for (Json::ArrayIndex i = 0; i < enums.size(); ++i) {
        const std::string elementContext = context + "." + std::to_string(i);
        const Json::Value& element = enums[i];
        std::string name;
        std::string label;
        if (!TryGetStringField(elementContext, element, "Name", name, false, "") ||
            !TryGetStringField(elementContext, element, "Label", label, true, "")) {
            return false;
        }
        // Runs before the uniqueness check, so a label made from the name competes with written
        // ones: the name EyeTracking without a label clashes with another visible enumerant
        // labelled "Eye tracking".
        if (label.empty()) {
            label = MakeLabelFromName(name);
        }
        // Enumerants are visible unless the document says otherwise. This has to be known before
        // the labels are compared, since it decides whether a repeat is an error. With label A on
        // a visible and then a hidden enumerant both are accepted; with the hidden one first, the
        // visible one is rejected.
        bool userVisible = true;
        if (HasMember(element, "UserVisible") &&
            !ReadMemberAsBool(elementContext, "UserVisible", Member(element, "UserVisible"), userVisible)) {
            return false;
        }
        if (!names.insert(name).second) {
            LOG_FORCED(kLogError, "%s reused Name %s", context.c_str(), name.c_str());
            return false;
        }
        // A hidden enumerant may repeat a label, but its label still counts as used.
        if (!labels.insert(label).second && userVisible) {
            LOG_FORCED(kLogError, "%s reused Label %s for %s", context.c_str(), label.c_str(), name.c_str());
            return false;
        }
        Enumerant* enumerant = enumeration.add_enumerants();
        enumerant->set_name(name);
        enumerant->set_label(label);
        enumerant->set_user_visible(userVisible);
    }
    return true;
}

// The section is an array, so its elements are handled in document order. Each type is registered
// before the next is parsed, which lets a later type name an earlier one as its base.
bool ParseSimpleTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        LOG_ERROR("%s is not an array", key.c_str());
        return false;
    }
    LOG_VERBOSE("processing %s", key.c_str());
    for (const Json::Value& element : section) {
        auto simpleType = std::make_shared<SimpleType>();
        if (!ParseSimpleType(element, registry, *simpleType)) {
            return false;
        }
        // The name comes from inside the element, so unlike the members of an object two elements
        // can carry the same one; the second is treated as an error.
        if (registry.SimpleTypes().Register(simpleType->name(), simpleType)) {
            LOG_ERROR("Redefined %s '%s'", key.c_str(), simpleType->name().c_str());
            return false;
        }
    }
    return true;
}

// The name is read first because the later messages use it, and the base type is stored before
// ParseRangeInfo runs because the limits are coerced to it.
bool ParseSimpleType(const Json::Value& object, const PropertyTypeRegistry& registry, SimpleType& simpleType) {
    std::string name;
    if (!TryGetStringField("SimpleType", object, "Name", name, false, "")) {
        return false;
    }
    simpleType.set_name(name);
    const std::string context = "SimpleTypes[" + name + "]";
    LOG_VERBOSE("processing %s...", context.c_str());
    std::string baseType;
    if (!TryGetStringField(context, object, "BaseType", baseType, false, "")) {
        return false;
    }
    simpleType.set_base_type(baseType);
    // An undefined base type is only a warning and parsing goes on. A type that refers to one
    // further down the array therefore gets this warning, since that one isn't registered yet.
    if (!registry.IsDefinedType(baseType)) {
        LOG_FORCED(kLogWarning, "%s has undefined base type '%s'", context.c_str(), baseType.c_str());
    }
    if (HasMember(object, "Default") &&
        !ConvertJsonToVariant(context + ".Default", Member(object, "Default"), *simpleType.mutable_default_value())) {
        return false;
    }
    return ParseRangeInfo(context, object, registry, simpleType);
}

// Works in three steps: read the limits as their JSON gives them, read how values outside them are
// handled, then coerce the limits to the base type. simpleType must already have its base type
// set.
bool ParseRangeInfo(const std::string& context, const Json::Value& object, const PropertyTypeRegistry& registry,
                    SimpleType& simpleType) {
    const bool hasLower = !Member(object, "LowerLimit").isNull();
    const bool hasUpper = !Member(object, "UpperLimit").isNull();
    // The has flags guard more than the read: calling mutable_lower_limit() alone creates the
    // field. Without the guard an absent limit would exist as an empty variant and
    // has_lower_limit() below would be true.
    if ((hasLower && !ReadLimit(context, object, "LowerLimit", simpleType.mutable_lower_limit())) ||
        (hasUpper && !ReadLimit(context, object, "UpperLimit", simpleType.mutable_upper_limit()))) {
        return false;
    }
    if (!Member(object, "OutOfRangeHandling").isNull()) {
        // Clamping and wrapping are accepted only for a closed range, so a type with just a
        // LowerLimit may not name a handling. Leaving OutOfRangeHandling out is fine with one
        // limit, both or none.
        if (!hasLower || !hasUpper) {
            LOG_ERROR("%s cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
                      context.c_str());
            return false;
        }
        std::string handling;
        if (!TryGetStringField(context, object, "OutOfRangeHandling", handling, false, "")) {
            return false;
        }
        // The comparison ignores case, so "Clamp" and "CLAMP" both select clamping, while the
        // error message shows the text as it was written.
        const std::string lowered = ToLower(handling);
        if (lowered == "clamp") {
            simpleType.set_out_of_range_handling(OUT_OF_RANGE_CLAMP);
        } else if (lowered == "wrap") {
            simpleType.set_out_of_range_handling(OUT_OF_RANGE_WRAP);
        } else {
            LOG_ERROR("%s has unknown OutOfRangeHandling value '%s'", context.c_str(), handling.c_str());
            return false;
        }
    }
    // The coercion rewrites the limit in place. For a float type, a LowerLimit written as 0
    // arrives as an integer and is stored as the float 0; a limit that can't be brought to the
    // base type fails the whole simple type.
    if (simpleType.has_lower_limit() &&
        !CoerceVariantToType(*simpleType.mutable_lower_limit(), simpleType.base_type(), registry)) {
        LOG_FORCED(kLogError, "%s has mismatched Type %s and Lower Limit %s", context.c_str(),
                   simpleType.base_type().c_str(), VariantToString(simpleType.lower_limit(), false).c_str());
        return false;
    }
    if (simpleType.has_upper_limit() &&
        !CoerceVariantToType(*simpleType.mutable_upper_limit(), simpleType.base_type(), registry)) {
        LOG_FORCED(kLogError, "%s has mismatched Type %s and Upper Limit %s", context.c_str(),
                   simpleType.base_type().c_str(), VariantToString(simpleType.upper_limit(), false).c_str());
        return false;
    }
    return true;
}

// Follows the same pattern as ParseSimpleTypes: the elements are taken in order, each is
// registered once parsed, and a name already in the registry ends the parse with an error.
bool ParseArrayTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        LOG_ERROR("%s is not an array", key.c_str());
        return false;
    }
    LOG_VERBOSE("processing %s", key.c_str());
    for (const Json::Value& element : section) {
        auto arrayType = std::make_shared<ArrayType>();
        if (!ParseArrayType(key, element, registry, *arrayType)) {
            return false;
        }
        if (registry.ArrayTypes().Register(arrayType->name(), arrayType)) {
            LOG_ERROR("Redefined %s %s", key.c_str(), arrayType->name().c_str());
            return false;
        }
    }
    return true;
}

// Name and ElementType are needed, while Label and Description may be left out. The element type
// is stored as a name and isn't looked up here, so an unknown one causes no message at this point.
bool ParseArrayType(const std::string& key, const Json::Value& object, const PropertyTypeRegistry& registry,
                    ArrayType& arrayType) {
    std::string name;
    if (!TryGetStringField(key, object, "Name", name, false, "")) {
        return false;
    }
    arrayType.set_name(name);
    const std::string context = key + "[" + name + "]";
    LOG_VERBOSE("processing %s...", context.c_str());
    std::string label;
    std::string description;
    std::string elementType;
    if (!TryGetStringField(context, object, "Label", label, true, "") ||
        !TryGetStringField(context, object, "Description", description, true, "") ||
        !TryGetStringField(context, object, "ElementType", elementType, false, "")) {
        return false;
    }
    arrayType.set_label(label.empty() ? MakeLabelFromName(name) : label);
    arrayType.set_description(description);
    arrayType.set_element_type(elementType);
    // The count has three forms. An integer is stored as it is, the name of a constant is stored
    // as that name and not as the constant's value, and a missing count or the word "resizable"
    // leaves element_count unset, so readers must take unset to mean no fixed size.
    const Json::Value& count = Member(object, "ElementCount");
    if (count.isNull()) {
        return true;
    }
    // Converted into a local variant first, because touching mutable_element_count() would mark
    // the field as set even where it has to stay unset.
    Variant value;
    if (!ConvertJsonToVariant(context + ".ElementCount", count, value)) {
        return false;
    }
    if (value.has_int_value()) {
        *arrayType.mutable_element_count() = value;
        return true;
    }
    // Anything other than an integer or a string is refused, including 4.0, which converts to a
    // float and not to an integer.
    if (!value.has_string_value()) {
        LOG_ERROR("expected integer or constant name for %s.Size", context.c_str());
        return false;
    }
    if (value.string_value() == "resizable") {
        return true;
    }
    // The name must already be registered, which holds because ParseTypeDefinitions reads the
    // constants before the array types.
    if (!registry.Constants().Get(value.string_value())) {
        LOG_ERROR("expected integer or Constants name for %s.Size, got %s", context.c_str(),
                  value.string_value().c_str());
        return false;
    }
    *arrayType.mutable_element_count() = value;
    return true;
}

// Categories are registered under their path, not under a name as the other sections are.
bool ParseCategories(const Json::Value& root, const std::string& key,
                     PropertyTypeRegistry::CategoryRegistry& categories) {
    const Json::Value& section = Member(root, key);
    if (section.isNull()) {
        return true;
    }
    if (!section.isArray()) {
        LOG_ERROR("%s should be an array", key.c_str());
        return false;
    }
    for (const Json::Value& element : section) {
        auto category = std::make_shared<PropertyCategory>();
        ParsePropertyCategory(key, element, *category);
        categories.Register(category->path(), category);
    }
    return true;
}

// Path and Label both have to be strings. Null isn't one, so a missing field gives false too; no
// label is made up from the path, in contrast to array types and enumerants.
bool ParsePropertyCategory(const std::string& context, const Json::Value& object, PropertyCategory& category) {
    const Json::Value& path = Member(object, "Path");
    if (!path.isString()) {
        LOG_ERROR("%s does not have a string Path field", context.c_str());
        return false;
    }
    category.set_path(path.asString());
    const Json::Value& label = Member(object, "Label");
    if (!label.isString()) {
        LOG_ERROR("%s does not have a string Label field", context.c_str());
        return false;
    }
    category.set_label(label.asString());
    return true;
}

// True when at least one of the keys that ParseRangeInfo reads is there. A new range key would
// have to be added in both places.
bool HasRangeInfo(const Json::Value& object) {
    return HasMember(object, "LowerLimit") || HasMember(object, "UpperLimit") ||
           HasMember(object, "OutOfRangeHandling");
}

// Splits a name at its capitals and separators. In "EyeTracking" the E is kept as the first
// capital, the lower-case letters end the run, and the T then becomes a space and a small t,
// giving "Eye tracking".
std::string MakeLabelFromName(const std::string& name) {
    std::string label;
    bool first = true;
    bool run = false;
    bool afterSeparator = false;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            // Inside a run a capital is copied unchanged, so "HTTP" stays together instead of
            // being split into letters.
            if (run) {
                label += c;
            } else if (first) {
                label += c;
                first = false;
            } else {
                if (!afterSeparator) {
                    label += ' ';
                }
                label += static_cast<char>(c - 'A' + 'a');
            }
            run = true;
            afterSeparator = false;
        } else if (c == '-' || c == '_') {
            // A separator turns into a space and also starts a run, so a capital right after it
            // keeps its case: "Max_Speed" becomes "Max Speed".
            label += ' ';
            run = true;
            afterSeparator = true;
        } else {
            label += c;
            run = false;
        }
    }
    return label;
}

}  // namespace qv::cfg
