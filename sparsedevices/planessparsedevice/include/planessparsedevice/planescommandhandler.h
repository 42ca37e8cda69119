// PlanesCommandHandler: the three planes commands of the planes device.
#pragma once

#include <devicekind/kindcommandhandler.h>
#include <planessparsedevice/planessparsedevice.h>

#include "planes.pb.h"

namespace qv::sd {

// Each command is answered here as not implemented; the server's subclass
// answers them against its scene. A request that does not decode whole is
// refused before it reaches a handler.
class PlanesCommandHandler : public DeviceKindCommandHandler<PlanesSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    virtual bool OnQVPlanesCreate(const QVPlanesCreate& request);
    virtual bool OnQVPlanesQueryBegin(const QVPlanesQueryBegin& request);
    virtual bool OnQVPlanesDestroy(const QVPlanesDestroy& request);
};

}  // namespace qv::sd
