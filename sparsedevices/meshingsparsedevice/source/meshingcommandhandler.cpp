// MeshingCommandHandler: registration and the fixed default replies.
#include <meshingsparsedevice/meshingcommandhandler.h>

#include <logging/logger.h>

namespace qv::sd {

// Binds the five meshing requests to handlers that answer at once with constant replies. The
// handlers are virtual and registered through member pointers, so a call reaches a subclass's
// override without registering again. None of them reads its request or queues anything on the
// device, so a request handle given out here is never followed by a sample.
bool MeshingCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = MeshingCommandHandler;
    RegisterKindCommand<QVMeshingCreateClient>(commandIndex, &H::OnQVMeshingCreateClient);
    RegisterKindCommand<QVMeshingDestroyClient>(commandIndex, &H::OnQVMeshingDestroyClient);
    RegisterKindCommand<QVMeshingUpdateSettings>(commandIndex, &H::OnQVMeshingUpdateSettings);
    RegisterKindCommand<QVMeshingRequestMeshInfo>(commandIndex, &H::OnQVMeshingRequestMeshInfo);
    RegisterKindCommand<QVMeshingRequestMesh>(commandIndex, &H::OnQVMeshingRequestMesh);
    return true;
}

bool MeshingCommandHandler::OnQVMeshingCreateClient(const QVMeshingCreateClient&) {
    QVMeshingCreateClient::Reply reply;
    reply.set_result(0);
    // The same handle goes to every caller, so clients can't be told apart by it.
    reply.mutable_client_handle()->set_handle(kDefaultClientHandle);
    return Answer(reply);
}

bool MeshingCommandHandler::OnQVMeshingDestroyClient(const QVMeshingDestroyClient&) {
    QVMeshingDestroyClient::Reply reply;
    reply.set_result(0);
    return Answer(reply);
}

bool MeshingCommandHandler::OnQVMeshingUpdateSettings(const QVMeshingUpdateSettings&) {
    QVMeshingUpdateSettings::Reply reply;
    reply.set_result(0);
    return Answer(reply);
}

// Result 0 means only that the request was accepted; mesh information itself would come later, on
// a channel.
bool MeshingCommandHandler::OnQVMeshingRequestMeshInfo(const QVMeshingRequestMeshInfo&) {
    QVMeshingRequestMeshInfo::Reply reply;
    reply.set_result(0);
    reply.mutable_request_handle()->set_handle(kDefaultRequestHandle);
    return Answer(reply);
}

// The client handle in the request isn't checked: an unknown one such as 99 still gets result 0
// and handle 3.
bool MeshingCommandHandler::OnQVMeshingRequestMesh(const QVMeshingRequestMesh&) {
    QVMeshingRequestMesh::Reply reply;
    reply.set_result(0);
    reply.mutable_request_handle()->set_handle(kDefaultRequestHandle);
    return Answer(reply);
}

}  // namespace qv::sd
