// IEventSender: queues a finished event message for a device to publish.
#pragma once

namespace google::protobuf {
class MessageLite;
}

namespace qv::sd {

// Code that is not the device itself (scene nodes, cameras, loaders) hands its
// events to one of these. Send may be called from any thread; the sender makes
// it safe. The message is serialised before Send returns, so the caller keeps
// ownership and may destroy it afterwards. A sender whose device is gone drops
// the event silently.
class IEventSender {
public:
    virtual ~IEventSender() = default;
    virtual void Send(const google::protobuf::MessageLite& event) = 0;
};

}  // namespace qv::sd
