// The records of applications and devices.
#include "devicedirectory.h"

#include <algorithm>
#include <limits>

namespace standin {

// Keeps applications and devices in two maps keyed by id and links them through each application's
// list of device ids. Adding a device may first remove a record of the same name, and removing one
// also takes its id out of the application lists. Both id counters use 0 to mean exhausted, which
// the add methods test before they change anything. Returned pointers refer to map entries and
// stay valid until that record is removed.
ApplicationRecord* DeviceDirectory::AddApplication(const std::string& name, const std::string& label,
                                                   int64_t processId) {
    if (m_nextApplicationId == 0) {
        return nullptr;  // wrapped: every id was handed out once
    }
    ApplicationRecord& record = m_applications[m_nextApplicationId];
    record.id = m_nextApplicationId++;
    record.name = name;
    record.label = label;
    record.processId = processId;
    return &record;
}

ApplicationRecord* DeviceDirectory::FindApplication(uint32_t id) {
    auto found = m_applications.find(id);
    return found == m_applications.end() ? nullptr : &found->second;
}

bool DeviceDirectory::RemoveApplication(uint32_t id) { return m_applications.erase(id) != 0; }

DeviceRecord* DeviceDirectory::AddDevice(const qv::descriptors::data::SparseDeviceDescription& description,
                                         const std::string& address, std::optional<DeviceRecord>& replaced) {
    replaced.reset();
    // Tested before the old record is touched, so a failed registration leaves a device of the
    // same name in place.
    if (m_nextDeviceId <= 0) {
        return nullptr;
    }
    if (DeviceRecord* old = FindDevice(description.device_name())) {
        replaced = RemoveDevice(old->id);
    }
    const int32_t id = m_nextDeviceId;
    // Avoids signed overflow: id 2147483647 is still handed out, then the counter becomes 0 and
    // the next call returns null.
    m_nextDeviceId = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
    DeviceRecord& record = m_devices[id];
    record.id = id;
    record.name = description.device_name();
    record.label = description.device_label();
    record.type = description.device_type();
    record.applicationId = description.application_id();
    record.shimApplicationId = description.shim_application_id();
    record.address = address;
    // The shim application owns the device only when no application id is given. An owner that is
    // not found leaves the device registered but unlinked.
    const uint32_t owner = record.applicationId != 0 ? record.applicationId : record.shimApplicationId;
    if (ApplicationRecord* application = FindApplication(owner)) {
        application->deviceIds.push_back(id);
    }
    return &record;
}

DeviceRecord* DeviceDirectory::FindDevice(int32_t id) {
    auto found = m_devices.find(id);
    return found == m_devices.end() ? nullptr : &found->second;
}

DeviceRecord* DeviceDirectory::FindDevice(const std::string& name) {
    // A linear search; AddDevice keeps names unique, so the first match is the only one.
    for (auto& entry : m_devices) {
        if (entry.second.name == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::optional<DeviceRecord> DeviceDirectory::RemoveDevice(int32_t id) {
    auto found = m_devices.find(id);
    if (found == m_devices.end()) {
        return std::nullopt;
    }
    // Moved out before the erase, which destroys the map entry; Unlink then works from the moved
    // record.
    std::optional<DeviceRecord> removed(std::move(found->second));
    m_devices.erase(found);
    Unlink(*removed);
    return removed;
}

void DeviceDirectory::Unlink(const DeviceRecord& device) {
    for (auto& entry : m_applications) {
        auto& ids = entry.second.deviceIds;
        ids.erase(std::remove(ids.begin(), ids.end(), device.id), ids.end());
    }
}

}  // namespace standin
