// The simulated device kinds: their type numbers and manifest type names,
// and how a kind plugs into the server.
//
// A device kind is one SparseDevice subclass with its command handler (and,
// for some kinds, a serializer), in a folder of its own under sparsedevices/
// (headposesparsedevice/, eyetrackingsparsedevice/, ...). What every kind
// shares lives here, in the devicekind library:
//
//   kindchannels.h        typed producer/observer lookup by configuration
//                         property, with the kind's error text; the
//                         transform dispatcher of a published pose.
//   kindstate.h           the state-publish pattern: setters that mark the
//                         state dirty only on a change, and one sample per
//                         update pass while it is dirty.
//   kinddeviceevents.h    device events relayed by the hub (decode
//                         qv.hvx.DeviceEvent, ignore the device's own, route
//                         the kind's reset event), the guarded callback
//                         lists of resets, and the shim check.
//   kindcommandhandler.h  the handler base with a typed device pointer and
//                         the one-line registration of a kind's command.
//   kindrequestvalues.h   the value policy every kind's request passes.
//
// Plugging a new kind in:
//   1. sparsedevices/<kind>sparsedevice/: the device (constructor passes the
//      kind's SparseDeviceType; Init runs SparseDevice::Init, then finds its
//      channels with FindProducerChannel/FindObserverChannel and makes its
//      dispatchers with MakeTransformDispatcher; OnUpdate publishes with
//      PublishStateIfDirty and updates the dispatchers), its handler
//      (DeviceKindCommandHandler<Device>, commands registered with
//      RegisterKindCommand), its CMakeLists.txt (library linking devicekind)
//      and tests (devicekind_testsupport gives a hub, a runner and clients);
//      add_subdirectory in the top CMakeLists.txt.
//   2. dorvaleserver: one registration, a ServerDeviceKind
//      (app/serverdevicekind.h), in a file of the kind's own under
//      source/app/kinds/ (<kind>kind.cpp), listed once in
//      source/app/kinds/serverdevicekinds.cpp. It names the kind's type,
//      makes its runner (MakeKindRunner<Device, start>, where start builds
//      the handler/serializer the kind takes and calls RunDevice) and, when
//      the kind has gizmos, the function that adds them and their place. The
//      server walks the list: it keeps one runner per kind, starts the one
//      of each manifest entry and finds running devices with GetKindDevice;
//      no server header names the kind. Server subclasses of the kind's
//      handler go to source/commandhandlers/ and serializers to
//      source/serializers/.
//   3. data/: the kind's device manifest (its channels, the configuration
//      properties naming them, "UpdateHertz") and one "Includes" entry in
//      DorvaleServerMultiDeviceManifest.json, so scripts/run.sh runs it.
//
// Decoding policy of every kind's commands: a request whose payload does not
// decode whole (a required field missing, an enumeration value outside its
// range) is answered with an error naming the command and changes nothing;
// so is one that carries a number that is not finite, a vector outside the
// world extent or a quaternion of zero length, and a quaternion not of unit
// length is normalised (kindrequestvalues.h). A request with a text longer
// than the process's bound is refused too, as every device's requests are
// (requesttexts.h). The typed registration does this before the handler
// runs.
#pragma once

#include <array>
#include <string>

#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {

// One simulated device kind.
struct DeviceKindInfo {
    SparseDeviceType type;
    // The manifest's "DeviceType" text for the kind (exact match).
    const char* manifestTypeName;
};

// The nine kinds, in type-number order.
inline constexpr std::array<DeviceKindInfo, 9> kDeviceKinds = {{
    {SparseDeviceType::EyeTracking, "EyeTracking"},
    {SparseDeviceType::HandTracking, "HandTracking"},
    {SparseDeviceType::Headpose, "Headpose"},
    {SparseDeviceType::Meshing, "Meshing"},
    {SparseDeviceType::Planes, "Planes"},
    {SparseDeviceType::Raycast, "Raycast"},
    {SparseDeviceType::Input, "Input"},
    {SparseDeviceType::ImageTracking, "ImageTracking"},
    {SparseDeviceType::PersistentCoordFrame, "PersistentCoordFrame"},
}};

// Whether type is one of the nine kinds (the server's own device is not).
bool IsDeviceKind(SparseDeviceType type);

}  // namespace qv::sd
