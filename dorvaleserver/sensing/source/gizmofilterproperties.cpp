// The names of the server device's gizmo filter settings.
#include <dorvalesensing/gizmofilterproperties.h>

namespace qv {

// Builds a new vector on each call, so callers may change theirs. The strings are setting keys and
// must match exactly: "EyeFixationGizmoRenderGaze" is the key EyeFixationGizmo binds,
// "RenderPCFNodes" the one PCFManager draws by.
std::vector<std::string> GetGizmoFilterPropertyNames() {
    return {
        "HeadposeGizmoEnabled",
        "InputControllerGizmoEnabled",
        "HandGestureGizmoEnabled",
        "EyeFixationGizmoEnabled",
        "EyeFixationGizmoRenderGaze",
        "ImageTargetGizmoEnabled",
        "SceneViewPivotPointEnabled",
        "DeviceViewCameraShowMeshingFrustum",
        "DeviceViewCameraShowViewFrustum",
        "ViewGridGizmoEnabled",
        "CompassGizmoEnabled",
        "CoPlanarShowFeatures",
        "ObservedGeometryShowCacheBlocks",
        "ObservedGeometryShowCacheData",
        "RenderPCFNodes",
        "RenderLightMesh",
    };
}

}  // namespace qv
