// Helpers of the channel tests: a device's data-event pipes on a loopback
// address of their own, and wire events built from protocol messages.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>

#include "testsupport.h"

namespace qv::test {

// A fresh context with a bound event sender and a listener connected to it
// (no subscription yet). Owned by the process's message manager.
struct EventPipes {
    AMessageContext* context = nullptr;
    AMessagePipeEventSender* sender = nullptr;
    AMessagePipeEventListener* listener = nullptr;
};

inline EventPipes NewEventPipes() {
    EventPipes pipes;
    pipes.context = NewContext();
    if (pipes.context == nullptr) {
        return pipes;
    }
    const MessageAddress address = UniqueLoopbackAddress("events");
    pipes.sender = pipes.context->GetPipeProvider()->GetEventSender(address, "", false);
    pipes.listener = pipes.context->GetPipeProvider()->GetEventListener(address, "", true);
    return pipes;
}

// An event of the channel carrying the encoded message under typeName (the
// message's own type name when empty). Null when the message does not encode.
inline std::unique_ptr<AChannelMessage> MakeEvent(AMessagePipeEventSender* sender,
                                                  const google::protobuf::MessageLite& message,
                                                  const std::string& channelName, const std::string& typeName = "") {
    std::unique_ptr<AChannelMessage> event(sender->CreateChannelMessage());
    if (!sender->GetMessageContext()->EncodeMessage(&message, event.get())) {
        return nullptr;
    }
    event->SetTypeName(typeName.empty() ? message.GetTypeName() : typeName);
    event->SetChannelName(channelName);
    return event;
}

}  // namespace qv::test
