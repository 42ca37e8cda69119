// MeshingCommandHandler: the five meshing commands of the meshing device.
#pragma once

#include <devicekind/kindcommandhandler.h>
#include <meshingsparsedevice/meshingsparsedevice.h>

#include "meshing2.pb.h"

namespace qv::sd {

// The commands are answered here with fixed replies (client handle 2,
// request handle 3, result 0) that touch nothing; the server's subclass
// answers them against its scene. A request that does not decode whole is
// refused before it reaches a handler.
class MeshingCommandHandler : public DeviceKindCommandHandler<MeshingSparseDevice> {
public:
    static constexpr uint64_t kDefaultClientHandle = 2;
    static constexpr uint64_t kDefaultRequestHandle = 3;

    bool RegisterHandlers(CommandIndex& commandIndex) override;

    virtual bool OnQVMeshingCreateClient(const QVMeshingCreateClient& request);
    virtual bool OnQVMeshingDestroyClient(const QVMeshingDestroyClient& request);
    virtual bool OnQVMeshingUpdateSettings(const QVMeshingUpdateSettings& request);
    virtual bool OnQVMeshingRequestMeshInfo(const QVMeshingRequestMeshInfo& request);
    virtual bool OnQVMeshingRequestMesh(const QVMeshingRequestMesh& request);
};

}  // namespace qv::sd
