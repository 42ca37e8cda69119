// SparseDevice: making, registering and unregistering channels, the reader
// list, the hub's channel directory and channel mappings.
#include <sparsedevice/sparsedevice.h>

#include <algorithm>

#include "descriptors.pb.h"
#include "hvx.pb.h"

#include <logging/logger.h>
#include <logging/logstream.h>
#include <channels/channelfactory.h>
#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <messaging/messageutils.h>
#include <sparsedevice/sparsedeviceapplication.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "hubgonelog.h"

namespace qv::sd {

namespace {

// The endpoint of the role, or null when the factory made none (or made an
// endpoint of another class, which would be a fault of the factory).
template <typename T>
std::unique_ptr<T> CreateEndpoint(ChannelFactory& factory, const std::string& name, qv::ch::ChannelRole role) {
    std::unique_ptr<Channel> channel = factory.CreateChannel(name, role);
    if (!channel) {
        return nullptr;
    }
    // The cast is tried on the raw pointer while channel still owns the object, and ownership
    // moves to the typed pointer only once the cast has succeeded. With an endpoint of another
    // class, channel keeps it and deletes it on return, so neither path leaks.
    if (auto* typed = dynamic_cast<T*>(channel.get())) {
        channel.release();
        return std::unique_ptr<T>(typed);
    }
    LOG_ERROR("Failed to create channel %s, the factory made an endpoint of another role", name.c_str());
    return nullptr;
}

// Shared by the two UnregisterChannel forms: removes and deletes the
// device's channel, telling the hub when the device runs.
template <typename T>
bool RemoveChannel(SparseDevice& device, std::map<std::string, std::unique_ptr<T>>& channels, T* channel,
                   qv::ch::ChannelRole role) {
    // The null test has to come first, because GetRole is called on the same pointer. Both
    // refusals here are silent, while a channel the map does not hold is logged below.
    if (channel == nullptr || channel->GetRole() != role) {
        return false;
    }
    // Finding the name is not enough: a different object can carry the name of a registered
    // channel. Comparing the pointers keeps such a call from deleting the registered one.
    auto found = channels.find(channel->GetName());
    if (found == channels.end() || found->second.get() != channel) {
        // Not deleted: the device does not own it (it may be the loser of an
        // earlier registration, already deleted, or someone else's).
        LOG_ERROR("Failed to unregister channel %s, channel not registered with the device",
                  channel->GetName().c_str());
        return false;
    }
    // The hub is told before the erase, because the message reads the channel's id and the erase
    // destroys the channel. The result of the exchange is not looked at: the channel is removed
    // here even when the hub did not answer.
    if (device.GetState() == SparseDevice::kStateRunning) {
        device.SendUnregisterDeviceChannelMessage(channel);
    }
    channels.erase(found);
    return true;
}

}  // namespace

// Asking again for a name gives the endpoint made the first time, so callers may call this
// repeatedly. The device keeps ownership, and the pointer is good until the channel is
// unregistered or ClearChannels runs. Null means there is no factory or it made no usable
// endpoint.
ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name) {
    if (ChannelProducer* existing = GetProducerChannel(name)) {
        return existing;
    }
    if (!m_channelFactory) {
        return nullptr;
    }
    std::unique_ptr<ChannelProducer> channel =
        CreateEndpoint<ChannelProducer>(*m_channelFactory, name, qv::ch::ChannelRole_Producer);
    return channel ? RegisterChannel(std::move(channel)) : nullptr;
}

// Works like the producer form but on a map of its own, so one name can have both a producer and
// an observer on the same device.
ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name) {
    if (ChannelObserver* existing = GetObserverChannel(name)) {
        return existing;
    }
    if (!m_channelFactory) {
        return nullptr;
    }
    std::unique_ptr<ChannelObserver> channel =
        CreateEndpoint<ChannelObserver>(*m_channelFactory, name, qv::ch::ChannelRole_Observer);
    return channel ? RegisterChannel(std::move(channel)) : nullptr;
}

