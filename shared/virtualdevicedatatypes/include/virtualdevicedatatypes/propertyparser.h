// Reading the properties section of a property definition document into
// completed CommonProperty definitions, and resolving relative path values.
// Run on one thread with a registry no other thread uses.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "properties.pb.h"

#include <virtualdevicedatatypes/propertytyperegistry.h>

namespace qv::cfg {

// Receives each property's JSON object and its completed definition, which it
// may change; false stops the parse with failure.
using PropertyCallback = std::function<bool(const Json::Value&, CommonProperty&)>;

// Reads root[key]; a missing section succeeds without calling callback.
// Properties with their own range get a simple type named after them,
// registered in registry.
bool ParseProperties(const std::string& context, const Json::Value& root, const std::string& key,
                     PropertyTypeRegistry& registry, PropertyCallback callback);
bool ParseCommonProperty(const std::string& context, const std::string& name, const Json::Value& object,
                         PropertyTypeRegistry& registry, CommonProperty& property);
// Appends one entry per member of object[key]; a missing or null member
// leaves map alone.
bool ParseNamedMap(const std::string& context, const Json::Value& object, const std::string& key, NamedMap& map);
// Fills missing label, description and visibility, derives a missing type or
// default, and tests the default against the type.
bool CompleteProperty(const std::string& context, const PropertyTypeRegistry& registry, CommonProperty& property);

// Resolves value against a named root: "NONE", "QVSDK", "QV_HVX_DATA",
// "USER_HOME" or "USER_TEMP". Absolute values come back unchanged.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value);

}  // namespace qv::cfg
