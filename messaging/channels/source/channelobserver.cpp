// The untyped observer: hello handling, subscriptions and the sample queue.
#include <channels/channelobserver.h>

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagepipe.h>
#include <channels/protomessagedatatemplate.h>

namespace qv {

// Holds what observers share: the listener, the sample queue and the hello handling. Construction
// subscribes to hello events. At this level only hello is accepted and consumed, and it merely
// sets a flag.
ChannelObserver::ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener)
    : Channel(qv::ch::ChannelRole_Observer), m_listener(listener), m_context(context), m_queue(kDefaultQueueCapacity) {
    Subscribe(EventTypeName<qv::ch::HelloDataEvent>());
}

void ChannelObserver::Subscribe(const std::string& typeName) {
    // Without a listener nothing is subscribed; a refused subscription is logged and the observer
    // stays usable as an object.
    if (m_listener != nullptr && !m_listener->Subscribe(typeName)) {
        LOG_ERROR("ChannelObserver failed to subscribe to %s", typeName.c_str());
    }
}

bool ChannelObserver::AcceptsMessageType(const std::string& typeName) const {
    return typeName == EventTypeName<qv::ch::HelloDataEvent>();
}

bool ChannelObserver::HandleMessage(AChannelMessage* message) {
    if (message == nullptr || message->GetTypeName() != EventTypeName<qv::ch::HelloDataEvent>()) {
        return false;
    }
    // Relaxed order is enough for a lone flag that publishes no other data.
    m_helloSeen.store(true, std::memory_order_relaxed);
    return true;
}

bool ChannelObserver::HandleMessages(const std::vector<AChannelMessage*>& messages) {
    for (AChannelMessage* message : messages) {
        // The result is ignored, so an unhandled message does not stop the ones after it.
        HandleMessage(message);
    }
    return true;
}

void ChannelObserver::RequestInitialDataState() {
    LOG_WARNING("ChannelObserver::RequestInitialDataState() Not Implemented");
}

}  // namespace qv
