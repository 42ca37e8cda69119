// The untyped producer: publishing samples and hellos as channel events.
#include <channels/channelproducer.h>

#include <logging/logstream.h>
#include <messaging/amessagepipe.h>
#include <channels/idata.h>
#include <messaging/messageutils.h>

namespace qv {

namespace {
// Nothing compares the text; 74 characters, as peers expect of a hello.
constexpr const char* kHelloText = "Hello from a channel producer; this channel is alive and sending its data.";
}  // namespace

ChannelProducer::ChannelProducer(AMessageContext* context)
    : Channel(qv::ch::ChannelRole_Producer), m_context(context) {}

ChannelProducer::~ChannelProducer() = default;

bool ChannelProducer::Update() {
    return true;
}

void ChannelProducer::PublishData(std::shared_ptr<IData> data) {
    if (!data) {
        LOG_ERROR("PublishData failed, no sample given for channel %s", GetName().c_str());
        return;
    }
    m_latestData = std::move(data);
    SendDataChangedMessage();
}

void ChannelProducer::SendDataChangedMessage() {
    // The channel factory never hands out a producer without a sender.
    CHECK(m_sender != nullptr);
    if (!m_latestData) {
        return;
    }
    // A sample that holds its message is sent from it; it does not change
    // once published.
    std::unique_ptr<google::protobuf::MessageLite> created;
    const google::protobuf::MessageLite* message = m_latestData->GetMessage();
    if (message == nullptr) {
        created = m_latestData->CreateMessage();
        message = created.get();
    }
    if (message == nullptr) {
        LOG_ERROR("SendDataChangedMessage failed, the sample of channel %s gave no message", GetName().c_str());
        return;
    }
    if (!MessageUtils::SendEvent(m_sender, GetId(), GetName(), *message, kWaitForeverMs, nullptr)) {
        LOG_ERROR("FAILED to send event %s to %s", message->GetTypeName().c_str(),
                  m_sender->GetAddress().ToString().c_str());
    }
}

bool ChannelProducer::SendHello() {
    qv::ch::HelloDataEvent hello;
    hello.set_text(kHelloText);
    return MessageUtils::SendEvent(m_sender, GetId(), GetName(), hello, kWaitForeverMs, nullptr);
}

}  // namespace qv
