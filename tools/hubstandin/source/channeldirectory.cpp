// The channel directory and its JSON file.
#include "channeldirectory.h"

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "hublog.h"

namespace standin {

namespace {

// Keeps the channels in two maps, m_channels from name to record and m_names from id to name, and
// the producer mappings in a separate vector. Channels from the JSON file and from devices both go
// through Add, which creates the records and gives out the ids. Records are not erased, so an id
// stays with its name, while mappings come and go without touching them. Nothing here locks, so
// all calls have to come from one thread.
bool ReadBool(const Json::Value& entry, const char* key, bool fallback) {
    const Json::Value& value = entry[key];
    return value.isBool() ? value.asBool() : fallback;
}

std::string ReadString(const Json::Value& entry, const char* key, const std::string& fallback) {
    const Json::Value& value = entry[key];
    return value.isString() ? value.asString() : fallback;
}

}  // namespace

bool ChannelDirectory::LoadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        HUB_LOG_ERROR("LoadFile failed, cannot read channel file %s", path.c_str());
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return LoadText(text.str(), path);
}

bool ChannelDirectory::LoadText(const std::string& text, const std::string& origin) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        HUB_LOG_ERROR("LoadFile failed, %s is not JSON: %s", origin.c_str(), errors.c_str());
        return false;
    }
    const Json::Value* list = &root;
    if (root.isObject()) {
        // An object without "Channels" yields a null value here, which is not an array and so ends
        // in the error below.
        list = &root["Channels"];
    }
    if (!list->isArray()) {
        HUB_LOG_ERROR("LoadFile failed, %s holds no array of channels", origin.c_str());
        return false;
    }
    for (const Json::Value& entry : *list) {
        // isObject has to be tested first, because JsonCpp does not allow looking up a key in a
        // number, string or array.
        if (!entry.isObject() || !entry["ChannelName"].isString() || !entry["ChannelType"].isString()) {
            HUB_LOG_WARNING("skipping a channel of %s without ChannelName or ChannelType", origin.c_str());
            continue;
        }
        const std::string name = entry["ChannelName"].asString();
        // A name listed twice gets its existing record back: the later entry overwrites the
        // values, and the id stays. When Add fails, the entries read before it remain in the
        // directory.
        ChannelRecord* record = Add(name);
        if (record == nullptr) {
            HUB_LOG_ERROR("LoadFile failed, no channel id left for %s", name.c_str());
            return false;
        }
        record->type = entry["ChannelType"].asString();
        record->label = ReadString(entry, "ChannelLabel", name);
        record->defaultProducer = ReadString(entry, "DefaultProducer", "");
        record->resizable = ReadBool(entry, "Resizable", false);
        record->userVisible = ReadBool(entry, "UserVisible", true);
    }
    return true;
}

ChannelRecord* ChannelDirectory::Add(const std::string& name) {
    auto found = m_channels.find(name);
    if (found != m_channels.end()) {
        return &found->second;
    }
    // 0 marks the ids as used up. Known names were already found above, so only new ones are
    // refused.
    if (m_nextId <= 0) {
        return nullptr;
    }
    // The returned pointer stays valid as more channels are added, since std::map does not move
    // its elements.
    ChannelRecord& record = m_channels[name];
    record.id = m_nextId;
    record.name = name;
    record.label = name;
    m_names[record.id] = name;
    // After id 2147483647 the counter becomes 0 instead of overflowing.
    m_nextId = m_nextId == std::numeric_limits<int32_t>::max() ? 0 : m_nextId + 1;
    return &record;
}

int32_t ChannelDirectory::Register(const qv::descriptors::data::ChannelDescription& description) {
    // Asked before Add, which would make every name known. Values already loaded from the channel
    // file therefore win over a device's description.
    const bool known = m_channels.count(description.channel_name()) != 0;
    ChannelRecord* record = Add(description.channel_name());
    if (record == nullptr) {
        return 0;
    }
    if (!known) {
        record->type = description.channel_type();
        record->defaultProducer = description.default_producer();
        record->resizable = description.resizable();
        record->userVisible = description.user_visible();
    } else if (record->type != description.channel_type()) {
        // The first description stays; a device that disagrees still gets
        // the channel's one id.
        HUB_LOG_WARNING("channel %s registered as %s, known as %s", record->name.c_str(),
                        description.channel_type().c_str(), record->type.c_str());
    }
    return record->id;
}

const ChannelRecord* ChannelDirectory::Find(const std::string& name) const {
    auto found = m_channels.find(name);
    return found == m_channels.end() ? nullptr : &found->second;
}

const ChannelRecord* ChannelDirectory::Find(int32_t id) const {
    auto found = m_names.find(id);
    return found == m_names.end() ? nullptr : Find(found->second);
}

std::vector<const ChannelRecord*> ChannelDirectory::GetChannels() const {
    std::vector<const ChannelRecord*> channels;
    channels.reserve(m_names.size());
    // m_names is sorted by id, which gives the promised order; m_channels would give name order.
    for (const auto& entry : m_names) {
        channels.push_back(Find(entry.second));
    }
    return channels;
}

const std::string* ChannelDirectory::GetProducer(const std::string& channelName) const {
    for (const ChannelMapping& mapping : m_mappings) {
        if (mapping.channelName == channelName) {
            // Points into m_mappings, so it must not be kept across a call that changes the
            // mappings.
            return &mapping.deviceName;
        }
    }
    return nullptr;
}

std::string ChannelDirectory::SetProducer(const std::string& channelName, const std::string& deviceName) {
    for (ChannelMapping& mapping : m_mappings) {
        if (mapping.channelName == channelName) {
            std::string previous = mapping.deviceName;
            // Overwriting in place keeps one mapping per channel and its position in the order.
            mapping.deviceName = deviceName;
            return previous;
        }
    }
    m_mappings.push_back(ChannelMapping{deviceName, channelName});
    return std::string();
}

bool ChannelDirectory::RemoveMapping(const std::string& channelName, const std::string& deviceName) {
    for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it) {
        // Both names must match, so a device cannot remove a mapping that has since passed to
        // another one.
        if (it->channelName == channelName && it->deviceName == deviceName) {
            m_mappings.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> ChannelDirectory::RemoveProducer(const std::string& deviceName) {
    std::vector<std::string> channels;
    std::vector<ChannelMapping> kept;
    // With mappings x to A, y to B and z to A, removing A returns x and z and keeps y to B.
    for (ChannelMapping& mapping : m_mappings) {
        if (mapping.deviceName == deviceName) {
            channels.push_back(std::move(mapping.channelName));
        } else {
            kept.push_back(std::move(mapping));
        }
    }
    m_mappings = std::move(kept);
    return channels;
}

std::vector<ChannelMapping> ChannelDirectory::ClearMappings() {
    std::vector<ChannelMapping> removed;
    // The swap hands over the whole list and leaves m_mappings empty in one step.
    removed.swap(m_mappings);
    return removed;
}

}  // namespace standin
