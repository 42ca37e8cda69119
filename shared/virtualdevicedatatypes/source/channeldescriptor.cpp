// Channel descriptors built from values, from a channel description and from
// the hub's channel directory.
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "descriptors.pb.h"
#include "hvx.pb.h"

namespace qv {

// Sets each field in this one constructor; the two below only unpack a message and delegate here,
// so a new field needs a value from both of them.
ChannelDescriptor::ChannelDescriptor(const std::string& name, const std::string& label, const std::string& type,
                                     const std::string& defaultProducer, bool resizable, bool userVisible)
    : m_name(name),
      m_label(label),
      m_type(type),
      m_defaultProducer(defaultProducer),
      m_resizable(resizable),
      m_userVisible(userVisible) {}

// This message's channel name is used for both name and label, so the label is no more readable
// than the name.
ChannelDescriptor::ChannelDescriptor(const qv::descriptors::data::ChannelDescription& description)
    : ChannelDescriptor(description.channel_name(), description.channel_name(), description.channel_type(),
                        description.default_producer(), description.resizable(), description.user_visible()) {}

ChannelDescriptor::ChannelDescriptor(const qv::hvx::ChannelInfo& info)
    : ChannelDescriptor(info.channel_name(), info.channel_label(), info.channel_type(), info.default_producer(),
                        info.resizable(), info.user_visible()) {}

// Label, default producer and the two flags take no part, so descriptors that differ only in those
// compare equal.
bool ChannelDescriptor::operator==(const ChannelDescriptor& other) const {
    return m_name == other.m_name && m_type == other.m_type;
}

}  // namespace qv
