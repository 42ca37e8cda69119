// A producer typed by its event message T and sample class D.
#pragma once

#include <cstdint>
#include <memory>

#include <logging/logger.h>
#include <channels/channelproducer.h>
#include <channels/protomessagedatatemplate.h>

namespace qv {

class ChannelDescriptor;

// D is built from a T (ProtoMessageDataTemplate<T> for every channel type
// but "Shared Buffer Data").
template <typename T, typename D = ProtoMessageDataTemplate<T>>
class ChannelProducerTemplate : public ChannelProducer {
public:
    // Neither pointer is owned; the descriptor outlives the channel.
    ChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor) : ChannelProducer(context) {
        SetDescriptor(descriptor);
    }

    // A message of another type than T is refused with an error.
    bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
        const std::string& expected = EventTypeName<T>();
        std::string given = message.GetTypeName();
        if (given != expected) {
            LOG_ERROR("Unexpected data type: %s != %s", given.c_str(), expected.c_str());
            return false;
        }
        PublishData(std::make_shared<D>(static_cast<const T&>(message)));
        return true;
    }

    // Bytes that do not parse as a whole T (required fields included) are
    // refused with an error: a partial event is never published.
    bool SetDataFromBytes(const void* bytes, int32_t length) override {
        T event;
        if (length < 0 || (bytes == nullptr && length > 0) || !event.ParseFromArray(bytes, length)) {
            LOG_ERROR("SetDataFromBytes failed, %d bytes do not parse as %s for channel %s", length,
                      EventTypeName<T>().c_str(), GetName().c_str());
            return false;
        }
        return SetDataFromMessage(event);
    }
};

}  // namespace qv
