// The type system of property definitions: twenty fixed base types and the
// constants, enumerations, simple types, array types and categories of a
// manifest.
#pragma once

#include <string>
#include <unordered_set>

#include "properties.pb.h"

#include <virtualdevicedatatypes/simpleregistry.h>

namespace qv::cfg {

// The default value of a base type ("integer" 0, "quat" [1, 0, 0, 0], ...).
// False, leaving out alone, for "keyOrButton", "analogInput", "any" and every
// name that is not a base type.
bool GetBaseTypeDefaultValue(const std::string& baseTypeName, Variant& out);

// Copies share the registered entries. No locking: filled while a manifest is
// read, then only read (ConfigurationState serialises its own use).
class PropertyTypeRegistry {
public:
    using EnumerationRegistry = SimpleRegistry<std::string, Enumeration>;
    using ConstantRegistry = SimpleRegistry<std::string, Constant>;
    using SimpleTypeRegistry = SimpleRegistry<std::string, SimpleType>;
    using ArrayTypeRegistry = SimpleRegistry<std::string, ArrayType>;
    using CategoryRegistry = SimpleRegistry<std::string, PropertyCategory>;

    PropertyTypeRegistry();

    EnumerationRegistry& Enumerations() { return m_enumerations; }
    const EnumerationRegistry& Enumerations() const { return m_enumerations; }
    ConstantRegistry& Constants() { return m_constants; }
    const ConstantRegistry& Constants() const { return m_constants; }
    SimpleTypeRegistry& SimpleTypes() { return m_simpleTypes; }
    const SimpleTypeRegistry& SimpleTypes() const { return m_simpleTypes; }
    ArrayTypeRegistry& ArrayTypes() { return m_arrayTypes; }
    const ArrayTypeRegistry& ArrayTypes() const { return m_arrayTypes; }
    // Keyed by the category's path.
    CategoryRegistry& Categories() { return m_categories; }
    const CategoryRegistry& Categories() const { return m_categories; }

    bool IsBaseType(const std::string& name) const { return m_baseTypeNames.count(name) != 0; }
    // A base type, enumeration, simple type or array type.
    bool IsDefinedType(const std::string& name) const;
    // A simple type's base type (one level only), else name itself.
    std::string GetBaseTypeName(const std::string& typeName) const;
    // The property's own default, else its simple type's, else its
    // enumeration's, else its base type's. False when none can be derived,
    // including an enumeration without enumerants and without a default.
    bool GetDefaultValue(const CommonProperty& property, Variant& out) const;
    // Replaces the five lists of info with copies of every registered entry.
    void FillCommonPropertyInfo(CommonPropertyInfo* info) const;

private:
    std::unordered_set<std::string> m_baseTypeNames;
    EnumerationRegistry m_enumerations;
    ConstantRegistry m_constants;
    SimpleTypeRegistry m_simpleTypes;
    ArrayTypeRegistry m_arrayTypes;
    CategoryRegistry m_categories;
};

}  // namespace qv::cfg