// The type is checked against the factory's descriptor before any endpoint is looked up or made,
// so a request with the wrong type gets null even when a producer of that name exists. With no
// factory the descriptor stays null and the call ends in the same error.
ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name, const std::string& type) {
    ChannelDescriptor* descriptor =
        m_channelFactory ? m_channelFactory->CreateChannelDescriptor(name, type, "") : nullptr;
    if (descriptor == nullptr || descriptor->GetType() != type) {
        LOG_ERROR("Failed to get producer channel %s, invalid channel descriptor", name.c_str());
        return nullptr;
    }
    return MakeProducerChannel(name);
}

ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name, const std::string& type) {
    // With no factory there is no descriptor to compare the type with. The untyped form can then
    // only return an observer that is already registered, or null.
    if (!m_channelFactory) {
        return MakeObserverChannel(name);
    }
    ChannelDescriptor* descriptor = m_channelFactory->CreateChannelDescriptor(name, type, "");
    if (descriptor == nullptr || descriptor->GetType() != type) {
        LOG_ERROR("Failed to get observer channel %s, invalid channel descriptor", name.c_str());
        return nullptr;
    }
    return MakeObserverChannel(name);
}

// A setting that is missing and one whose value is not a string both give an empty string, with no
// log line. The FromProperty methods pass the result on as the channel name without testing it.
std::string SparseDevice::GetChannelNameFromSetting(const std::string& settingName) const {
    cfg::ConfigurationSetting setting;
    if (m_manifestData.configurationState.CopySetting(settingName, setting) && setting.value().has_string_value()) {
        return setting.value().string_value();
    }
    return {};
}

ChannelProducer* SparseDevice::MakeProducerChannelFromProperty(const std::string& settingName) {
    return MakeProducerChannel(GetChannelNameFromSetting(settingName));
}

ChannelProducer* SparseDevice::MakeProducerChannelFromProperty(const std::string& settingName,
                                                               const std::string& type) {
    return MakeProducerChannel(GetChannelNameFromSetting(settingName), type);
}

ChannelObserver* SparseDevice::MakeObserverChannelFromProperty(const std::string& settingName) {
    return MakeObserverChannel(GetChannelNameFromSetting(settingName));
}

ChannelProducer* SparseDevice::GetProducerChannel(const std::string& name) const {
    auto found = m_producerChannels.find(name);
    return found != m_producerChannels.end() ? found->second.get() : nullptr;
}

ChannelObserver* SparseDevice::GetObserverChannel(const std::string& name) const {
    auto found = m_observerChannels.find(name);
    return found != m_observerChannels.end() ? found->second.get() : nullptr;
}

ChannelProducer* SparseDevice::GetProducerChannelFromProperty(const std::string& settingName) const {
    return GetProducerChannel(GetChannelNameFromSetting(settingName));
}

ChannelObserver* SparseDevice::GetObserverChannelFromProperty(const std::string& settingName) const {
    return GetObserverChannel(GetChannelNameFromSetting(settingName));
}

// The first channel registered under a name wins. The returned pointer is the one the map holds,
// which lets RegisterChannel compare it with the channel it passed in and see whether another one
// was kept.
template <typename T>
T* SparseDevice::RegisterChannelIn(std::map<std::string, std::unique_ptr<T>>& channels, std::unique_ptr<T> channel,
                                   const char* roleText) {
    const std::string name = channel->GetName();
    auto found = channels.find(name);
    if (found != channels.end()) {
        // A different object under a taken name is not released, so the channel parameter deletes
        // it when the call ends. The caller's pointer to it is dead from then on, and the returned
        // one must be used instead.
        if (found->second.get() != channel.get()) {
            LOG_ERROR("Failed to register channel, device already contains %s channel for %s - deleting new channel",
                      roleText, name.c_str());
        } else {
            // The map already owns this object: keep one owner.
            channel.release();
            LOG_WARNING("Failed to register channel, device already registered %s channel for %s - ignoring "
                        "second registration",
                        roleText, name.c_str());
        }
        return found->second.get();
    }
    // Taken before the move, which leaves channel null.
    T* stored = channel.get();
    channels.emplace(name, std::move(channel));
    return stored;
}

