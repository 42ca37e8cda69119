// Variants to and from JSON and text, and coercion to property types.
#include <virtualdevicedatatypes/variantutils.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/propertytyperegistry.h>

#include <utils/stringutils.h>

namespace qv::cfg {
namespace {

// Base types whose values are held as a float list. CoerceVariantToType uses the names to decide
// when a list of integers may be widened.
const char* const kFloatListTypeNames[] = {"floatList", "point2", "point3", "vec3", "vec4", "rgb", "rgba", "quat"};

bool IsFloatListType(const std::string& name) {
    for (const char* candidate : kFloatListTypeNames) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// Tells an empty list of any element kind from everything else; scalars, maps and unset values
// give false. It's needed because an empty JSON array carries no element type and so may hold the
// wrong list kind.
bool IsEmptyList(const Variant& value) {
    switch (value.value_case()) {
        case Variant::kStringList:
            return value.string_list().values_size() == 0;
        case Variant::kIntList:
            return value.int_list().values_size() == 0;
        case Variant::kFloatList:
            return value.float_list().values_size() == 0;
        case Variant::kBoolList:
            return value.bool_list().values_size() == 0;
        case Variant::kNamedMapList:
            return value.named_map_list().values_size() == 0;
        default:
            return false;
    }
}

// Converts every element on its own, finds one kind that fits them all, then packs the values into
// the list of that kind. The caller has already cleared out.
bool ConvertArray(const std::string& context, const Json::Value& json, Variant& out) {
    // With no element to judge by, the result is an empty string list; the mutable call alone
    // selects that kind. CoerceVariantToType can later swap it for the default of the wanted type.
    // Returning here also guarantees that elements[0] exists below.
    if (json.empty()) {
        out.mutable_string_list();
        return true;
    }
    std::vector<Variant> elements(json.size());
    for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
        if (!ConvertJsonToVariant(context + "." + std::to_string(i), json[i], elements[i])) {
            return false;
        }
    }
    // The first element sets the kind and the rest must match it, except that integers and floats
    // mix and turn the whole list into floats. For [1, 2.5, 3] the kind goes from integer to float
    // at 2.5 and stays there at 3, so the result is 1, 2.5, 3 as floats.
    int common = elements[0].value_case();
    for (const Variant& element : elements) {
        const int kind = element.value_case();
        if (kind == common) {
            continue;
        }
        const bool numbers = (kind == Variant::kIntValue || kind == Variant::kFloatValue) &&
                             (common == Variant::kIntValue || common == Variant::kFloatValue);
        if (!numbers) {
            LOG_ERROR("Array in %s must have homogenous elements", context.c_str());
            return false;
        }
        common = Variant::kFloatValue;
    }
    switch (common) {
        case Variant::kStringValue: {
            StringList* list = out.mutable_string_list();
            for (const Variant& element : elements) {
                list->add_values(element.string_value());
            }
            return true;
        }
        case Variant::kIntValue: {
            IntList* list = out.mutable_int_list();
            for (const Variant& element : elements) {
                list->add_values(element.int_value());
            }
            return true;
        }
        case Variant::kFloatValue: {
            FloatList* list = out.mutable_float_list();
            for (const Variant& element : elements) {
                // A float list can still contain integer elements at this point, and reading
                // float_value() from one of those would give 0.
                list->add_values(element.has_int_value() ? static_cast<float>(element.int_value())
                                                         : element.float_value());
            }
            return true;
        }
        case Variant::kBoolValue: {
            BoolList* list = out.mutable_bool_list();
            for (const Variant& element : elements) {
                list->add_values(element.bool_value());
            }
            return true;
        }
        case Variant::kNamedMap: {
            NamedMapList* list = out.mutable_named_map_list();
            for (Variant& element : elements) {
                // Swap moves the map's contents without copying them. The local elements are empty
                // afterwards, which is fine as nothing reads them again.
                list->add_values()->Swap(element.mutable_named_map());
            }
            return true;
        }
        // A list can't hold other lists, so [[1], [2]] is refused here. Lists of different kinds,
        // as in [[1], ["a"]], have already failed the check for a common kind.
        case Variant::kStringList:
        case Variant::kIntList:
        case Variant::kFloatList:
        case Variant::kBoolList:
            LOG_ERROR("Array in %s must consist of scalar elements (not lists)", context.c_str());
            return false;
        default:
            LOG_ERROR("Unexpected value in %s", context.c_str());
            return false;
    }
}

// Begins with an empty object, so a map without fields becomes {} and not null. If two fields
// share a name the later one replaces the earlier, and after a failure out holds the members
// converted so far.
bool ConvertNamedMapToJson(const NamedMap& map, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    for (const NamedMapFieldEntry& entry : map.fields()) {
        Json::Value member;
        if (!ConvertVariantToJson(entry.value(), member)) {
            return false;
        }
        out[entry.name()] = std::move(member);
    }
    return true;
}

// Calls back into VariantToString for each value, so nested maps are written to their full depth.
// Strings are quoted here whatever the outer caller asked for, as in {"mode": "fast", "count": 2}.
void WriteNamedMap(std::ostream& text, const NamedMap& map) {
    text << "{";
    for (int i = 0; i < map.fields_size(); ++i) {
        const NamedMapFieldEntry& entry = map.fields(i);
        text << (i ? ", " : "") << '"' << entry.name() << "\": " << VariantToString(entry.value(), true);
    }
    text << "}";
}

// Shared by the lists of scalars. Strings come out without quotes, as in [a, b], and booleans
// appear as true or false only because VariantToString has set boolalpha on the stream.
template <typename List>
void WriteList(std::ostream& text, const List& list) {
    text << "[";
    for (int i = 0; i < list.values_size(); ++i) {
        text << (i ? ", " : "") << list.values(i);
    }
    text << "]";
}

// Reads the whole text as a number with parse (strtoll or strtof style).
// Returns 1 for success, 0 when a number was read but text follows it, -1 when
// no number in range could be read.
template <typename Number, typename Parse>
int ReadNumber(const std::string& text, Parse parse, Number& number) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // The parse functions set errno on a range error but never reset it, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    number = parse(begin, &end);
    // No digits leaves end at the start, which covers empty text as well. So "12" gives 1, "12abc"
    // gives 0 with number 12, and "abc" or an integer too large for the type gives -1.
    if (end == begin || errno == ERANGE) {
        return -1;
    }
    return end == begin + text.size() ? 1 : 0;
}

// Turns a string value into the kind that the base type needs, replacing it in place. It's reached
// for base types other than "string"; base has to be the resolved name, not that of a derived
// type.
bool CoerceString(Variant& value, const std::string& base, const PropertyTypeRegistry& registry) {
    // This must be a copy: setting another kind on the variant discards its string, and the
    // messages and comparisons below still need the text.
    const std::string text = value.string_value();
    if (base == "boolean") {
        // The comparison is exact, so only these lower-case spellings are accepted.
        for (const char* yes : {"true", "1", "yes", "y", "t"}) {
            if (text == yes) {
                value.set_bool_value(true);
                return true;
            }
        }
        for (const char* no : {"false", "0", "no", "n", "f"}) {
            if (text == no) {
                value.set_bool_value(false);
                return true;
            }
        }
        LOG_FORCED(kLogError, "Unexpected value for boolean: %s", text.c_str());
        return false;
    }
    if (base == "integer") {
        long long number = 0;
        const int read = ReadNumber(text, [](const char* s, char** e) { return std::strtoll(s, e, 10); }, number);
        // The number is stored even when other text follows it, though the call then fails:
        // "12abc" leaves the integer 12 in value and returns false. Callers have to go by the
        // result and not by the kind value has afterwards.
        if (read >= 0) {
            value.set_int_value(number);
        }
        if (read <= 0) {
            LOG_FORCED(kLogError, "Unexpected value for integer: %s", text.c_str());
            return false;
        }
        return true;
    }
    if (base == "float") {
        float number = 0;
        // A number beyond the range of a float, such as 1e50, counts as unreadable and leaves
        // value as the original string.
        const int read = ReadNumber(text, [](const char* s, char** e) { return std::strtof(s, e); }, number);
        if (read >= 0) {
            value.set_float_value(number);
        }
        if (read <= 0) {
            LOG_FORCED(kLogError, "Unexpected value for float: %s", text.c_str());
            return false;
        }
        return true;
    }
    // With "any" the text stays a string; no attempt is made to see a number or a boolean in it.
    if (base == "any") {
        return true;
    }
    // Enumerants are matched without regard to case, but the declared spelling is what gets
    // stored: "FAST" becomes "Fast" if that is the enumerant's name. The value remains a string,
    // and labels are not considered.
    if (auto enumeration = registry.Enumerations().Get(base)) {
        const std::string lowered = ToLower(text);
        for (const Enumerant& enumerant : enumeration->enumerants()) {
            if (ToLower(enumerant.name()) == lowered) {
                value.set_string_value(enumerant.name());
                return true;
            }
        }
        LOG_FORCED(kLogError, "Unrecognized enumerant '%s' for '%s'", text.c_str(), base.c_str());
        return false;
    }
    // For the remaining base types the text is taken as JSON, so "[0.5, 1.5]" becomes a float list
    // and an object becomes a named map. The text itself serves as the context in error messages.
    Json::Value parsed;
    std::ostringstream errors;
    if (!ParseJsonString(text, parsed, errors)) {
        LOG_FORCED(kLogError, "Failed to convert from string: %s", errors.str().c_str());
        return false;
    }
    return ConvertJsonToVariant(text, parsed, value);
}

}  // namespace

