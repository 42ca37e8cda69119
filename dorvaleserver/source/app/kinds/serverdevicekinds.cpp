// The device kinds the server runs: one registration per kind, each defined
// in its kind's file beside this one. A new kind adds its file and one line
// here.
#include <dorvaleserver/app/serverdevicekind.h>

#include <array>

namespace qv {

ServerDeviceKind EyeTrackingServerKind();
ServerDeviceKind HandTrackingServerKind();
ServerDeviceKind HeadposeServerKind();
ServerDeviceKind MeshingServerKind();
ServerDeviceKind PlanesServerKind();
ServerDeviceKind RaycastServerKind();
ServerDeviceKind InputServerKind();
ServerDeviceKind ImageTrackingServerKind();
ServerDeviceKind PersistentCoordFrameServerKind();

std::span<const ServerDeviceKind> ServerDeviceKinds() {
    // In type-number order, as the framework's kind table.
    static const std::array<ServerDeviceKind, 9> kinds = {
        EyeTrackingServerKind(),  HandTrackingServerKind(),  HeadposeServerKind(),
        MeshingServerKind(),      PlanesServerKind(),        RaycastServerKind(),
        InputServerKind(),        ImageTrackingServerKind(), PersistentCoordFrameServerKind(),
    };
    return kinds;
}

}  // namespace qv
