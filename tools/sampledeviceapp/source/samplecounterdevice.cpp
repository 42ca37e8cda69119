// The sample device's update: count and publish.
#include "samplecounterdevice.h"

#include "channels.pb.h"

#include <channels/channelproducer.h>

namespace sample {

// Counts the pass before looking for the channel, so passes without a producer count too and still
// succeed. With one, the result is that of publishing.
bool SampleCounterDevice::OnUpdate() {
    const int64_t passes = ++m_passes;
    qv::ChannelProducer* producer = GetProducerChannelFromProperty("CounterChannel");
    if (producer == nullptr) {
        return true;
    }
    qv::ch::IntegerChannelDataEvent event;
    event.set_value(static_cast<int32_t>(passes));
    return producer->SetDataFromMessage(event);
}

}  // namespace sample
