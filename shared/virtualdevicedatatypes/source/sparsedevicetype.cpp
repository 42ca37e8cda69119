// Conversions between sparse device kinds and their names.
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include <array>

namespace qv {

namespace {

// Indexed by the kind's value.
constexpr std::array<const char*, 21> kTypeNames = {
    "Generic",
    "Shim",
    "DorvaleServer",
    "Audio",
    "EyeTracking",
    "Gestures",
    "GraphicsView",
    "HandTracking",
    "Headpose",
    "Meshing",
    "Peripheral",
    "Planes",
    "Playback",
    "Raycast",
    "Recorder",
    "Input",
    "LifecycleManager",
    "Identity",
    "ImageTracking",
    "PersistentCoordFrame",
    "DorvalePeripheral",
};

}  // namespace

// Linear search with an exact, case-sensitive comparison; the index where the name is found is
// cast straight to the kind, so the order of the table has to follow the enum's values.
SparseDeviceType SparseDeviceTypeFromString(const std::string& name) {
    for (size_t value = 0; value < kTypeNames.size(); ++value) {
        if (name == kTypeNames[value]) {
            return static_cast<SparseDeviceType>(value);
        }
    }
    // An unknown name ends as Generic, the same result the name "Generic" gives, so a caller can't
    // tell the two apart.
    return SparseDeviceType::Generic;
}

const char* SparseDeviceTypeToString(SparseDeviceType type) {
    auto value = static_cast<int32_t>(type);
    // The signed compare catches negative values as well as those past the table: 20 is the last
    // valid index, while -1 or 21 yields the name at index 0.
    if (value < 0 || value >= static_cast<int32_t>(kTypeNames.size())) {
        return kTypeNames[0];
    }
    return kTypeNames[value];
}

}  // namespace qv
