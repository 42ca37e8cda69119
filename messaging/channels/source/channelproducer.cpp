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
    m_latestBytes.reset();
    SendDataChangedMessage();
}

bool ChannelProducer::PublishMessage(const google::protobuf::MessageLite& message) {
    // The same checks as the transport's encoding, so that a message it
    // would refuse takes the caller's other way.
    if (!message.IsInitialized()) {
        return false;
    }
    auto bytes = std::make_shared<std::string>();
    if (!message.SerializeToString(bytes.get())) {
        return false;
    }
    // The previous sample goes with its bytes: nothing to free message by
    // message.
    m_latestData.reset();
    m_latestBytes = std::move(bytes);
    m_latestTypeName = MessageUtils::TypeNameOf(message);
    SendDataChangedMessage();
    return true;
}

std::shared_ptr<IData> ChannelProducer::MakeSampleFromBytes(const std::string& /*bytes*/) const {
    return nullptr;
}

std::shared_ptr<IData> ChannelProducer::GetLatestData() const {
    if (!m_latestData && m_latestBytes) {
        m_latestData = MakeSampleFromBytes(*m_latestBytes);
    }
    return m_latestData;
}

void ChannelProducer::SendDataChangedMessage() {
    // The channel factory never hands out a producer without a sender.
    CHECK(m_sender != nullptr);
    if (m_latestBytes) {
        if (!MessageUtils::SendEncodedEvent(m_sender, GetId(), GetName(), m_latestTypeName, m_latestBytes,
                                            kWaitForeverMs, nullptr)) {
            LOG_ERROR("FAILED to send event %s to %s", m_latestTypeName.c_str(),
                      m_sender->GetAddress().ToString().c_str());
        }
        return;
    }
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