// Calls itself for arrays and objects, extending the context with the index or member name so that
// an error points to the exact spot, such as Constants.Sizes.2. Any earlier value in out is
// dropped first, and after a failure out can hold a partial map.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, Variant& out) {
    out.clear_value();
    switch (json.type()) {
        case Json::nullValue:
            // Null is an error at every depth, so one null inside an array or object fails the
            // whole value. Callers with optional keys test for null before they get here.
            LOG_ERROR("%s cannot contain null value", context.c_str());
            return false;
        case Json::intValue:
            out.set_int_value(json.asInt64());
            return true;
        case Json::uintValue:
            // A setting's integer is signed: a number above its range is not
            // read as another (2^64 - 1 is not -1).
            if (json.asUInt64() > static_cast<uint64_t>(INT64_MAX)) {
                LOG_ERROR("%s holds %llu, more than a 64-bit integer holds", context.c_str(),
                          static_cast<unsigned long long>(json.asUInt64()));
                return false;
            }
            out.set_int_value(static_cast<int64_t>(json.asUInt64()));
            return true;
        case Json::realValue:
            // Doubles are narrowed to float, so digits beyond a float's precision are lost.
            out.set_float_value(static_cast<float>(json.asDouble()));
            return true;
        case Json::stringValue:
            out.set_string_value(json.asString());
            return true;
        case Json::booleanValue:
            out.set_bool_value(json.asBool());
            return true;
        case Json::arrayValue:
            return ConvertArray(context, json, out);
        case Json::objectValue: {
            // Selecting the map before the loop makes {} an empty named map instead of an unset
            // value.
            NamedMap* map = out.mutable_named_map();
            for (const std::string& name : json.getMemberNames()) {
                // The entry is filled outside the map and swapped in once its value has converted,
                // so a bad member is never added. Fields follow the order of getMemberNames(),
                // which is sorted by name and not the order in the document.
                NamedMapFieldEntry entry;
                if (!ConvertJsonToVariant(context + "." + name, json[name], *entry.mutable_value())) {
                    return false;
                }
                entry.set_name(name);
                map->add_fields()->Swap(&entry);
            }
            return true;
        }
    }
    return false;
}

