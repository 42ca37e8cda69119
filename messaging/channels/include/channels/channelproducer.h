// The publishing end of a channel: sends each sample as one event on the
// device's data-event sender and announces itself with hellos.
#pragma once

#include <cstdint>
#include <memory>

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

    std::shared_ptr<IData> GetLatestData() const { return m_latestData; }

private:
    bool m_enabled = false;
    AMessagePipeEventSender* m_sender = nullptr;
    AMessageContext* m_context;
    std::shared_ptr<IData> m_latestData;
};

}  // namespace qv
