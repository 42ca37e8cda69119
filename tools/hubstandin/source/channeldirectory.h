// ChannelDirectory: every channel the hub knows, with its id, and the
// mappings that name the device producing a channel.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "descriptors.pb.h"

namespace standin {

struct ChannelRecord {
    int32_t id = 0;
    std::string name;
    std::string label;
    std::string type;
    std::string defaultProducer;
    bool resizable = false;
    bool userVisible = true;
};

struct ChannelMapping {
    std::string deviceName;
    std::string channelName;
};

// A channel is known by its name: one id per name, from 1 up, kept for the
// hub's life whoever registers the name again. A channel has at most one
// producer mapping. Used on the hub's thread only.
class ChannelDirectory {
public:
    // Reads channel descriptions from a JSON file: an array, or an object
    // whose "Channels" is one, of objects with "ChannelName" and "ChannelType"
    // (strings, required), "ChannelLabel" (default: the name),
    // "DefaultProducer" (default empty), "Resizable" (default false) and
    // "UserVisible" (default true). Entries that lack a required key are
    // skipped with a warning. False, logged, when the file cannot be read or
    // is not such JSON.
    bool LoadFile(const std::string& path);
    bool LoadText(const std::string& text, const std::string& origin);

    // The channel's id; a new name is added with the description's values
    // (the label is the name). 0 when the ids ran out.
    int32_t Register(const qv::descriptors::data::ChannelDescription& description);
    const ChannelRecord* Find(const std::string& name) const;
    const ChannelRecord* Find(int32_t id) const;
    // In id order.
    std::vector<const ChannelRecord*> GetChannels() const;

    // The producing device's name, or null when the channel is not mapped.
    const std::string* GetProducer(const std::string& channelName) const;
    // Maps the channel to the device; returns the previous producer ("" when
    // none).
    std::string SetProducer(const std::string& channelName, const std::string& deviceName);
    // Removes the mapping when that device produces the channel.
    bool RemoveMapping(const std::string& channelName, const std::string& deviceName);
    // Removes every mapping to the device; the channels, in mapping order.
    std::vector<std::string> RemoveProducer(const std::string& deviceName);
    // Removes every mapping; they are returned in mapping order.
    std::vector<ChannelMapping> ClearMappings();
    // In the order in which they were set.
    const std::vector<ChannelMapping>& GetMappings() const { return m_mappings; }

private:
    ChannelRecord* Add(const std::string& name);

    int32_t m_nextId = 1;
    std::map<std::string, ChannelRecord> m_channels;
    std::map<int32_t, std::string> m_names;
    std::vector<ChannelMapping> m_mappings;
};

}  // namespace standin
