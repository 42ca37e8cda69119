// Operations on devices and mappings that several requests share.
#include "hubcore.h"

#include "hvxevents.pb.h"

#include "hublog.h"

namespace standin {

void HubCore::DropMapping(const std::string& channelName, const std::string& deviceName, Answer& answer) {
    if (channels.RemoveMapping(channelName, deviceName)) {
        AnnounceMappingDropped(channelName, deviceName, answer);
    }
}

void HubCore::AnnounceMappingDropped(const std::string& channelName, const std::string& deviceName,
                                     Answer& answer) {
    auto& event = answer.Event<qv::hvx::ChannelMappingChangedEvent>();
    event.set_channel_name(channelName);
    event.add_old_producers(deviceName);
}

void HubCore::AnnounceDeviceGone(const std::string& deviceName, int32_t deviceId, Answer& answer) {
    auto& event = answer.Event<qv::hvx::DeviceUnregisteredEvent>();
    event.set_device_name(deviceName);
    event.set_device_id(static_cast<uint32_t>(deviceId));
    endpoints.CloseDataListeners(deviceId);
}

void HubCore::MapChannel(const std::string& channelName, const std::string& deviceName, Answer& answer) {
    const std::string previous = channels.SetProducer(channelName, deviceName);
    if (previous == deviceName) {
        return;
    }
    auto& event = answer.Event<qv::hvx::ChannelMappingChangedEvent>();
    event.set_channel_name(channelName);
    if (!previous.empty()) {
        event.add_old_producers(previous);
    }
    event.add_new_producers(deviceName);
}

void HubCore::UnregisterDevice(int32_t deviceId, Answer& answer) {
    std::optional<DeviceRecord> device = devices.RemoveDevice(deviceId);
    if (!device) {
        return;
    }
    for (const std::string& channel : channels.RemoveProducer(device->name)) {
        AnnounceMappingDropped(channel, device->name, answer);
    }
    AnnounceDeviceGone(device->name, device->id, answer);
    HUB_LOG_INFO("device %s (id %d) unregistered", device->name.c_str(), device->id);
}

bool HubCore::PruneDevice(const std::string& deviceName, Answer& answer) {
    DeviceRecord* device = devices.FindDevice(deviceName);
    if (device == nullptr) {
        return false;
    }
    const int32_t id = device->id;
    devices.RemoveDevice(id);
    AnnounceDeviceGone(deviceName, id, answer);
    HUB_LOG_INFO("device %s (id %d) pruned", deviceName.c_str(), id);
    return true;
}

}  // namespace standin
