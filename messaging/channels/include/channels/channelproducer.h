// The publishing end of a channel: sends each sample as one event on the
// device's data-event sender and announces itself with hellos.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <channels/channel.h>

namespace google::protobuf {
class MessageLite;
}

namespace qv {

class AMessageContext;
class AMessagePipeEventSender;
class IData;

// Not locked: callers serialise PublishData, SendHello and
// SendDataChangedMessage on one producer (the sender pipe belongs to the
// device's thread).
class ChannelProducer : public Channel {
public:
    // The context is not owned.
    explicit ChannelProducer(AMessageContext* context);
    ~ChannelProducer() override;

    // Not owned. The channel factory sets it right after creating the
    // producer, so every producer it hands out can send.
    void SetEventSender(AMessagePipeEventSender* sender) { m_sender = sender; }
    AMessagePipeEventSender* GetEventSender() const { return m_sender; }
    AMessageContext* GetMessageContext() const { return m_context; }

    // Called in every update pass of the device; true.
    virtual bool Update();
    // Makes data the latest sample and sends it at once. An empty pointer is
    // refused with an error and changes nothing.
    virtual void PublishData(std::shared_ptr<IData> data);
    // Parses the bytes as the channel's event and publishes it; false, with
    // nothing published, when they do not parse.
    virtual bool SetDataFromBytes(const void* bytes, int32_t length) = 0;
    // Publishes a copy of the message when it is the channel's event type.
    virtual bool SetDataFromMessage(const google::protobuf::MessageLite& message) = 0;
    // The flag is kept for the hub's view; publishing does not depend on it.
    virtual void Enable() { m_enabled = true; }
    virtual void Disable() { m_enabled = false; }
    bool IsEnabled() const { return m_enabled; }

    // Sends the latest sample as one event. A failed send is logged (once per
    // call) and dropped; the sample stays the latest.
    void SendDataChangedMessage();
    // Sends one hello event on the channel; the result of the send. The
    // latest sample is not changed.
    bool SendHello();

    // The latest sample; one published as a message is decoded from its
    // kept bytes on the first call after it was published.
    std::shared_ptr<IData> GetLatestData() const;

protected:
    // Makes the message the latest sample without copying it: it is encoded
    // once, the bytes are sent (shared with the transport) and kept. False,
    // with nothing changed, when the message does not encode (a required
    // field unset).
    bool PublishMessage(const google::protobuf::MessageLite& message);
    // The sample of the channel's type decoded from kept bytes; null when the
    // producer cannot make one (the base).
    virtual std::shared_ptr<IData> MakeSampleFromBytes(const std::string& bytes) const;

private:
    bool m_enabled = false;
    AMessagePipeEventSender* m_sender = nullptr;
    AMessageContext* m_context;
    // The latest sample: as published, or decoded on demand from the bytes
    // and type name of the message it was published as.
    mutable std::shared_ptr<IData> m_latestData;
    std::shared_ptr<const std::string> m_latestBytes;
    std::string m_latestTypeName;
};

}  // namespace qv