ChannelProducer* SparseDevice::RegisterChannel(std::unique_ptr<ChannelProducer> channel) {
    CHECK(channel != nullptr && channel->GetRole() == qv::ch::ChannelRole_Producer);
    // Kept only for the comparison below. If another producer already held the name, this object
    // has been deleted by then, so candidate must not be dereferenced.
    ChannelProducer* candidate = channel.get();
    ChannelProducer* stored = RegisterChannelIn(m_producerChannels, std::move(channel), "a producer");
    // Outside the running state nothing is sent; SendRegisterDeviceChannelsMessage reports all
    // channels of both maps in one request. A failed exchange is only logged: the channel stays
    // registered with the device and is still returned.
    if (stored == candidate && m_state == kStateRunning && !SendRegisterDeviceChannelMessage(stored, true)) {
        LOG_ERROR("Failed to register producer channel %s with the Halvex", stored->GetName().c_str());
    }
    return stored;
}

ChannelObserver* SparseDevice::RegisterChannel(std::unique_ptr<ChannelObserver> channel) {
    CHECK(channel != nullptr && channel->GetRole() == qv::ch::ChannelRole_Observer);
    ChannelObserver* candidate = channel.get();
    ChannelObserver* stored = RegisterChannelIn(m_observerChannels, std::move(channel), "an observer");
    if (stored == candidate) {
        // The reader list is rebuilt before the hub hears of the observer, so its listener is
        // already in the list when the registration goes out.
        CollectObserverChannels();
        if (m_state == kStateRunning && !SendRegisterDeviceChannelMessage(stored, true)) {
            LOG_ERROR("Failed to register observer channel %s with the Halvex", stored->GetName().c_str());
        }
    }
    return stored;
}

bool SparseDevice::UnregisterChannel(ChannelProducer* channel) {
    return RemoveChannel(*this, m_producerChannels, channel, qv::ch::ChannelRole_Producer);
}

bool SparseDevice::UnregisterChannel(ChannelObserver* channel) {
    if (!RemoveChannel(*this, m_observerChannels, channel, qv::ch::ChannelRole_Observer)) {
        return false;
    }
    // The list was built while the deleted observer was still in the map, so it is built again
    // from those that remain.
    CollectObserverChannels();
    return true;
}

// The loop only appends, so the base class call has to come first. The refresh is requested last,
// once the listeners of all registered observers are in the list.
void SparseDevice::CollectObserverChannels() {
    ASparseDevice::CollectObserverChannels();
    for (auto& [name, observer] : m_observerChannels) {
        m_observerReaders.push_back(observer->GetListener());
    }
    RequestApplicationRefresh();
}

// Unlike UnregisterChannel, this sends nothing to the hub. Every channel pointer handed out
// earlier by the Make, Get and Register methods is dead afterwards.
void SparseDevice::ClearChannels() {
    m_producerChannels.clear();
    m_observerChannels.clear();
}

bool SparseDevice::SendRegisterDeviceChannelsMessage(bool automap) {
    LOG_VERBOSE("channel registration device id %d", GetDeviceId());
    hvx::RegisterSparseDeviceChannels request;
    request.set_device_id(GetDeviceId());
    request.set_automap_producer_channels(automap);
    // The reply carries bare ids, matched to channels by position alone, so this vector fixes the
    // order for both the request and the reply. With producers a and b and observer c, the third
    // id belongs to c.
    std::vector<Channel*> order;
    for (auto& [name, producer] : m_producerChannels) {
        order.push_back(producer.get());
    }
    for (auto& [name, observer] : m_observerChannels) {
        order.push_back(observer.get());
    }
    for (Channel* channel : order) {
        channel->FillChannelDescription(request.add_channels());
    }
    hvx::RegisterSparseDeviceChannels_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
        return false;
    }
    // Bounded by both sizes. With three channels and two ids, the first two channels get theirs
    // and the call then returns false; ids beyond the number of channels are ignored.
    const size_t count = std::min(order.size(), static_cast<size_t>(reply.channel_ids_size()));
    for (size_t i = 0; i < count; ++i) {
        order[i]->SetId(reply.channel_ids(static_cast<int>(i)));
    }
    if (count < order.size()) {
        LOG_ERROR("Failed to register channels, the Halvex answered %d channel ids for %zu channels",
                  reply.channel_ids_size(), order.size());
        return false;
    }
    return true;
}