// The counterpart of ConvertJsonToVariant. The list cases start from an explicit array, so that an
// empty list is written as [] and not as null; a variant with no value set has no JSON form and
// gives false.
bool ConvertVariantToJson(const Variant& value, Json::Value& out) {
    switch (value.value_case()) {
        case Variant::kStringValue:
            out = value.string_value();
            return true;
        case Variant::kIntValue:
            // The cast names the 64-bit type that Json::Value has a constructor for, whatever type
            // int64_t is on the platform.
            out = Json::Value(static_cast<Json::Int64>(value.int_value()));
            return true;
        case Variant::kFloatValue:
            // Widening keeps the float's exact value, so a setting read as 0.1 comes back as about
            // 0.10000000149.
            out = Json::Value(static_cast<double>(value.float_value()));
            return true;
        case Variant::kBoolValue:
            out = value.bool_value();
            return true;
        case Variant::kStringList:
            out = Json::Value(Json::arrayValue);
            for (const std::string& element : value.string_list().values()) {
                out.append(element);
            }
            return true;
        case Variant::kIntList:
            out = Json::Value(Json::arrayValue);
            for (int64_t element : value.int_list().values()) {
                out.append(Json::Value(static_cast<Json::Int64>(element)));
            }
            return true;
        case Variant::kFloatList:
            out = Json::Value(Json::arrayValue);
            for (float element : value.float_list().values()) {
                out.append(static_cast<double>(element));
            }
            return true;
        case Variant::kBoolList:
            out = Json::Value(Json::arrayValue);
            for (bool element : value.bool_list().values()) {
                out.append(element);
            }
            return true;
        case Variant::kNamedMap:
            return ConvertNamedMapToJson(value.named_map(), out);
        case Variant::kNamedMapList:
            out = Json::Value(Json::arrayValue);
            for (const NamedMap& map : value.named_map_list().values()) {
                Json::Value element;
                if (!ConvertNamedMapToJson(map, element)) {
                    return false;
                }
                out.append(std::move(element));
            }
            return true;
        default:
            LOG_ERROR("Unexpected variant type %d not processed", static_cast<int>(value.value_case()));
            return false;
    }
}

