// The kind table and the shim check.
#include <devicekind/devicekinds.h>

#include <algorithm>

#include <devicekind/kinddeviceevents.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

// Two plain lookups for the kinds: a linear scan of the kind table, and a name comparison that
// decides whether the handler stored at the kind index is told that the shim has left.
bool IsDeviceKind(SparseDeviceType type) {
    return std::any_of(kDeviceKinds.begin(), kDeviceKinds.end(),
                       [type](const DeviceKindInfo& kind) { return kind.type == type; });
}

bool IsPerceptionShimName(const std::string& deviceName) {
    return deviceName == kPerceptionShimDeviceName;
}

bool NotifyShimUnregistered(SparseDevice& device, const std::string& deviceName) {
    if (!IsPerceptionShimName(deviceName)) {
        return false;
    }
    const auto& handlers = device.GetCommandHandlers();
    auto handler = handlers.find(kDeviceKindCommandHandlerIndex);
    // False also covers a matching name on a device with no kind handler or a null one.
    if (handler == handlers.end() || !handler->second) {
        return false;
    }
    handler->second->OnShimUnregistered();
    return true;
}

}  // namespace qv::sd
