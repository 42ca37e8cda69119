// Operations on devices and mappings that several requests share.
#include "hubcore.h"

#include <signal.h>

#include <cerrno>

#include "hvxevents.pb.h"

#include "hublog.h"

namespace standin {

// Carries out the changes to devices and mappings that span both directories and puts the matching
// events into the caller's Answer. State is changed first and announced afterwards, so events
// describe what has really changed. Unregistering a device takes its mappings along, whereas
// pruning leaves them for a device that registers again under the same name. The rest decides,
// from the process behind an application, who may hold a device name and which applications are
// gone.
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
    // SetProducer returns the producer it replaced, or an empty name. Mapping an unmapped channel
    // to A announces A as new; mapping it to B then announces A as old and B as new; repeating B
    // announces nothing.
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
    // RemoveProducer has already taken the mappings out and returns their channels, so they are
    // only announced here.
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
    // Copied because RemoveDevice destroys the record. For the same reason deviceName must not
    // refer to the record's own name: it is read again after the removal.
    const int32_t id = device->id;
    devices.RemoveDevice(id);
    AnnounceDeviceGone(deviceName, id, answer);
    HUB_LOG_INFO("device %s (id %d) pruned", deviceName.c_str(), id);
    return true;
}

namespace {

// Signal 0 only asks whether the process exists. EPERM: it does.
bool ProcessRuns(int64_t processId) {
    // The check for a positive id matters: kill treats 0 and negative values as process groups.
    // errno is read only after kill has failed.
    return processId > 0 && (kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH);
}

}  // namespace

const ApplicationRecord* HubCore::HolderOfName(const std::string& deviceName, uint32_t applicationId) {
    const DeviceRecord* held = devices.FindDevice(deviceName);
    if (held == nullptr) {
        return nullptr;
    }
    const uint32_t ownerId = held->applicationId != 0 ? held->applicationId : held->shimApplicationId;
    const ApplicationRecord* owner = ownerId != 0 ? devices.FindApplication(ownerId) : nullptr;
    if (owner == nullptr || !ProcessRuns(owner->processId)) {
        return nullptr;
    }
    const ApplicationRecord* claimant = applicationId != 0 ? devices.FindApplication(applicationId) : nullptr;
    // Processes are compared, not application ids. If application 3 in process 500 holds the name,
    // application 7 in process 500 may take it, but application 8 in process 600 gets the record
    // of 3 back.
    if (claimant != nullptr && claimant->processId == owner->processId) {
        return nullptr;  // the same process starting its device again
    }
    return owner;
}

void HubCore::DropApplicationsOfEndedProcesses(Answer& answer) {
    // Collected first, because removing applications while walking their map would invalidate the
    // iteration.
    std::vector<uint32_t> ended;
    for (const auto& [id, application] : devices.GetApplications()) {
        // ProcessRuns is false for id 0 as well, so without the first test applications that gave
        // no process id would be dropped.
        if (application.processId > 0 && !ProcessRuns(application.processId)) {
            ended.push_back(id);
        }
    }
    for (uint32_t applicationId : ended) {
        std::vector<int32_t> owned;
        for (const auto& [deviceId, device] : devices.GetDevices()) {
            // Matches either id, which is wider than the application's own device list: a device
            // with application 3 and shim application 4 is listed under 3 but also goes when the
            // process of 4 ends.
            if (device.applicationId == applicationId || device.shimApplicationId == applicationId) {
                owned.push_back(deviceId);
            }
        }
        for (int32_t deviceId : owned) {
            UnregisterDevice(deviceId, answer);
        }
        // The process id is read from the record, so this must stay ahead of RemoveApplication.
        HUB_LOG_INFO("application id %u dropped: its process %lld has ended", applicationId,
                     static_cast<long long>(devices.FindApplication(applicationId)->processId));
        devices.RemoveApplication(applicationId);
        answer.Event<qv::hvx::DeviceApplicationUnregisteredEvent>().set_application_id(applicationId);
    }
}

}  // namespace standin