// Brings value to the kind that typeName finally rests on and changes it in place. The conversions
// are tried from the most specific on, and what is left is checked against the kind of the base
// type's default.
bool CoerceVariantToType(Variant& value, const std::string& typeName, const PropertyTypeRegistry& registry) {
    const std::string base = registry.GetBaseTypeName(typeName);
    // Strings are settled first, since text can stand for any kind. If the base type is "string"
    // no conversion is wanted and the value goes on to the kind check.
    if (base != "string" && value.has_string_value()) {
        return CoerceString(value, base, registry);
    }
    // JSON written as 1 arrives as an integer, so a float type has to accept it. There is no step
    // the other way from float to integer.
    if (value.has_int_value() && base == "float") {
        value.set_float_value(static_cast<float>(value.int_value()));
        return true;
    }
    if (value.has_int_list() && IsFloatListType(base)) {
        // The floats are collected separately because the lists share one slot in the variant:
        // mutable_float_list() discards the integers, so they must be read before it's called.
        FloatList floats;
        for (int64_t element : value.int_list().values()) {
            floats.add_values(static_cast<float>(element));
        }
        value.mutable_float_list()->Swap(&floats);
        return true;
    }
    // Maps are accepted by kind alone, without a look at their fields or at a default.
    if ((value.has_named_map() && base == "namedMap") || (value.has_named_map_list() && base == "namedMapList")) {
        return true;
    }
    Variant defaultValue;
    // The default stands in for a description of the type, and just its kind is compared. If the
    // base type provides no default there is nothing to compare with, and the value passes
    // unchanged.
    if (GetBaseTypeDefaultValue(base, defaultValue) && defaultValue.value_case() != value.value_case()) {
        // An empty JSON array was stored as a string list, so for a list of another kind it
        // arrives here as a mismatch. It's replaced by the default instead of being refused.
        if (IsEmptyList(value)) {
            value = defaultValue;
            return true;
        }
        return false;
    }
    return true;
}

