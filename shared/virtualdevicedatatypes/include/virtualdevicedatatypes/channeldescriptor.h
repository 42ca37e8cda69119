// The description of one named channel: name, label, channel type name,
// default producer and two flags.
#pragma once

#include <map>
#include <string>

#include "configurationsettings.pb.h"

namespace qv::descriptors::data {
class ChannelDescription;
}
namespace qv::hvx {
class ChannelInfo;
}

namespace qv {

// A plain value holder that checks nothing and does not change once built.
// A channel factory owns the descriptors it holds; channels keep plain
// pointers to them. A descriptor carries no role: the role is given with each
// channel creation.
class ChannelDescriptor {
public:
    ChannelDescriptor(const std::string& name, const std::string& label, const std::string& type,
                      const std::string& defaultProducer, bool resizable, bool userVisible);
    // The label is the channel name: a description carries no label.
    explicit ChannelDescriptor(const qv::descriptors::data::ChannelDescription& description);
    // From the hub's directory entry; its field 1 (the hub's channel number)
    // is not kept.
    explicit ChannelDescriptor(const qv::hvx::ChannelInfo& info);
    virtual ~ChannelDescriptor() = default;

    const std::string& GetName() const { return m_name; }
    const std::string& GetLabel() const { return m_label; }
    // The channel type name ("Transform", "Shared Buffer Data", ...).
    const std::string& GetType() const { return m_type; }
    const std::string& GetDefaultProducer() const { return m_defaultProducer; }
    // Empty: nothing in the system sets it.
    const std::string& GetExtraText() const { return m_extraText; }
    // Per-channel settings by name; empty: nothing in the system fills them.
    const std::map<std::string, qv::cfg::ConfigurationSetting>& GetSettings() const { return m_settings; }
    // Whether the channel's data may change size (shared buffers).
    bool IsResizable() const { return m_resizable; }
    bool IsUserVisible() const { return m_userVisible; }

    // Equal names and equal type names; nothing else counts.
    bool operator==(const ChannelDescriptor& other) const;
    bool operator!=(const ChannelDescriptor& other) const { return !(*this == other); }

private:
    std::string m_name;
    std::string m_label;
    std::string m_type;
    std::string m_defaultProducer;
    std::string m_extraText;
    std::map<std::string, qv::cfg::ConfigurationSetting> m_settings;
    bool m_resizable = false;
    bool m_userVisible = true;
};

}  // namespace qv
