// An observer typed by its event message T and sample class D.
#pragma once

#include <memory>
#include <string>

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <channels/channelobserver.h>
#include <channels/protomessagedatatemplate.h>

namespace qv {

class ChannelDescriptor;

template <typename T, typename D = ProtoMessageDataTemplate<T>>
class ChannelObserverTemplate : public ChannelObserver {
public:
    // No pointer is owned. Adds the subscription to T's type name to the
    // device's shared listener (after the hello one of the base).
    ChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                            ChannelDescriptor* descriptor)
        : ChannelObserver(context, listener) {
        SetDescriptor(descriptor);
        Subscribe(EventTypeName<T>());
    }

    bool AcceptsMessageType(const std::string& typeName) const override {
        return typeName == EventTypeName<T>() || ChannelObserver::AcceptsMessageType(typeName);
    }

    // Queues a T that decodes whole as a new D; otherwise the base answer.
    // Channel name and id are not compared: the device hands an observer only
    // its own channel's events.
    bool HandleMessage(AChannelMessage* message) override {
        T event;
        if (message != nullptr && GetMessageContext() != nullptr &&
            GetMessageContext()->DecodeMessage(message, &event)) {
            PushData(std::make_shared<D>(std::move(event)));
            return true;
        }
        return ChannelObserver::HandleMessage(message);
    }

    // The newest sample; older ones are dropped. Empty when none was queued.
    std::shared_ptr<D> GetLatestData() {
        std::shared_ptr<IData> latest = TakeLatestData();
        ClearData();
        return std::dynamic_pointer_cast<D>(latest);
    }
};

}  // namespace qv
