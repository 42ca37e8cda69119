// DeviceDirectory: the hub's records of registered device applications and
// sparse devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "descriptors.pb.h"
#include "stats.pb.h"

namespace standin {

struct ApplicationRecord {
    uint32_t id = 0;
    std::string name;
    std::string label;
    int64_t processId = 0;
    bool initialized = false;
    std::vector<int32_t> deviceIds;  // in registration order
};

struct DeviceRecord {
    int32_t id = 0;
    std::string name;
    std::string label;
    std::string type;
    uint32_t applicationId = 0;
    uint32_t shimApplicationId = 0;
    // The request/reply address exactly as the device registered it.
    std::string address;
    bool initialized = false;
    // Names of the channels the device registered, by role.
    std::set<std::string> producers;
    std::set<std::string> observers;
    // The last statistics snapshot the device reported.
    std::optional<qv::st::StatsCollection> stats;
};

// Ids count up from 1 and are never handed out twice; when they run out,
// registration fails (id 0). Used on the hub's thread only.
class DeviceDirectory {
public:
    // Null when the ids ran out.
    ApplicationRecord* AddApplication(const std::string& name, const std::string& label, int64_t processId);
    ApplicationRecord* FindApplication(uint32_t id);
    bool RemoveApplication(uint32_t id);
    const std::map<uint32_t, ApplicationRecord>& GetApplications() const { return m_applications; }

    // A new record with a fresh id; null when the ids ran out. A record of the
    // same name is removed first and handed back in replaced.
    DeviceRecord* AddDevice(const qv::descriptors::data::SparseDeviceDescription& description,
                            const std::string& address, std::optional<DeviceRecord>& replaced);
    DeviceRecord* FindDevice(int32_t id);
    DeviceRecord* FindDevice(const std::string& name);
    // The removed record, or nothing when the id is unknown.
    std::optional<DeviceRecord> RemoveDevice(int32_t id);
    // In id order, which is registration order.
    const std::map<int32_t, DeviceRecord>& GetDevices() const { return m_devices; }

private:
    void Unlink(const DeviceRecord& device);

    uint32_t m_nextApplicationId = 1;
    int32_t m_nextDeviceId = 1;
    std::map<uint32_t, ApplicationRecord> m_applications;
    std::map<int32_t, DeviceRecord> m_devices;
};

}  // namespace standin
