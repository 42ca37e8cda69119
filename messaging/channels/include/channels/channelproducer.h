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

class AChannelMessage;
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
    void SetEventSender(AMessagePipeEventSender* sender);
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

    // The latest sample; one published as a message is made from the kept
    // copy or bytes of that message on the first call after it was published.
    std::shared_ptr<IData> GetLatestData() const;

    // Messages of at most this many bytes are published from a copy the
    // producer keeps and reuses (copying a message this small costs less
    // than a buffer of its own for its bytes); larger ones are encoded once
    // into bytes that are sent, shared with the transport, and kept.
    static constexpr size_t kCopiedMessageBytesMax = 4096;

protected:
    // Makes the message the latest sample and sends it, without a sample
    // object made for it. False, with nothing changed, when the message does
    // not encode (a required field unset).
    bool PublishMessage(const google::protobuf::MessageLite& message);
    // The sample of the channel's type decoded from kept bytes, or copied from
    // a kept message of the channel's event type; null when the producer
    // cannot make one (the base).
    virtual std::shared_ptr<IData> MakeSampleFromBytes(const std::string& bytes) const;
    virtual std::shared_ptr<IData> MakeSampleFromMessage(const google::protobuf::MessageLite& message) const;

private:
    // The event every send goes out as, named for typeName and this channel;
    // null (logged) when the sender cannot make one.
    AChannelMessage* PrepareEvent(const std::string& typeName);
    // Sends the prepared event; false, with the failure logged, when it did
    // not go out.
    bool SendPreparedEvent(AChannelMessage& event);

    bool m_enabled = false;
    AMessagePipeEventSender* m_sender = nullptr;
    AMessageContext* m_context;
    // Made by m_sender on the first send and reused for every send after it,
    // so that a publication makes no wire message; dropped when the sender
    // changes.
    std::unique_ptr<AChannelMessage> m_event;
    // The latest sample: as published, or made on demand from the copy or
    // the bytes (and type name) of the message it was published as. At most
    // one of m_latestBytes and a current m_latestMessage is set.
    mutable std::shared_ptr<IData> m_latestData;
    std::shared_ptr<const std::string> m_latestBytes;
    // Kept for reuse; holds the latest sample only while m_latestIsMessage.
    std::unique_ptr<google::protobuf::MessageLite> m_latestMessage;
    bool m_latestIsMessage = false;
    std::string m_latestTypeName;
};

}  // namespace qv
