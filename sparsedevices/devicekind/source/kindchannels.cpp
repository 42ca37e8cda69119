// Channel lookup by property and the dispatchers of the device kinds.
#include <devicekind/kindchannels.h>

namespace qv::sd {

// Looks channels up by configuration property and builds pose dispatchers. Texts are completed
// here first and then logged as the argument of a fixed "%s", so a percent sign in a property name
// is never read as a format.
std::string FormatWithProperty(const std::string& errorText, const std::string& property) {
    std::string text = errorText;
    const size_t at = text.find("%s");
    if (at != std::string::npos) {
        // Replaces two characters, once: "No channel %s" with "Pose" gives "No channel Pose". A
        // "%s" inside property itself stays as it is.
        text.replace(at, 2, property);
    }
    return text;
}

ChannelProducer* FindUntypedProducerChannel(const SparseDevice& device, const std::string& property,
                                            const std::string& errorText) {
    ChannelProducer* channel = device.GetProducerChannelFromProperty(property);
    if (channel == nullptr) {
        LOG_ERROR("%s", FormatWithProperty(errorText, property).c_str());
    }
    return channel;
}

std::shared_ptr<TransformDispatcher> MakeTransformDispatcher(const SparseDevice& device,
                                                             TransformDispatcher::TransformProducer* producer,
                                                             TransformDispatcher::TransformObserver* observer) {
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->Init(device.GetInfo().name, device.GetDeviceId(), producer, observer);
    return dispatcher;
}

}  // namespace qv::sd
