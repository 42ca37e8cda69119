// ManifestProcessor: reads device manifests (single or multi-device JSON) into
// one entry per device, and writes entries back as configuration manifests.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include <virtualdevicedatatypes/channeldescriptor.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv::sd {

// Not safe for use from several threads: the application loads its processor
// on the main thread before any device runs; devices copy their entry.
class ManifestProcessor {
public:
    // The application's own data; survives Clear and later loads that lack it.
    struct ApplicationData {
        std::string name;
        std::string label;
        // Set only from the command line; devices then do not ask the hub to
        // map their producer channels automatically.
        bool noAutoMapping = false;
    };

    // One device's entry. Copied and moved as a value: the custom channel
    // descriptors are held by value, so every copy owns its own and a device
    // hands its channel factory fresh copies. The configuration state follows
    // ConfigurationState's copy rules (copies share setting records).
    struct ManifestData {
        std::string deviceType;
        std::string deviceName;
        std::string deviceLabel;
        // Updates per second; 0 when the manifest gives none (the device keeps
        // its own rate). 1001 stands for "unlimited".
        float updateHertz = 0.0f;
        std::vector<std::string> producerChannelNames;
        std::vector<std::string> observerChannelNames;
        std::vector<ChannelDescriptor> customChannels;
        cfg::ConfigurationState configurationState;
        bool automapProducerChannels = true;
    };

    // Reads the file (its "Includes" resolved relative to its own directory)
    // and processes it. An empty path loads nothing and succeeds.
    bool ProcessManifest(const std::string& path);
    bool ProcessManifest(const char* path) { return ProcessManifest(std::string(path)); }
    // Manifest text, comments allowed.
    bool ProcessManifestString(const std::string& text);
    // A parsed manifest in either form. On failure no entry remains, except
    // when "Manifests" is not an array (earlier entries stay).
    bool ProcessManifest(const Json::Value& root);
    // Each appends one entry; on failure the new entry is dropped and earlier
    // ones stay for the caller to clear.
    bool ProcessSparseDeviceManifest(const Json::Value& root);
    bool ProcessConfigurationManifest(const Json::Value& root);

    // A number, or "standard" (10), "realtime" (30), "unlimited" (1001) in
    // any letter case.
    static bool ParseUpdateHertz(const Json::Value& value, float& hertz);
    // Fills the fields the channel object names; the others stay as given.
    static bool ParseCustomChannel(const Json::Value& value, ChannelDescriptor& descriptor);

    // Drops every entry; the application data stays.
    void Clear();

    // The first entry; an empty one is appended (with a warning) when there
    // is none. Warns when there are several.
    ManifestData& GetData();
    // The entry of that device, created empty (with a warning) at its sorted
    // place when missing. Never null.
    ManifestData* GetData(const std::string& name);
    // The entry of that device, or null.
    const ManifestData* GetData(const std::string& name) const;
    // Warns when there is no entry.
    std::vector<ManifestData>& GetDatas();
    // The same without the warning.
    const std::vector<ManifestData>& Datas() const { return m_datas; }

    ApplicationData& GetApplicationData() { return m_applicationData; }
    const ApplicationData& GetApplicationData() const { return m_applicationData; }

private:
    // The bodies of the public forms, which turn the JSON library's
    // conversion errors into a failed load.
    bool ProcessManifestRoot(const Json::Value& root);
    bool ProcessSparseDeviceObject(const Json::Value& root);
    bool ProcessConfigurationObject(const Json::Value& root);
    static bool ParseCustomChannelObject(const Json::Value& value, ChannelDescriptor& descriptor);

    // Whether an entry of that device name is loaded.
    bool HasData(const std::string& name) const;

    ApplicationData m_applicationData;
    // After a multi-device load sorted by device name (byte order).
    std::vector<ManifestData> m_datas;
};

// The entry as a configuration manifest: name, label, type, "ManifestType"
// "Configuration" and its settings (settings without a convertible value are
// left out).
Json::Value ManifestDataToJson(const ManifestProcessor::ManifestData& data);
// ManifestDataToJson through the JSON library's styled writer.
std::string ManifestDataToString(const ManifestProcessor::ManifestData& data);
// {"Version": 2, "Manifests": [...]} of every entry, in list order, through
// the styled writer.
std::string ManifestDatasToString(const std::vector<ManifestProcessor::ManifestData>& datas);

}  // namespace qv::sd
