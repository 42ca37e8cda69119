// The bounds of a device's pass rate, which manifests and the
// SetDeviceMaximumUpdateRate request set.
#pragma once

namespace qv::sd {

// Passes per second: at least one, and at most one a millisecond, the
// manifests' "unlimited" (at which the application loop stops sleeping).
// Faster rates only spin the device's thread; SparseDevice::SetUpdateHertz
// brings a finite rate outside into this range.
inline constexpr float kMinUpdateHertz = 1.0f;
inline constexpr float kMaxUpdateHertz = 1001.0f;

}  // namespace qv::sd
