// The scripted hub client of the tests.
#include <hubstandin/hubclient.h>

#include <chrono>
#include <memory>

#include "hvx.pb.h"
#include "hvxevents.pb.h"

#include <hubstandin/hubfixture.h>
#include <hubstandin/rawpayload.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/zmqmessagemanager.h>
#include <utilstestsupport/testwaits.h>

namespace standin::test {

namespace {

using Clock = std::chrono::steady_clock;

// The time left, cut to whole milliseconds and never negative. The lower bound matters: NextEvent
// takes a negative time-out as a request for the default, so a deadline already passed would start
// a full new wait.
int64_t RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

const std::string& HelloType() {
    static const std::string type = qv::hvx::HelloEvent().GetTypeName();
    return type;
}

}  // namespace

// The time-out is scaled once here, so code using m_timeoutMs must not scale it again. Without a
// context, or without a request pipe, m_requests stays null and the calls return false.
HubClient::HubClient(const MessageAddress& hubAddress, int64_t timeoutMs)
    : m_timeoutMs(qv::test::ScaledWaitMs(timeoutMs)) {
    m_context = qv::ZMQMessageManager::Instance().GetMessageContext(hubAddress.WithName(UniqueName("client")));
    if (m_context != nullptr) {
        m_requests = m_context->GetPipeProvider()->GetRequestReplyClient(hubAddress, "client");
    }
}

// Cleans up the pipes of the context, the listeners handed out by Listen among them, so no
// listener may be used after its client is gone.
HubClient::~HubClient() {
    if (m_context != nullptr) {
        m_context->GetPipeProvider()->Cleanup();
    }
}

qv::AMessagePipeProvider* HubClient::Provider() const {
    return m_context != nullptr ? m_context->GetPipeProvider() : nullptr;
}

// The answer is emptied first, so after any false return it holds nothing from an earlier call.
// The time-out applies to sending and receiving separately, so a call can take up to twice as
// long.
bool HubClient::CallRaw(const std::string& typeName, const std::string& payload, RawAnswer& answer) {
    answer = RawAnswer();
    if (m_requests == nullptr) {
        return false;
    }
    std::unique_ptr<qv::AMessage> request(m_requests->CreateMessage());
    if (!WriteRawPayload(*m_context, payload, *request)) {
        return false;
    }
    request->SetTypeName(typeName);
    if (!m_requests->SendNext(request.get(), m_timeoutMs, nullptr)) {
        return false;
    }
    std::unique_ptr<qv::AMessage> reply(m_requests->ReceiveNext(m_timeoutMs, nullptr));
    if (!reply) {
        return false;
    }
    answer.typeName = reply->GetTypeName();
    ReadRawPayload(*m_context, *reply, answer.payload);
    return true;
}

bool HubClient::Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply) {
    // The partial encoding lets a test send a request that lacks required fields.
    if (!CallRaw(request.GetTypeName(), request.SerializePartialAsString(), m_last)) {
        m_last = RawAnswer();
        return false;
    }
    // The type is compared before parsing, because protobuf bytes do not name their type and an
    // error answer might well decode as some other message.
    return m_last.typeName == reply.GetTypeName() && reply.ParseFromString(m_last.payload);
}

std::string HubClient::LastErrorText() const {
    qv::hvx::Error error;
    // The length is checked first: for a shorter name size() - 5 would wrap to a huge offset and
    // compare would throw.
    if (m_last.typeName.size() < 5 || m_last.typeName.compare(m_last.typeName.size() - 5, 5, "Error") != 0 ||
        !error.ParsePartialFromString(m_last.payload)) {
        return std::string();
    }
    return error.error();
}

qv::AMessagePipeEventListener* HubClient::Listen(const MessageAddress& address, const std::string& prefix,
                                                 const std::string& firstEvent) {
    if (m_context == nullptr) {
        return nullptr;
    }
    // The counter gives each listener a name of its own within this client: listener.1, listener.2
    // and so on.
    qv::AMessagePipeEventListener* listener =
        Provider()->GetEventListener(address, "listener." + std::to_string(++m_listeners), true);
    // Both subscriptions are needed, since the prefix need not cover the first event's type and
    // the loop below would then wait in vain.
    if (listener == nullptr || !listener->Subscribe(prefix) || !listener->Subscribe(firstEvent)) {
        return nullptr;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    while (Clock::now() < deadline) {
        // Events that match the prefix but arrive before the first event are taken and dropped
        // here.
        std::unique_ptr<qv::AMessage> event(listener->ReceiveNext(RemainingMs(deadline), nullptr));
        if (event && event->GetTypeName() == firstEvent) {
            return listener;
        }
    }
    return nullptr;
}

bool HubClient::NextEvent(qv::AMessagePipeEventListener* listener, RawEvent& event, int64_t timeoutMs) {
    if (listener == nullptr) {
        return false;
    }
    // A negative time-out selects the client's default, which is scaled already; any other value
    // is scaled now.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? m_timeoutMs : qv::test::ScaledWaitMs(timeoutMs));
    // The check stands at the end, so a time-out of 0 still looks once for an event that is
    // already waiting.
    do {
        std::unique_ptr<qv::AMessage> message(listener->ReceiveNext(RemainingMs(deadline), nullptr));
        // Null both when nothing came and when the message is not a channel message; continue then
        // goes on to the deadline check.
        auto* channelMessage = dynamic_cast<qv::AChannelMessage*>(message.get());
        if (channelMessage == nullptr || channelMessage->GetTypeName() == HelloType()) {
            continue;
        }
        event.typeName = channelMessage->GetTypeName();
        event.channelName = channelMessage->GetChannelName();
        event.channelId = channelMessage->GetChannelId();
        event.payload.clear();
        ReadRawPayload(*m_context, *channelMessage, event.payload);
        return true;
    } while (Clock::now() < deadline);
    return false;
}

bool HubClient::WaitForEvent(qv::AMessagePipeEventListener* listener, google::protobuf::MessageLite& event,
                             int64_t timeoutMs) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? m_timeoutMs : qv::test::ScaledWaitMs(timeoutMs));
    RawEvent raw;
    while (NextEvent(listener, raw, RemainingMs(deadline))) {
        if (raw.typeName == event.GetTypeName()) {
            // The first event of the type ends the wait, even when it cannot be decoded.
            return event.ParseFromString(raw.payload);
        }
    }
    return false;
}

}  // namespace standin::test
