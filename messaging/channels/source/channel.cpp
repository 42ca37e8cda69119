// The channel root: names from the descriptor and the registration record.
#include <channels/channel.h>

#include "descriptors.pb.h"

#include <logging/logstream.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv {

namespace {
// Answers a channel's name and type from its descriptor and copies them, with the role, into a
// registration record.
const std::string kNoText;
}

const std::string& Channel::GetName() const {
    // The getter returns a reference, so the text for a missing descriptor must be an object that
    // outlives the call.
    return m_descriptor != nullptr ? m_descriptor->GetName() : kNoText;
}

const std::string& Channel::GetType() const {
    return m_descriptor != nullptr ? m_descriptor->GetType() : kNoText;
}

void Channel::FillChannelDescription(qv::descriptors::data::ChannelDescription* description) const {
    CHECK(description != nullptr);
    CHECK(m_descriptor != nullptr);
    // The role is checked here because the cast below would turn any number into a ChannelRole.
    CHECK(qv::ch::ChannelRole_IsValid(m_role));
    description->set_channel_name(m_descriptor->GetName());
    description->set_channel_type(m_descriptor->GetType());
    description->set_default_producer(m_descriptor->GetDefaultProducer());
    description->set_user_visible(m_descriptor->IsUserVisible());
    description->set_resizable(m_descriptor->IsResizable());
    description->set_role(static_cast<qv::ch::ChannelRole>(m_role));
}

}  // namespace qv
