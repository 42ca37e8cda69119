// Base types, type lookups and default values of the property type system.
#include <virtualdevicedatatypes/propertytyperegistry.h>

#include <initializer_list>

namespace qv::cfg {
namespace {

// Defines the built-in types and finds the default value of a property from its type. A default is
// looked for on the property, then on its simple type, then on the enumeration or base type behind
// that. The registry can also copy its contents into a message for others to read. A name added to
// this list but not to GetBaseTypeDefaultValue() is a known type without a default.
const char* const kBaseTypeNames[] = {
    "integer", "float", "string", "boolean", "integerList", "floatList", "stringList",
    "booleanList", "namedMap", "namedMapList", "point2", "point3", "vec3", "vec4",
    "quat", "rgb", "rgba", "keyOrButton", "analogInput", "any",
};

void SetFloatList(Variant& out, std::initializer_list<float> values) {
    FloatList* list = out.mutable_float_list();
    list->clear_values();
    for (float value : values) {
        list->add_values(value);
    }
}

// Replaces the field's contents with copies of the entries, passing over null pointers.
template <typename Entry>
void CopyAll(const std::vector<std::shared_ptr<Entry>>& entries, google::protobuf::RepeatedPtrField<Entry>* field) {
    field->Clear();
    for (const auto& entry : entries) {
        if (entry) {
            *field->Add() = *entry;
        }
    }
}

}  // namespace

// Returns false and leaves out untouched for names without a built-in default.
bool GetBaseTypeDefaultValue(const std::string& name, Variant& out) {
    if (name == "integer") {
        out.set_int_value(0);
    } else if (name == "float") {
        out.set_float_value(0.0f);
    } else if (name == "string") {
        out.set_string_value("");
    } else if (name == "boolean") {
        out.set_bool_value(false);
    } else if (name == "integerList") {
        // Asking for the mutable list selects that kind, so the result is an empty list and not a
        // variant without a value.
        out.mutable_int_list()->Clear();
    } else if (name == "floatList") {
        out.mutable_float_list()->Clear();
    } else if (name == "stringList") {
        out.mutable_string_list()->Clear();
    } else if (name == "booleanList") {
        out.mutable_bool_list()->Clear();
    } else if (name == "namedMap") {
        out.mutable_named_map()->Clear();
    } else if (name == "namedMapList") {
        out.mutable_named_map_list()->Clear();
    } else if (name == "point2") {
        SetFloatList(out, {0, 0});
    } else if (name == "point3" || name == "vec3" || name == "rgb") {
        SetFloatList(out, {0, 0, 0});
    } else if (name == "vec4") {
        SetFloatList(out, {0, 0, 0, 0});
    } else if (name == "quat") {
        // The identity rotation, with the scalar part first.
        SetFloatList(out, {1, 0, 0, 0});
    } else if (name == "rgba") {
        // Opaque black: the last component is alpha.
        SetFloatList(out, {0, 0, 0, 1});
    } else {
        return false;
    }
    return true;
}

PropertyTypeRegistry::PropertyTypeRegistry() : m_baseTypeNames(std::begin(kBaseTypeNames), std::end(kBaseTypeNames)) {}

bool PropertyTypeRegistry::IsDefinedType(const std::string& name) const {
    return IsBaseType(name) || m_enumerations.Get(name) || m_simpleTypes.Get(name) || m_arrayTypes.Get(name);
}

// Resolves one step only and gives any name that is not a simple type back as it is.
std::string PropertyTypeRegistry::GetBaseTypeName(const std::string& typeName) const {
    auto simpleType = m_simpleTypes.Get(typeName);
    return simpleType ? simpleType->base_type() : typeName;
}

bool PropertyTypeRegistry::GetDefaultValue(const CommonProperty& property, Variant& out) const {
    if (property.has_default_value()) {
        out = property.default_value();
        return true;
    }
    std::string type = property.type();
    if (auto simpleType = m_simpleTypes.Get(type)) {
        if (simpleType->has_default_value()) {
            out = simpleType->default_value();
            return true;
        }
        // Continues with the base type, so a simple type over "integer" without a default of its
        // own yields 0.
        type = simpleType->base_type();
    }
    if (auto enumeration = m_enumerations.Get(type)) {
        // Without a declared default the first enumerant is used, so the order of enumerants
        // matters; an enumeration with none has no default.
        if (!enumeration->default_value().empty()) {
            out.set_string_value(enumeration->default_value());
            return true;
        }
        if (enumeration->enumerants_size() == 0) {
            return false;
        }
        out.set_string_value(enumeration->enumerants(0).name());
        return true;
    }
    return GetBaseTypeDefaultValue(type, out);
}

// Each list in info is replaced, not extended, so a message can be filled again.
void PropertyTypeRegistry::FillCommonPropertyInfo(CommonPropertyInfo* info) const {
    CopyAll(m_categories.Values(), info->mutable_categories());
    CopyAll(m_constants.Values(), info->mutable_constants());
    CopyAll(m_simpleTypes.Values(), info->mutable_simple_types());
    CopyAll(m_enumerations.Values(), info->mutable_enumerations());
    CopyAll(m_arrayTypes.Values(), info->mutable_array_types());
}

}  // namespace qv::cfg
