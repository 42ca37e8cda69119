// Wire messages: what a pipe carries (type name, encoded payload, route) and
// the channel form that events use.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qv {

// A message created by a pipe (CreateMessage, CreateChannelMessage or a
// receive) belongs to the caller, who deletes it. A message is used by one
// thread at a time.
class AMessage {
public:
    virtual ~AMessage() = default;

    virtual const std::string& GetTypeName() const = 0;
    virtual void SetTypeName(const std::string& typeName) = 0;
    // The object's address, its type name (channel name and id for events)
    // and a hex dump of the payload.
    virtual std::string ToString() const = 0;

    // On a message received from a request/reply pipe, the first frame: the
    // sender's registry name. Empty on events and on messages made for sending;
    // a reply carries the replying pipe's route, not this one.
    const std::string& GetRoute() const { return m_route; }
    void SetRoute(const std::string& route) { m_route = route; }
    // On a request a request/reply server received, the connection it came
    // through as this side sees it (RequestOrigin): the same for every
    // request of one client's connection while it lasts. Empty where the
    // transport tells none, and on every other message.
    const std::string& GetOrigin() const { return m_origin; }
    void SetOrigin(const std::string& origin) { m_origin = origin; }

private:
    std::string m_route;
    std::string m_origin;
};

// Writes the message's ToString.
std::ostream& operator<<(std::ostream& stream, const AMessage& message);

// An event: a wire message that also names the channel it belongs to.
class AChannelMessage : public AMessage {
public:
    // The channel's id as the hub numbered it.
    virtual int32_t GetChannelId() const = 0;
    virtual const std::string& GetChannelName() const = 0;
    virtual void SetChannelId(int32_t channelId) = 0;
    virtual void SetChannelName(const std::string& channelName) = 0;
};

}  // namespace qv
