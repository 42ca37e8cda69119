// SessionFilterMask: which parts of a session are saved or loaded.
#pragma once

#include <cstdint>

namespace qv {

// A set of the bits below. All bits set (-1) means the whole session; 0 only
// the header (saving) or nothing beyond it (loading).
using SessionFilterMask = int32_t;

enum SessionFilterBit : SessionFilterMask {
    FilterCameras = 0x01,           // "Cameras"
    FilterScene = 0x02,             // "Media" and "SceneGraph"
    FilterGizmoTransforms = 0x04,   // "Gizmos", with each gizmo's pose
    FilterGizmoStates = 0x08,       // "Gizmos", with each gizmo's device state
    FilterPCFs = 0x10,              // "PCFs"
    FilterObservedGeometry = 0x20,  // "ObservedGeometry"
};

inline constexpr SessionFilterMask kSessionFilterNone = 0;
inline constexpr SessionFilterMask kSessionFilterAll = -1;

constexpr bool HasSessionFilter(SessionFilterMask mask, SessionFilterBit bit) {
    return (mask & bit) != 0;
}

}  // namespace qv