// Stores the text as a string and lets the coercion do the rest, so "2.5" for a float type gives
// the float 2.5. On failure out isn't cleared and may hold the text or a partial result.
bool ConvertStringToVariant(const std::string& typeName, const std::string& text, const PropertyTypeRegistry& registry,
                            Variant& out) {
    out.set_string_value(text);
    return CoerceVariantToType(out, typeName, registry);
}

// Gives text for every kind, including an unset value, and so never fails. quoteStrings affects a
// string at the top only: list elements stay unquoted and strings inside maps are quoted
// regardless.
std::string VariantToString(const Variant& value, bool quoteStrings) {
    std::ostringstream text;
    text << std::boolalpha;
    switch (value.value_case()) {
        case Variant::VALUE_NOT_SET:
            text << "(not set)";
            break;
        case Variant::kStringValue:
            if (quoteStrings) {
                text << '"' << value.string_value() << '"';
            } else {
                text << value.string_value();
            }
            break;
        case Variant::kIntValue:
            text << value.int_value();
            break;
        case Variant::kFloatValue:
            // The stream's default of six significant digits applies, so 0.1234567 is written as
            // 0.123457 and reading the text back may not give the same float.
            text << value.float_value();
            break;
        case Variant::kBoolValue:
            text << value.bool_value();
            break;
        case Variant::kStringList:
            WriteList(text, value.string_list());
            break;
        case Variant::kIntList:
            WriteList(text, value.int_list());
            break;
        case Variant::kFloatList:
            WriteList(text, value.float_list());
            break;
        case Variant::kBoolList:
            WriteList(text, value.bool_list());
            break;
        case Variant::kNamedMap:
            WriteNamedMap(text, value.named_map());
            break;
        case Variant::kNamedMapList: {
            const NamedMapList& list = value.named_map_list();
            text << "[";
            for (int i = 0; i < list.values_size(); ++i) {
                text << (i ? ", " : "");
                WriteNamedMap(text, list.values(i));
            }
            text << "]";
            break;
        }
        default:
            text << "(unsupported setting data type " << static_cast<int>(value.value_case()) << ")";
            break;
    }
    return text.str();
}

// Takes the value of value_case() as a plain int. The scalar names are the same as the base type
// names that CoerceString compares with, so they must be changed together; an unset or unknown
// kind gives empty text.
std::string VariantTypeName(int valueCase) {
    switch (valueCase) {
        case Variant::kStringValue:
            return "string";
        case Variant::kIntValue:
            return "integer";
        case Variant::kFloatValue:
            return "float";
        case Variant::kBoolValue:
            return "boolean";
        case Variant::kStringList:
            return "stringList";
        case Variant::kIntList:
            return "integerList";
        case Variant::kFloatList:
            return "floatList";
        case Variant::kBoolList:
            return "booleanList";
        case Variant::kNamedMap:
            return "namedMap";
        case Variant::kNamedMapList:
            return "namedMapList";
        default:
            return "";
    }
}

// Accepts integers too, because a whole number in JSON is stored as one. Strings aren't parsed,
// and any other kind logs a warning and gives defaultValue.
float GetVariantFloat(const std::string& name, const Variant& value, float defaultValue) {
    if (value.has_float_value()) {
        return value.float_value();
    }
    if (value.has_int_value()) {
        // A float holds whole numbers exactly up to 2^24, so a larger integer may be rounded:
        // 16777217 becomes 16777216.
        return static_cast<float>(value.int_value());
    }
    LOG_WARNING("Expected float or integer for '%s', got type %d", name.c_str(), static_cast<int>(value.value_case()));
    return defaultValue;
}

}  // namespace qv::cfg
