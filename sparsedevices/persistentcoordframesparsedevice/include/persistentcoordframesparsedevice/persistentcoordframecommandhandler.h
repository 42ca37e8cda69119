// PersistentCoordFrameCommandHandler: the PCF device's one command.
#pragma once

#include <devicekind/kindcommandhandler.h>
#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include "persistentcoordframe.pb.h"

namespace qv::sd {

// Registers "qv.sd.QVPersistentCoordinateFrameRequestAll", answered here as
// not implemented and by the server's subclass for real. Device thread.
class PersistentCoordFrameCommandHandler : public DeviceKindCommandHandler<PersistentCoordFrameSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    virtual bool OnQVPersistentCoordinateFrameRequestAll(const QVPersistentCoordinateFrameRequestAll& request);
};

}  // namespace qv::sd
