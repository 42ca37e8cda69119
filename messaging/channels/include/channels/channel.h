// The root of every channel endpoint: id, role and descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "channels.pb.h"

namespace qv::descriptors::data {
class ChannelDescription;
}

namespace qv {

class ChannelDescriptor;

// Created by the channel factory with id 0; the sparse device sets the id
// the hub assigns when it registers the channel, and deletes the channel
// through this destructor. The descriptor belongs to the factory and must
// outlive the channel.
class Channel {
public:
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int32_t GetId() const { return m_id; }
    void SetId(int32_t id) { m_id = id; }
    // Held as a plain integer: 0 producer, 1 observer.
    int32_t GetRole() const { return m_role; }
    // Not owned; null only before a typed constructor set it.
    ChannelDescriptor* GetDescriptor() const { return m_descriptor; }
    // The descriptor's channel name; empty without a descriptor.
    const std::string& GetName() const;
    // The descriptor's channel type name; empty without a descriptor.
    const std::string& GetType() const;

    // Sets name, type name, default producer, resizable and user-visible
    // flags from the descriptor, and the role. The label is not sent. An
    // endpoint without a descriptor or with a role other than 0 or 1 is a
    // programming error (CHECK).
    void FillChannelDescription(qv::descriptors::data::ChannelDescription* description) const;

protected:
    explicit Channel(int32_t role) : m_role(role) {}
    void SetDescriptor(ChannelDescriptor* descriptor) { m_descriptor = descriptor; }

private:
    int32_t m_id = 0;
    int32_t m_role;
    ChannelDescriptor* m_descriptor = nullptr;
};

}  // namespace qv
