// A producer typed by its event message T and sample class D.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <logging/logger.h>
#include <channels/channelproducer.h>
#include <messaging/messageutils.h>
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

    // A message of another type than T is refused with an error. A sample
    // that is the event itself is published from the caller's message
    // without a sample object made for it (one is made from the kept copy or
    // bytes only when asked for); any other sample is built from a copy.
    bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
        // By class, not by type name: the message is used as a T below, and a
        // message of another class may carry T's name.
        if (typeid(message) != typeid(T)) {
            LOG_ERROR("Unexpected data type: %s != %s", MessageUtils::TypeNameOf(message).c_str(),
                      EventTypeName<T>().c_str());
            return false;
        }
        if constexpr (kSampleIsEvent) {
            if (PublishMessage(message)) {
                return true;
            }
        }
        // A message that does not encode still becomes the latest sample;
        // its send fails and is logged.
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

protected:
    std::shared_ptr<IData> MakeSampleFromBytes(const std::string& bytes) const override {
        T event;
        if (!event.ParseFromString(bytes)) {
            return nullptr;
        }
        return std::make_shared<D>(std::move(event));
    }

    std::shared_ptr<IData> MakeSampleFromMessage(const google::protobuf::MessageLite& message) const override {
        // Only messages of the event type are kept (SetDataFromMessage).
        return std::make_shared<D>(T(static_cast<const T&>(message)));
    }

private:
    // The sample holds exactly the event: sending the caller's message sends
    // what sending the sample would.
    static constexpr bool kSampleIsEvent = std::is_same_v<D, ProtoMessageDataTemplate<T>>;
};

}  // namespace qv
