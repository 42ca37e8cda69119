// The kinds of sparse device and their names.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// A manifest's "DeviceType" and the hub's device kinds use the names of
// SparseDeviceTypeToString. The server runs only some of these kinds; the
// others just convert to and from their names.
enum class SparseDeviceType : int32_t {
    Generic = 0,
    Shim = 1,
    DorvaleServer = 2,
    Audio = 3,
    EyeTracking = 4,
    Gestures = 5,
    GraphicsView = 6,
    HandTracking = 7,
    Headpose = 8,
    Meshing = 9,
    Peripheral = 10,
    Planes = 11,
    Playback = 12,
    Raycast = 13,
    Recorder = 14,
    Input = 15,
    LifecycleManager = 16,
    Identity = 17,
    ImageTracking = 18,
    PersistentCoordFrame = 19,
    DorvalePeripheral = 20,
};

// The kind whose name equals name exactly (case included); Generic for any
// other text, the empty one included.
SparseDeviceType SparseDeviceTypeFromString(const std::string& name);
// The kind's name, of static storage; "Generic" for a value outside the table.
const char* SparseDeviceTypeToString(SparseDeviceType type);

}  // namespace qv
