// The description record of one sparse device.
#pragma once

#include <cstdint>
#include <string>

#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv {

// Sent to the hub when the device registers: name, label, kind name and the
// two application ids.
struct SparseDeviceInfo {
    std::string name = "unknown device";
    SparseDeviceType type = SparseDeviceType::Generic;
    std::string label;
    // The hub's id of the application running the device; 0 for a shim.
    uint32_t applicationId = 0;
    // The same id for a shim device; 0 otherwise.
    uint32_t shimApplicationId = 0;

    // Equal names and both ids equal; kind and label do not count.
    bool operator==(const SparseDeviceInfo& other) const {
        return name == other.name && applicationId == other.applicationId &&
               shimApplicationId == other.shimApplicationId;
    }
    bool operator!=(const SparseDeviceInfo& other) const { return !(*this == other); }
};

}  // namespace qv
