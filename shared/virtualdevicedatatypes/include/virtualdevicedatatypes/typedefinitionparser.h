// Reading the type sections of a property definition document ("Constants",
// "EnumerationTypes", "SimpleTypes", "ArrayTypes", "PropertyCategories") into
// a PropertyTypeRegistry. Each function logs why it failed; entries
// registered before a failure stay registered, and the caller rejects the
// whole document. Run on one thread with a registry no other thread uses.
#pragma once

#include <json/value.h>

#include <string>

#include "properties.pb.h"

#include <virtualdevicedatatypes/propertytyperegistry.h>

namespace qv::cfg {

// The five sections, in that order, so later sections may name what earlier
// ones defined.
bool ParseTypeDefinitions(const Json::Value& root, PropertyTypeRegistry& registry);

bool ParseConstants(const Json::Value& root, const std::string& key, PropertyTypeRegistry::ConstantRegistry& constants);
bool ParseEnumerations(const Json::Value& root, const std::string& key,
                       PropertyTypeRegistry::EnumerationRegistry& enumerations);
bool ParseEnumeration(const std::string& name, const Json::Value& object, Enumeration& enumeration);
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& object, Enumeration& enumeration);
bool ParseEnumerantsFull(const std::string& context, const Json::Value& object, Enumeration& enumeration);
bool ParseSimpleTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry);
bool ParseSimpleType(const Json::Value& object, const PropertyTypeRegistry& registry, SimpleType& simpleType);
// Limits and out-of-range handling of a simple type, or of the simple type
// made for a property that carries its own range.
bool ParseRangeInfo(const std::string& context, const Json::Value& object, const PropertyTypeRegistry& registry,
                    SimpleType& simpleType);
bool ParseArrayTypes(const Json::Value& root, const std::string& key, PropertyTypeRegistry& registry);
bool ParseArrayType(const std::string& context, const Json::Value& object, const PropertyTypeRegistry& registry,
                    ArrayType& arrayType);
// A category lacking "Path" or "Label" is registered all the same.
bool ParseCategories(const Json::Value& root, const std::string& key,
                     PropertyTypeRegistry::CategoryRegistry& categories);
bool ParsePropertyCategory(const std::string& context, const Json::Value& object, PropertyCategory& category);

// Whether object has "LowerLimit", "UpperLimit" or "OutOfRangeHandling".
bool HasRangeInfo(const Json::Value& object);
// "PCFUpdateRateMs" -> "PCFUpdate rate ms", "my_value" -> "my value".
std::string MakeLabelFromName(const std::string& name);

}  // namespace qv::cfg
