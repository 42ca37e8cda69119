// Conversions of variants to and from JSON and text, and coercion of a
// variant to a property type. Stateless; none throws.
#pragma once

#include <json/value.h>

#include <string>

#include "properties.pb.h"

namespace qv::cfg {

class PropertyTypeRegistry;

// context names the value in messages ("Configuration setting 'Rate'");
// nested values extend it with ".index" or ".member". On failure out is in
// no particular state and should be discarded. An object without members
// gives an empty named map.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, Variant& out);
// False for a variant without a value, at the top or inside a map.
bool ConvertVariantToJson(const Variant& value, Json::Value& out);
// Fits value to typeName: text read as the base type's kind, enumerants
// matched in any letter case, integers widened to floats, empty lists
// replaced by the type's default. False when the value does not fit.
bool CoerceVariantToType(Variant& value, const std::string& typeName, const PropertyTypeRegistry& registry);
bool ConvertStringToVariant(const std::string& typeName, const std::string& text, const PropertyTypeRegistry& registry,
                            Variant& out);
std::string VariantToString(const Variant& value, bool quoteStrings);
// "string", "integer", ... for a Variant value case; empty for 0 and unknown.
std::string VariantTypeName(int valueCase);
// A float, or an integer converted; defaultValue (and a warning naming name)
// for any other kind.
float GetVariantFloat(const std::string& name, const Variant& value, float defaultValue);

}  // namespace qv::cfg
