// Reading single and multi-device manifests, and writing entries back as
// configuration manifests.
#include <sparsedevice/manifestprocessor.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/stringutils.h>
#include <virtualdevicedatatypes/configurationsettingutils.h>
#include <virtualdevicedatatypes/propertyparser.h>
#include <virtualdevicedatatypes/typedefinitionparser.h>
#include <virtualdevicedatatypes/variantutils.h>

namespace qv::sd {
namespace {

// Turns manifest JSON into device entries, and entries back into configuration manifests. The
// public calls parse a file or a text and hand the root to ProcessManifestRoot, which takes either
// a Manifests array or one manifest chosen by its ManifestType. An entry is built in a local
// ManifestData and appended to m_datas as the last step, so a refused one leaves nothing half-read
// behind. The readers return false after logging, and for most failures past the parse
// ProcessManifestRoot then empties m_datas, including entries of manifests loaded earlier. The
// GetData calls look entries up, and the ToString functions write their names, labels, types and
// settings.
constexpr float kStandardHertz = 10.0f;
constexpr float kRealtimeHertz = 30.0f;
// Read by the application as "do not sleep".
constexpr float kUnlimitedHertz = 1001.0f;

// The undefined texts every new descriptor starts from.
ChannelDescriptor MakeDefaultDescriptor() {
    // The last two arguments are resizable (false) and user-visible (true).
    // ParseCustomChannelObject takes these and the default producer as fallbacks for members a
    // custom channel leaves out.
    return ChannelDescriptor("undefined", "undefined", "undefined", "undefined", false, true);
}

// jsoncpp marks its styled writer deprecated; its output is the manifest
// text format, so it is used here on purpose.
std::string WriteStyled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

// jsoncpp throws when a value cannot be converted as asked; the readers
// below check each member's type first, so that a member of the wrong type
// fails its manifest with a message naming it. This catch is the last
// resort for a check they lack.
template <typename Body>
bool CatchJsonErrors(const char* function, Body body) {
    // The body's own result passes through unchanged. Exceptions other than jsoncpp's are not
    // caught here and go on to the caller.
    try {
        return body();
    } catch (const Json::Exception& error) {
        LOG_ERROR("%s failed, unexpected JSON value: %s", function, error.what());
        return false;
    }
}

// Absent means there is no such member and the output keeps what the caller put there, which is
// how callers preset a default. Invalid has already been logged by the reader, so callers add a
// message of their own for Absent alone.
enum class Field { Absent, Read, Invalid };

// A text member of object (which may be any value), converted as
// ConvertJsonToText does: a string as is, a number or boolean as jsoncpp
// writes it, null empty. An array or an object is Invalid, logged
// "<context> <key> should be text".
Field ReadTextField(const Json::Value& object, const char* key, const char* context, std::string& out) {
    const Json::Value* member = FindJsonMember(object, key);
    if (member == nullptr) {
        return Field::Absent;
    }
    if (ConvertJsonToText(*member, out) != JsonFieldFault::kNone) {
        LOG_ERROR("%s %s should be text", context, key);
        return Field::Invalid;
    }
    return Field::Read;
}

// A boolean member: a boolean, a number (non-zero is true) or null (false).
// Text, an array or an object is Invalid, logged "<context> <key> should be a
// boolean".
Field ReadBoolField(const Json::Value& object, const char* key, const char* context, bool& out) {
    const Json::Value* member = FindJsonMember(object, key);
    if (member == nullptr) {
        return Field::Absent;
    }
    if (ConvertJsonToBool(*member, out) != JsonFieldFault::kNone) {
        LOG_ERROR("%s %s should be a boolean", context, key);
        return Field::Invalid;
    }
    return Field::Read;
}

// The names of an optional array of channel names; false (logged) when the
// member is there but no array, or an element has no text form.
bool ReadChannelNames(const Json::Value& root, const char* key, const char* what, std::vector<std::string>& out) {
    const Json::Value* names = FindJsonMember(root, key);
    if (names == nullptr) {
        return true;
    }
    if (!names->isArray()) {
        LOG_ERROR("%s should be an array", what);
        return false;
    }
    // Names read before a bad element stay in out; the caller then returns false and drops the
    // whole entry with them.
    for (Json::ArrayIndex i = 0; i < names->size(); ++i) {
        const Json::Value& name = (*names)[i];
        // asString would throw on an array or an object. Other values convert: 7 becomes "7", and
        // null becomes an empty name.
        if (name.isArray() || name.isObject()) {
            LOG_ERROR("%s element %u should be text", what, i);
            return false;
        }
        out.push_back(name.asString());
    }
    return true;
}

// The entry's property definitions, then its settings.
bool ReadPropertiesAndSettings(const Json::Value& root, const std::string& deviceName,
                               cfg::ConfigurationState& state) {
    // Copies the parsed property into a definition of its own, held by a shared pointer, and
    // registers it under the property's name. It returns true in all cases, so it does not itself
    // refuse a property.
    auto registerProperty = [&state](const Json::Value&, cfg::CommonProperty& property) {
        auto definition = std::make_shared<cfg::ConfigurationProperty>();
        *definition->mutable_property() = property;
        state.Properties().Register(property.name(), definition);
        return true;
    };
    if (!cfg::ParseProperties("ConfigurationProperties for '" + deviceName + "'", root, "ConfigurationProperties",
                              state, registerProperty)) {
        return false;
    }
    return cfg::ParseConfigurationSettings(root, "ConfigurationSettings", state);
}

}  // namespace

// An empty path counts as success with nothing loaded. When the file cannot be parsed, the entries
// already held stay as they are, because ProcessManifestRoot is not reached.
bool ManifestProcessor::ProcessManifest(const std::string& path) {
    if (path.empty()) {
        LOG_WARNING("Empty path passed to ManifestProcessor::ProcessManifest");
        return true;
    }
    LOG_VERBOSE("Loading sparse device manifest: %s", path.c_str());
    Json::Value root;
    std::ostringstream errors;
    if (!GetJsonRootOfFile(path, root, errors)) {
        // The second line is why, in one line naming the file (the manifest
        // or one it includes).
        LOG_ERROR("Failed to parse manifest JSON data from %s\n%s", path.c_str(), JoinJsonErrors(errors.str()).c_str());
        return false;
    }
    return ProcessManifest(root);
}

// Works as the path form does, from text in memory: a parse failure leaves the held entries alone,
// and a parsed root takes the same route through ProcessManifest.
bool ManifestProcessor::ProcessManifestString(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    if (!ParseJsonString(text, root, errors)) {
        LOG_ERROR("Failed to parse manifest JSON data\n%s", JoinJsonErrors(errors.str()).c_str());
        return false;
    }
    return ProcessManifest(root);
}

// Catches what is thrown outside the CatchJsonErrors wrappers, which guard single entries and
// channels. Such a throw may come when some entries are already appended, so all are dropped.
bool ManifestProcessor::ProcessManifest(const Json::Value& root) {
    try {
        return ProcessManifestRoot(root);
    } catch (const Json::Exception& error) {
        LOG_ERROR("ManifestProcessor::ProcessManifest failed, unexpected JSON value: %s", error.what());
        Clear();
        return false;
    }
}

// Reads the application's label and name, then either the entries of a Manifests array or the root
// itself as one manifest. Entries are added to those already held, so several manifests can be
// loaded one after another.
bool ManifestProcessor::ProcessManifestRoot(const Json::Value& root) {
    // Member tests on a value that is no object would throw inside jsoncpp.
    if (!root.isObject()) {
        LOG_ERROR("Manifest is not a JSON object");
        Clear();
        return false;
    }
    // Both members are read before either result is tested, so that two bad ones are both logged.
    // They go straight into m_applicationData, which Clear does not reset.
    const Field label = ReadTextField(root, "ApplicationLabel", "Manifest", m_applicationData.label);
    const Field name = ReadTextField(root, "ApplicationName", "Manifest", m_applicationData.name);
    if (label == Field::Invalid || name == Field::Invalid) {
        Clear();
        return false;
    }
    // The fallback needs both an absent member and an empty label: a label from an earlier
    // manifest is kept, and one given as "" in this manifest stays empty.
    if (label == Field::Absent && m_applicationData.label.empty()) {
        m_applicationData.label = "Unknown Application";
    }
    if (name == Field::Absent && m_applicationData.name.empty()) {
        m_applicationData.name = "UnknownApplication";
    }

    if (const Json::Value* found = FindJsonMember(root, "Manifests")) {
        const Json::Value& manifests = *found;
        if (!manifests.isArray()) {
            LOG_ERROR("Found Manifests entry for multiple manifests, but not expected array type");
            return false;
        }
        LOG_VERBOSE("Processing multiple manifests...");
        bool ok = true;
        for (Json::ArrayIndex i = 0; i < manifests.size() && ok; ++i) {
            // A null element ends the list without an error; elements after it are not read.
            if (manifests[i].isNull()) {
                break;
            }
            // Entries of the array take this route whatever their ManifestType, so one marked
            // "Configuration" also needs a DeviceType here.
            ok = ProcessSparseDeviceManifest(manifests[i]);
        }
        if (!ok) {
            Clear();
            return false;
        }
        // The whole of m_datas is sorted, with entries from earlier manifests. The sort must be
        // stable because configuration entries may share a name: GetData by name returns the first
        // match, which stays the one loaded first.
        std::stable_sort(m_datas.begin(), m_datas.end(), [](const ManifestData& a, const ManifestData& b) {
            return a.deviceName < b.deviceName;
        });
        return true;
    }

    std::string type;
    const Field typeField = ReadTextField(root, "ManifestType", "Manifest", type);
    // An absent type leaves the text empty and goes on to the "Invalid Manifest type" branch
    // below, where ok stays false and the entries are cleared.
    if (typeField == Field::Absent) {
        LOG_ERROR("Manifest does not contain a ManifestType field which is required");
    } else if (typeField == Field::Invalid) {
        Clear();
        return false;
    }
    bool ok = false;
    if (type == "SparseDevice") {
        ok = ProcessSparseDeviceManifest(root);
    } else if (type == "Configuration") {
        ok = ProcessConfigurationManifest(root);
    } else {
        LOG_ERROR("Invalid Manifest type");
    }
    if (!ok) {
        Clear();
    }
    return ok;
}

// Turns a jsoncpp exception from a single entry into a logged false, so the Manifests loop ends as
// it does for other refused entries.
bool ManifestProcessor::ProcessSparseDeviceManifest(const Json::Value& root) {
    return CatchJsonErrors("ManifestProcessor::ProcessSparseDeviceManifest",
                           [&] { return ProcessSparseDeviceObject(root); });
}

// Reads one entry in full: names, type definitions, properties and settings, update rate and
// channels. The order matters at the start, since the device name serves the duplicate check and
// the later messages.
bool ManifestProcessor::ProcessSparseDeviceObject(const Json::Value& root) {
    ManifestData data;
    const Field name = ReadTextField(root, "DeviceName", "Manifest", data.deviceName);
    if (name != Field::Read) {
        if (name == Field::Absent) {
            LOG_ERROR("Manifest does not contain a DeviceName field which is required");
        }
        return false;
    }
    // The name keys the device's pipe, its registration and its settings.
    if (data.deviceName.empty()) {
        // Reached for a DeviceName of "" and also for null, which ReadTextField reads as empty
        // text.
        LOG_ERROR("Manifest has an empty DeviceName, a device needs a name");
        return false;
    }
    std::string manifestType;
    if (ReadTextField(root, "ManifestType", data.deviceName.c_str(), manifestType) == Field::Invalid) {
        return false;
    }
    // A configuration entry may repeat a name already held and is then appended as a further
    // entry; other entries must have a new name. An absent ManifestType counts as not being a
    // configuration.
    const bool configuration = manifestType == "Configuration";
    if (!configuration && HasData(data.deviceName)) {
        LOG_ERROR("Found duplicate entry for device %s in multi-manifest, which is forbidden", data.deviceName.c_str());
        return false;
    }
    // Points into data.deviceName, so that name must not change, nor data be moved, while the
    // pointer is in use. The move comes at the very end.
    const char* device = data.deviceName.c_str();
    const Field label = ReadTextField(root, "DeviceLabel", device, data.deviceLabel);
    if (label == Field::Invalid) {
        return false;
    }
    // Only an absent label takes the device's name. A label of null or "" is read as empty and
    // stays so.
    if (label == Field::Absent) {
        data.deviceLabel = data.deviceName;
    }
    const Field type = ReadTextField(root, "DeviceType", device, data.deviceType);
    if (type != Field::Read) {
        if (type == Field::Absent) {
            LOG_ERROR("Manifest does not contain a DeviceType field which is required");
        }
        return false;
    }

    cfg::ConfigurationState& state = data.configurationState;
    if (!cfg::ParseTypeDefinitions(root, state)) {
        return false;
    }
    // Runs after the type definitions are parsed, so an element type is looked up among all those
    // the entry registered, whatever their order. An undefined one is a warning and does not
    // refuse the entry.
    for (const auto& entry : state.ArrayTypes().GetMap()) {
        const cfg::ArrayType& arrayType = *entry.second;
        if (!state.IsDefinedType(arrayType.element_type())) {
            LOG_FORCED(kLogWarning, "%s has undefined element type '%s'",
                       (data.deviceName + "." + arrayType.name()).c_str(), arrayType.element_type().c_str());
        }
    }

    if (!ReadPropertiesAndSettings(root, data.deviceName, state)) {
        return false;
    }

    // Without the member, updateHertz keeps the value ManifestData starts with. A member that is
    // there but null is refused by ParseUpdateHertz.
    const Json::Value* hertz = FindJsonMember(root, "UpdateHertz");
    if (hertz != nullptr && !ParseUpdateHertz(*hertz, data.updateHertz)) {
        return false;
    }
    if (!ReadChannelNames(root, "ProducerChannels", "Producer Channels", data.producerChannelNames) ||
        !ReadChannelNames(root, "ObserverChannels", "Observer Channels", data.observerChannelNames)) {
        return false;
    }
    // The member is optional, and a value that is no array is passed over without a message.
    // Within an array, one bad channel refuses the whole device.
    const Json::Value& customChannels = JsonMemberOrNull(root, "CustomChannels");
    if (customChannels.isArray()) {
        for (const Json::Value& channel : customChannels) {
            ChannelDescriptor descriptor = MakeDefaultDescriptor();
            if (!ParseCustomChannel(channel, descriptor)) {
                return false;
            }
            data.customChannels.push_back(std::move(descriptor));
        }
    }
    // Anything but a real boolean leaves the default in place, so 1 or "true" does not switch it
    // on.
    const Json::Value& automap = JsonMemberOrNull(root, "AutomapProducerChannels");
    if (automap.isBool()) {
        data.automapProducerChannels = automap.asBool();
    }
    m_datas.push_back(std::move(data));
    return true;
}

// The same guard as for a sparse device entry, with its own function name in the log line.
bool ManifestProcessor::ProcessConfigurationManifest(const Json::Value& root) {
    return CatchJsonErrors("ManifestProcessor::ProcessConfigurationManifest",
                           [&] { return ProcessConfigurationObject(root); });
}

// Reads a root whose ManifestType is "Configuration". It takes fewer members than
// ProcessSparseDeviceObject: no type definitions, update rate or channels are looked at, and
// DeviceType may be absent. A name already held is refused here, where the Manifests route lets
// configurations repeat one.
bool ManifestProcessor::ProcessConfigurationObject(const Json::Value& root) {
    ManifestData data;
    const Field name = ReadTextField(root, "DeviceName", "Manifest", data.deviceName);
    if (name != Field::Read) {
        if (name == Field::Absent) {
            LOG_ERROR("Manifest does not contain a DeviceName field which is required");
        }
        return false;
    }
    if (HasData(data.deviceName)) {
        LOG_ERROR("Found duplicate entry for device %s in multi-manifest, which is forbidden", data.deviceName.c_str());
        return false;
    }
    const char* device = data.deviceName.c_str();
    const Field label = ReadTextField(root, "DeviceLabel", device, data.deviceLabel);
    // Only a DeviceType that has no text form fails; an absent one leaves deviceType as it was.
    if (label == Field::Invalid || ReadTextField(root, "DeviceType", device, data.deviceType) == Field::Invalid) {
        return false;
    }
    if (label == Field::Absent) {
        data.deviceLabel = data.deviceName;
    }

    if (!ReadPropertiesAndSettings(root, data.deviceName, data.configurationState)) {
        return false;
    }
    m_datas.push_back(std::move(data));
    return true;
}

// Takes a number as it stands or one of three words in any letter case. For example, 60 gives 60,
// "RealTime" is lowered to "realtime" and gives 30, and the text "60" is refused, since digits in
// a string are not converted. On a refusal hertz is left unchanged.
bool ManifestProcessor::ParseUpdateHertz(const Json::Value& value, float& hertz) {
    // The isBool test keeps true from passing as the number 1, should isNumeric count booleans. A
    // boolean then fails the string test below and is refused.
    if (value.isNumeric() && !value.isBool()) {
        hertz = value.asFloat();
        return true;
    }
    if (!value.isString()) {
        LOG_FORCED(kLogError, "UpdateHertz should be a numeric or a string");
        return false;
    }
    const std::string text = ToLower(value.asString());
    if (text == "standard") {
        hertz = kStandardHertz;
    } else if (text == "realtime") {
        hertz = kRealtimeHertz;
    } else if (text == "unlimited") {
        hertz = kUnlimitedHertz;
    } else {
        LOG_FORCED(kLogError, "UpdateHertz should be standard, realtime, or unlimited");
        return false;
    }
    return true;
}

// A jsoncpp exception here becomes false, which makes ProcessSparseDeviceObject refuse the device
// the channel belongs to.
bool ManifestProcessor::ParseCustomChannel(const Json::Value& value, ChannelDescriptor& descriptor) {
    return CatchJsonErrors("ManifestProcessor::ParseCustomChannel",
                           [&] { return ParseCustomChannelObject(value, descriptor); });
}

// Collects the values in locals and replaces descriptor at the end, so a failure leaves the
// caller's descriptor untouched. With the default descriptor, a ChannelName of "depth" and a
// ChannelType of "image" alone give the label "depth", the producer "undefined", not resizable and
// visible to the user.
bool ManifestProcessor::ParseCustomChannelObject(const Json::Value& value, ChannelDescriptor& descriptor) {
    const char* context = "Custom Channel";
    std::string name;
    const Field nameField = ReadTextField(value, "ChannelName", context, name);
    if (nameField != Field::Read) {
        if (nameField == Field::Absent) {
            LOG_ERROR("Custom Channel does not have a ChannelName field which is required");
        }
        return false;
    }
    // Preset to the name, which stays when ChannelLabel is absent.
    std::string label = name;
    std::string type;
    // This and the two flags start from the descriptor passed in, so absent members keep its
    // values.
    std::string defaultProducer = descriptor.GetDefaultProducer();
    bool resizable = descriptor.IsResizable();
    bool userVisible = descriptor.IsUserVisible();
    if (ReadTextField(value, "ChannelLabel", context, label) == Field::Invalid) {
        return false;
    }
    const Field typeField = ReadTextField(value, "ChannelType", context, type);
    if (typeField != Field::Read) {
        if (typeField == Field::Absent) {
            LOG_ERROR("Custom Channel does not have a ChannelType field which is required");
        }
        return false;
    }
    if (ReadTextField(value, "DefaultProducer", context, defaultProducer) == Field::Invalid ||
        ReadBoolField(value, "Resizable", context, resizable) == Field::Invalid ||
        ReadBoolField(value, "UserVisible", context, userVisible) == Field::Invalid) {
        return false;
    }
    descriptor = ChannelDescriptor(name, label, type, defaultProducer, resizable, userVisible);
    return true;
}

// Drops the device entries but leaves m_applicationData, so a label or name read before still
// counts as already set for the next manifest.
void ManifestProcessor::Clear() { m_datas.clear(); }

// Meant for a caller that expects one entry; it creates one rather than fail, so an empty
// processor holds an entry afterwards. The reference points into m_datas and does not outlast a
// Clear or an insertion.
ManifestProcessor::ManifestData& ManifestProcessor::GetData() {
    if (m_datas.empty()) {
        LOG_WARNING("No manifest data found, creating empty data...");
        m_datas.emplace_back();
    } else if (m_datas.size() > 1) {
        LOG_WARNING("More than one manifest data entry found, returning first data entry");
    }
    return m_datas.front();
}

// Finds the entry of that name or creates one holding just the name, so the result is not null. It
// points into the vector: an insertion, here or by a later load, can move the entries and leave
// pointers obtained earlier dangling.
ManifestProcessor::ManifestData* ManifestProcessor::GetData(const std::string& name) {
    // A linear search: entries appended by single manifests need not be in
    // order. A new entry goes to its sorted place.
    for (ManifestData& data : m_datas) {
        if (data.deviceName == name) {
            return &data;
        }
    }
    LOG_WARNING("Unable to find manifest entry for %s, creating empty data...", name.c_str());
    auto byName = [](const ManifestData& data, const std::string& key) { return data.deviceName < key; };
    // With the entries "a" and "c", the name "b" is placed before "c", which keeps the order that
    // ProcessManifestRoot's sort set up.
    auto place = std::lower_bound(m_datas.begin(), m_datas.end(), name, byName);
    ManifestData data;
    data.deviceName = name;
    return &*m_datas.insert(place, std::move(data));
}

// The const form cannot create an entry: it returns null for an unknown name, without logging, and
// the caller has to test for that.
const ManifestProcessor::ManifestData* ManifestProcessor::GetData(const std::string& name) const {
    for (const ManifestData& data : m_datas) {
        if (data.deviceName == name) {
            return &data;
        }
    }
    return nullptr;
}

// Hands out the vector itself, so changes made through the reference change the processor's own
// entries. An empty vector is logged but still returned.
std::vector<ManifestProcessor::ManifestData>& ManifestProcessor::GetDatas() {
    if (m_datas.empty()) {
        LOG_WARNING("Manifest datas empty");
    }
    return m_datas;
}

// Compares names exactly, letter case included. The entry readers use it before appending, to
// refuse a duplicate.
bool ManifestProcessor::HasData(const std::string& name) const {
    return std::any_of(m_datas.begin(), m_datas.end(),
                       [&name](const ManifestData& data) { return data.deviceName == name; });
}

// Writes the entry as a configuration whatever manifest it was read from. Type definitions,
// property definitions, the update rate and the channels are not written, so the result cannot
// stand in for a sparse device's full manifest.
Json::Value ManifestDataToJson(const ManifestProcessor::ManifestData& data) {
    Json::Value root(Json::objectValue);
    root["DeviceName"] = data.deviceName;
    root["DeviceLabel"] = data.deviceLabel;
    root["DeviceType"] = data.deviceType;
    root["ManifestType"] = "Configuration";
    Json::Value settings(Json::objectValue);
    for (const cfg::ConfigurationSetting& setting : data.configurationState.CopySettings()) {
        Json::Value value;
        // A setting without a value converts as the empty variant, which the
        // converter refuses (and logs): such settings are left out.
        const cfg::Variant& variant = setting.has_value() ? setting.value() : cfg::Variant::default_instance();
        if (cfg::ConvertVariantToJson(variant, value)) {
            settings[setting.name()] = value;
        }
    }
    // Written even when no setting converted, as an empty object.
    root["ConfigurationSettings"] = settings;
    return root;
}

// The result is a single manifest; its ManifestType sends it to ProcessConfigurationManifest when
// it is read back.
std::string ManifestDataToString(const ManifestProcessor::ManifestData& data) {
    return WriteStyled(ManifestDataToJson(data));
}

// Writes the entries in the order given, under Manifests, so reading the text back takes the array
// route of ProcessManifestRoot. There their "Configuration" type lets them join entries of the
// same name. An empty vector gives an empty array, which loads as success with no entries.
std::string ManifestDatasToString(const std::vector<ManifestProcessor::ManifestData>& datas) {
    Json::Value root(Json::objectValue);
    root["Version"] = 2;
    Json::Value manifests(Json::arrayValue);
    for (const ManifestProcessor::ManifestData& data : datas) {
        manifests.append(ManifestDataToJson(data));
    }
    root["Manifests"] = manifests;
    return WriteStyled(root);
}

}  // namespace qv::sd
