// The sparse device base: description record and channel message routing.
#include <channels/asparsedevice.h>

#include <chrono>

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagepipe.h>
#include <channels/channelobserver.h>
#include <channels/protomessagedatatemplate.h>

namespace qv {

namespace {

// Gives a device its description record, its started flag and the step that routes received
// messages to channels. CollectObserverChannels starts the reader list and the reported types
// afresh. FilterChannelMessages then serves one channel at a time from a shared pending list,
// removing what it takes, so a message goes to the first matching channel that is asked.
std::unique_ptr<SparseDeviceInfo> NewInfo(SparseDeviceType type) {
    auto info = std::make_unique<SparseDeviceInfo>();
    info->name = "UnknownSparseDevice";
    info->label = "Unknown Device";
    info->type = type;
    return info;
}

uint64_t MonotonicNs() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

ASparseDevice::ASparseDevice(SparseDeviceType type) : ASparseDevice(NewInfo(type)) {}

// A null record is replaced by a default-built one, so m_info is never null after construction.
ASparseDevice::ASparseDevice(std::unique_ptr<SparseDeviceInfo> info)
    : m_info(info ? std::move(info) : std::make_unique<SparseDeviceInfo>()), m_creationTimeNs(MonotonicNs()) {}

ASparseDevice::~ASparseDevice() = default;

bool ASparseDevice::Start() {
    m_started = true;
    return true;
}

bool ASparseDevice::Stop() {
    m_started = false;
    return true;
}

void ASparseDevice::CollectObserverChannels() {
    m_observerReaders.clear();
    m_reportedMessageTypes.clear();
    // Clearing would drop hello too, so it is put back on each call.
    m_reportedMessageTypes.insert(EventTypeName<qv::ch::HelloDataEvent>());
}

std::vector<AChannelMessage*> ASparseDevice::FilterChannelMessages(Channel* channel, ReceivedMessages& pending) {
    std::vector<AChannelMessage*> taken;
    auto* observer = dynamic_cast<ChannelObserver*>(channel);
    if (observer == nullptr) {
        return taken;
    }
    const AMessageReader* reader = observer->GetListener();
    for (auto entry = pending.begin(); entry != pending.end();) {
        auto* message = dynamic_cast<AChannelMessage*>(entry->second);
        // The null test comes first because the later tests dereference message. Reader, channel
        // name and type must all match; otherwise the entry stays for another channel.
        if (message != nullptr && entry->first == reader && message->GetChannelName() == observer->GetName() &&
            observer->AcceptsMessageType(message->GetTypeName())) {
            LOG_TRACE("Consuming message %s for channel %s", message->ToString().c_str(), observer->GetName().c_str());
            taken.push_back(message);
            // erase gives the next entry, which is why the loop header has no increment.
            entry = pending.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

}  // namespace qv