// Registers a single channel with a device that is already running. The id is set only from a
// reply that has one, so after a failure the channel keeps the id it had.
bool SparseDevice::SendRegisterDeviceChannelMessage(Channel* channel, bool automap) {
    LOG_VERBOSE("channel registration device id %d", GetDeviceId());
    hvx::RegisterSparseDeviceChannels request;
    request.set_device_id(GetDeviceId());
    request.set_automap_producer_channels(automap);
    channel->FillChannelDescription(request.add_channels());
    hvx::RegisterSparseDeviceChannels_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
        return false;
    }
    if (reply.channel_ids_size() < 1) {
        LOG_ERROR("Failed to register channel %s, the Halvex answered no channel id", channel->GetName().c_str());
        return false;
    }
    channel->SetId(reply.channel_ids(0));
    return true;
}

// Identifies the channel to the hub by the id that registration stored, so the channel must still
// exist when this is called. True means only that the exchange worked; the reply's content is not
// examined.
bool SparseDevice::SendUnregisterDeviceChannelMessage(Channel* channel) {
    LOG_VERBOSE("channel unregistration device id %d", GetDeviceId());
    hvx::UnregisterSparseDeviceChannels request;
    request.set_device_id(GetDeviceId());
    request.add_channel_ids(channel->GetId());
    hvx::UnregisterSparseDeviceChannels_Reply reply;
    return MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs);
}

bool SparseDevice::UpdateKnownChannels() {
    if (!m_channelFactory) {
        LOG_ERROR("Failed to update known channels, channel factory is null");
        return false;
    }
    hvx::GetChannelInfos_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, hvx::GetChannelInfos(), reply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR_UNLESS_HUB_GONE("Failed to get channel infos from the HVX");
        return false;
    }
    std::vector<ChannelDescriptor*> descriptors;
    descriptors.reserve(reply.channel_infos_size());
    for (const hvx::ChannelInfo& info : reply.channel_infos()) {
        // Nothing here deletes these descriptors: they are handed over to the factory as raw
        // pointers.
        descriptors.push_back(new ChannelDescriptor(info));
    }
    m_channelFactory->AddChannelDescriptors(descriptors);
    return true;
}

// Maps each named channel to this device, under the device's own name, with one request for the
// whole list.
bool SparseDevice::AddChannelProducersFromSelf(const std::vector<std::string>& names) {
    hvx::AddChannelMappings request;
    for (const std::string& name : names) {
        hvx::DeviceAndChannel* mapping = request.add_mappings();
        mapping->set_device_name(GetInfo().name);
        mapping->set_channel_name(name);
    }
    hvx::AddChannelMappings_Reply reply;
    hvx::AddChannelMappings_Error error;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, error, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to send channel map.");
        return false;
    }
    // A completed exchange can still carry refused mappings, so the error message is checked
    // separately. One refused name out of three makes the whole call return false, and only the
    // number of failures is logged.
    if (error.failed_mappings_size() > 0) {
        LOG_ERROR("Failed to set channel map for %d channels", error.failed_mappings_size());
        return false;
    }
    return true;
}

bool SparseDevice::AddChannelProducersFromSelf(const std::string& name) {
    // The vector type is spelled out so that the call goes to the list form.
    return AddChannelProducersFromSelf(std::vector<std::string>{name});
}

bool SparseDevice::SendReportInitializedMessage() {
    hvx::ReportSparseDeviceInitialized request;
    request.set_device_id(GetDeviceId());
    hvx::ReportSparseDeviceInitialized_Reply reply;
    const bool reported = MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs);
    // Set whether or not the exchange worked, so the flag records that the report was attempted.
    // Only the return value tells whether it got through.
    m_initializationReported = true;
    return reported;
}

}  // namespace qv::sd
