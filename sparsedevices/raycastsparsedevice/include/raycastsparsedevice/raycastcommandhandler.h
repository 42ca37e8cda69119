// RaycastCommandHandler: the raycast device's command and its per-pass hook.
#pragma once

#include <devicekind/kindcommandhandler.h>
#include <raycastsparsedevice/raycastsparsedevice.h>

#include "raycast.pb.h"

namespace qv::sd {

// Registers "qv.sd.QVRaycastRequest", answered here as not implemented; the
// server's subclass casts the rays. ProcessPendingRequests is no command:
// the device calls it at the start of every update pass (device thread) so
// the handler can hand its finished queries in with AddResult.
class RaycastCommandHandler : public DeviceKindCommandHandler<RaycastSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    // Nothing here.
    virtual void ProcessPendingRequests() {}
    virtual bool OnQVRaycastRequest(const QVRaycastRequest& request);
};

}  // namespace qv::sd
