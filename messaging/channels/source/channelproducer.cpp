// The untyped producer: publishing samples and hellos as channel events.
#include <channels/channelproducer.h>

#include <typeinfo>

#include <logging/logstream.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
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

void ChannelProducer::SetEventSender(AMessagePipeEventSender* sender) {
    if (sender != m_sender) {
        m_event.reset();
    }
    m_sender = sender;
}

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
    m_latestIsMessage = false;
    SendDataChangedMessage();
}

bool ChannelProducer::PublishMessage(const google::protobuf::MessageLite& message) {
    // The same checks as the transport's encoding, so that a message it
    // would refuse takes the caller's other way.
    if (!message.IsInitialized()) {
        return false;
    }
    const size_t size = message.ByteSizeLong();
    if (size <= kCopiedMessageBytesMax) {
        // The kept message's parts are reused: a copy of an event of the
        // same shape as the last one allocates nothing.
        if (!m_latestMessage || typeid(*m_latestMessage) != typeid(message)) {
            m_latestMessage.reset(message.New());
        }
        m_latestMessage->Clear();
        m_latestMessage->CheckTypeAndMergeFrom(message);
        m_latestBytes.reset();
        m_latestIsMessage = true;
    } else {
        auto bytes = std::make_shared<std::string>();
        if (!message.SerializeToString(bytes.get())) {
            return false;
        }
        m_latestBytes = std::move(bytes);
        m_latestIsMessage = false;
    }
    // The previous sample goes: nothing to free message by message.
    m_latestData.reset();
    m_latestTypeName = MessageUtils::TypeNameOf(message);
    SendDataChangedMessage();
    return true;
}

std::shared_ptr<IData> ChannelProducer::MakeSampleFromBytes(const std::string& /*bytes*/) const {
    return nullptr;
}

std::shared_ptr<IData> ChannelProducer::MakeSampleFromMessage(const google::protobuf::MessageLite& /*message*/) const {
    return nullptr;
}

std::shared_ptr<IData> ChannelProducer::GetLatestData() const {
    if (!m_latestData) {
        if (m_latestBytes) {
            m_latestData = MakeSampleFromBytes(*m_latestBytes);
        } else if (m_latestIsMessage) {
            m_latestData = MakeSampleFromMessage(*m_latestMessage);
        }
    }
    return m_latestData;
}

AChannelMessage* ChannelProducer::PrepareEvent(const std::string& typeName) {
    if (!m_event) {
        m_event.reset(m_sender->CreateChannelMessage());
        if (!m_event) {
            LOG_ERROR("FAILED to send event %s to %s, the sender made no message", typeName.c_str(),
                      m_sender->GetAddress().ToString().c_str());
            return nullptr;
        }
    }
    // Unchanged names are copied into the strings they are in already.
    m_event->SetTypeName(typeName);
    m_event->SetChannelName(GetName());
    m_event->SetChannelId(GetId());
    return m_event.get();
}

bool ChannelProducer::SendPreparedEvent(AChannelMessage& event) {
    if (!m_sender->SendNext(&event, kWaitForeverMs, nullptr)) {
        LOG_ERROR("FAILED to send event %s to %s", event.GetTypeName().c_str(),
                  m_sender->GetAddress().ToString().c_str());
        return false;
    }
    return true;
}

void ChannelProducer::SendDataChangedMessage() {
    // The channel factory never hands out a producer without a sender.
    CHECK(m_sender != nullptr);
    AMessageContext* context = m_sender->GetMessageContext();
    if (context == nullptr) {
        LOG_ERROR("SendDataChangedMessage failed, the sender of channel %s has no message context",
                  GetName().c_str());
        return;
    }
    if (m_latestBytes || m_latestIsMessage) {
        AChannelMessage* event = PrepareEvent(m_latestTypeName);
        if (event == nullptr) {
            return;
        }
        const bool encoded = m_latestBytes ? context->EncodeBytes(m_latestBytes, event)
                                           : context->EncodeMessage(m_latestMessage.get(), event);
        if (!encoded) {
            LOG_ERROR("FAILED to send event %s to %s, it did not encode", m_latestTypeName.c_str(),
                      m_sender->GetAddress().ToString().c_str());
            return;
        }
        SendPreparedEvent(*event);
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
    const std::string& typeName = MessageUtils::TypeNameOf(*message);
    AChannelMessage* event = PrepareEvent(typeName);
    if (event == nullptr) {
        return;
    }
    if (!context->EncodeMessage(message, event)) {
        LOG_ERROR("Failed to encode message to %s", typeName.c_str());
        LOG_ERROR("FAILED to send event %s to %s", typeName.c_str(), m_sender->GetAddress().ToString().c_str());
        return;
    }
    SendPreparedEvent(*event);
}

bool ChannelProducer::SendHello() {
    qv::ch::HelloDataEvent hello;
    hello.set_text(kHelloText);
    return MessageUtils::SendEvent(m_sender, GetId(), GetName(), hello, kWaitForeverMs, nullptr);
}

}  // namespace qv
