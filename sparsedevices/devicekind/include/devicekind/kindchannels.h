// Finding a device kind's channels through the configuration properties that
// name them, and making the transform dispatcher of a pose the kind
// publishes.
#pragma once

#include <memory>
#include <string>

#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <channels/protomessagedatatemplate.h>
#include <channels/transformdispatcher.h>
#include <logging/logger.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

template <typename Event>
using KindProducer = ChannelProducerTemplate<Event, ProtoMessageDataTemplate<Event>>;
template <typename Event>
using KindObserver = ChannelObserverTemplate<Event, ProtoMessageDataTemplate<Event>>;

// errorText with its first "%s" replaced by property (unchanged without one).
std::string FormatWithProperty(const std::string& errorText, const std::string& property);

// The device's producer channel named by the text value of the setting
// property (a value that is not text names no channel), not type-checked.
// Null when there is none, logged as an error with errorText (its "%s" is
// the property name). Device thread, after SparseDevice::Init.
ChannelProducer* FindUntypedProducerChannel(const SparseDevice& device, const std::string& property,
                                            const std::string& errorText);

// The same, as the typed producer of Event; a channel of another type counts
// as missing. The channel stays the device's.
template <typename Event>
KindProducer<Event>* FindProducerChannel(const SparseDevice& device, const std::string& property,
                                         const std::string& errorText) {
    auto* channel = dynamic_cast<KindProducer<Event>*>(device.GetProducerChannelFromProperty(property));
    if (channel == nullptr) {
        LOG_ERROR("%s", FormatWithProperty(errorText, property).c_str());
    }
    return channel;
}

// The device's observer channel of Event named by the setting property. A
// missing one is no failure: verboseText (its "%s" is the property name) is
// logged at verbose level and the kind goes on without it.
template <typename Event>
KindObserver<Event>* FindObserverChannel(const SparseDevice& device, const std::string& property,
                                         const std::string& verboseText) {
    auto* channel = dynamic_cast<KindObserver<Event>*>(device.GetObserverChannelFromProperty(property));
    if (channel == nullptr) {
        LOG_VERBOSE("%s", FormatWithProperty(verboseText, property).c_str());
    }
    return channel;
}

// A new dispatcher of one pose, contributed as the device (its name and the
// id the hub assigned), published on producer (required) and corrected by
// observer (may be null). Device thread, after SparseDevice::Init.
std::shared_ptr<TransformDispatcher> MakeTransformDispatcher(const SparseDevice& device,
                                                             TransformDispatcher::TransformProducer* producer,
                                                             TransformDispatcher::TransformObserver* observer);

}  // namespace qv::sd
