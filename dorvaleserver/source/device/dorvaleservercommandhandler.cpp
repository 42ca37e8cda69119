// DorvaleServerCommandHandler: the command table and the server it acts on.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include "dorvale.pb.h"
#include "dorvaleperipheral.pb.h"
#include "hvx.pb.h"
#include "KeyMouseInput.pb.h"

#include <devicekind/kindrequestvalues.h>
#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/messageutils.h>

#include <dorvaleserver/device/dorvaleserversparsedevice.h>

namespace qv {

// Binds protobuf request types to member functions of the handler and supplies the server those
// functions act on. SetDevice stores the device, RegisterHandlers fills the command index through
// the two Register overloads, and a dispatched request then reaches its method. The method's
// signature picks the overload: one that takes an ICommandHost goes through a wrapper that looks
// the server up first, one that takes just the request is registered directly. When the wrapper
// finds no server, AnswerNoServer replies with an error in place of the method.
template <ProtoMessage Request>
void DorvaleServerCommandHandler::Register(sd::CommandIndex& commandIndex,
                                           bool (DorvaleServerCommandHandler::*method)(ICommandHost&, const Request&)) {
    // The lambda holds the raw this pointer, so the handler has to outlive the commands it puts in
    // the index.
    RegisterCommand<Request>(commandIndex, sd::kDeviceKindCommandHandlerIndex, [this, method](const Request& request) {
        // Looked up for the request at hand, not captured at registration, so a device set or
        // replaced after RegisterHandlers is the one that gets used.
        ICommandHost* server = GetServer();
        if (server == nullptr) {
            // Leaving here keeps the null pointer from being dereferenced for the method's
            // reference parameter below. The result is the one AnswerError gives, handed on by
            // AnswerNoServer.
            return AnswerNoServer(request.GetTypeName());
        }
        return (this->*method)(*server, request);
    });
}

// Chosen when the method takes just the request. No server check happens on this path, so such a
// method has to cope by itself with a missing device. Adding or removing the ICommandHost
// parameter of a method moves it between the two paths without any change in RegisterHandlers.
template <ProtoMessage Request>
void DorvaleServerCommandHandler::Register(sd::CommandIndex& commandIndex,
                                           bool (DorvaleServerCommandHandler::*method)(const Request&)) {
    RegisterCommand<Request>(commandIndex, sd::kDeviceKindCommandHandlerIndex, method);
}

// Keeps a typed pointer beside the base class's own, so that GetServer needs no cast for a
// request. The base class is told first and gets the device whatever its kind.
void DorvaleServerCommandHandler::SetDevice(sd::SparseDevice* device) {
    ASparseDeviceCommandHandler::SetDevice(device);
    // The cast gives null for a null device and for a device of another class; GetServer then
    // returns null and the wrapped commands are answered with the no-server error.
    m_serverDevice = dynamic_cast<DorvaleServerSparseDevice*>(device);
}

// Null has two sources, no device of the expected class or a device built without a server. The
// wrapper in Register treats both alike.
ICommandHost* DorvaleServerCommandHandler::GetServer() const {
    return m_serverDevice != nullptr ? m_serverDevice->GetServer() : nullptr;
}

// Adding a command takes a line here besides the method itself. The request type is spelled out
// and must equal the method's parameter type, so a mismatched pair does not compile. The templates
// are defined in this source file, which is enough because they are instantiated here. The result
// is true on every path and says nothing about single registrations.
bool DorvaleServerCommandHandler::RegisterHandlers(sd::CommandIndex& commandIndex) {
    using H = DorvaleServerCommandHandler;
    // In the order of the server's command table.
    Register<sd::LoadSession>(commandIndex, &H::OnLoadSession);
    Register<sd::SaveSession>(commandIndex, &H::OnSaveSession);
    Register<sd::LoadModel>(commandIndex, &H::OnLoadModel);
    Register<sd::LoadRoom>(commandIndex, &H::OnLoadRoom);
    Register<sd::AddRoom>(commandIndex, &H::OnAddRoom);
    Register<sd::ClearScene>(commandIndex, &H::OnClearScene);
    Register<sd::IsLoading>(commandIndex, &H::OnIsLoading);
    Register<sd::ConfigureDeviceViewCamera>(commandIndex, &H::OnConfigureDeviceViewCamera);
    Register<sd::ResizeDeviceViewCamera>(commandIndex, &H::OnResizeDeviceViewCamera);
    Register<sd::ResizeSceneViewCamera>(commandIndex, &H::OnResizeSceneViewCamera);
    Register<sd::SetMeshNodeRenderingEnabled>(commandIndex, &H::OnSetMeshNodeRenderingEnabled);
    Register<sd::GetMeshNodeRenderingEnabled>(commandIndex, &H::OnGetMeshNodeRenderingEnabled);
    Register<sd::GetGizmoFilterProperties>(commandIndex, &H::OnGetGizmoFilterProperties);
    Register<sd::SetGizmoNodeRenderingEnabled>(commandIndex, &H::OnSetGizmoNodeRenderingEnabled);
    Register<sd::GetGizmoNodeRenderingEnabled>(commandIndex, &H::OnGetGizmoNodeRenderingEnabled);
    Register<sd::SetViewGridRenderingEnabled>(commandIndex, &H::OnSetViewGridRenderingEnabled);
    Register<sd::GetViewGridRenderingEnabled>(commandIndex, &H::OnGetViewGridRenderingEnabled);
    Register<sd::SetMeshingFrustumEnabled>(commandIndex, &H::OnSetMeshingFrustumEnabled);
    Register<sd::GetMeshingFrustumEnabled>(commandIndex, &H::OnGetMeshingFrustumEnabled);
    Register<sd::SetHeadposeViewFrustumEnabled>(commandIndex, &H::OnSetHeadposeViewFrustumEnabled);
    Register<sd::GetHeadposeViewFrustumEnabled>(commandIndex, &H::OnGetHeadposeViewFrustumEnabled);
    Register<sd::SetTexturingEnabled>(commandIndex, &H::OnSetTexturingEnabled);
    Register<sd::GetTexturingEnabled>(commandIndex, &H::OnGetTexturingEnabled);
    Register<sd::SetLightingEnabled>(commandIndex, &H::OnSetLightingEnabled);
    Register<sd::GetLightingEnabled>(commandIndex, &H::OnGetLightingEnabled);
    Register<sd::SetSceneBoundingVolumeEnabled>(commandIndex, &H::OnSetSceneBoundingVolumeEnabled);
    Register<sd::GetSceneBoundingVolumeEnabled>(commandIndex, &H::OnGetSceneBoundingVolumeEnabled);
    Register<sd::SetAxisAlignedBoundingVolumesEnabled>(commandIndex, &H::OnSetAxisAlignedBoundingVolumesEnabled);
    Register<sd::GetAxisAlignedBoundingVolumesEnabled>(commandIndex, &H::OnGetAxisAlignedBoundingVolumesEnabled);
    Register<sd::SetObjectAlignedBoundingVolumesEnabled>(commandIndex, &H::OnSetObjectAlignedBoundingVolumesEnabled);
    Register<sd::GetObjectAlignedBoundingVolumesEnabled>(commandIndex, &H::OnGetObjectAlignedBoundingVolumesEnabled);
    Register<sd::SetSubmeshBoundingVolumesEnabled>(commandIndex, &H::OnSetSubmeshBoundingVolumesEnabled);
    Register<sd::GetSubmeshBoundingVolumesEnabled>(commandIndex, &H::OnGetSubmeshBoundingVolumesEnabled);
    // The one pair whose names differ: the message is KeyInput, the method OnKeyboardInput.
    Register<sd::KeyInput>(commandIndex, &H::OnKeyboardInput);
    Register<sd::MouseMoveInput>(commandIndex, &H::OnMouseMoveInput);
    Register<sd::MouseButtonInput>(commandIndex, &H::OnMouseButtonInput);
    Register<sd::MouseScrollInput>(commandIndex, &H::OnMouseScrollInput);
    Register<sd::GetNodesOfType>(commandIndex, &H::OnGetNodesOfType);
    Register<sd::GetNodes>(commandIndex, &H::OnGetNodes);
    Register<sd::GetSelectedNodes>(commandIndex, &H::OnGetSelectedNodes);
    Register<sd::SelectNodes>(commandIndex, &H::OnSelectNodes);
    Register<sd::DeselectNodes>(commandIndex, &H::OnDeselectNodes);
    Register<sd::ClearSelectedNodes>(commandIndex, &H::OnClearSelectedNodes);
    Register<sd::DeleteNodes>(commandIndex, &H::OnDeleteNodes);
    Register<sd::ParentNodes>(commandIndex, &H::OnParentNodes);
    Register<sd::SetNodePosition>(commandIndex, &H::OnSetNodePosition);
    Register<sd::GetNodePosition>(commandIndex, &H::OnGetNodePosition);
    Register<sd::SetNodeRotation>(commandIndex, &H::OnSetNodeRotation);
    Register<sd::GetNodeRotation>(commandIndex, &H::OnGetNodeRotation);
    Register<sd::SetNodeScale>(commandIndex, &H::OnSetNodeScale);
    Register<sd::GetNodeScale>(commandIndex, &H::OnGetNodeScale);
    Register<sd::SetNodeName>(commandIndex, &H::OnSetNodeName);
    Register<sd::SetSelectionPosition>(commandIndex, &H::OnSetSelectionPosition);
    Register<sd::SetSelectionRotation>(commandIndex, &H::OnSetSelectionRotation);
    Register<sd::SetSelectionScale>(commandIndex, &H::OnSetSelectionScale);
    Register<sd::CreatePrimitive>(commandIndex, &H::OnCreatePrimitive);
    Register<sd::ResetSceneViewCamera>(commandIndex, &H::OnResetSceneViewCamera);
    Register<sd::SetSceneViewCameraMode>(commandIndex, &H::OnSetSceneViewCameraMode);
    Register<sd::GetSceneViewCameraMode>(commandIndex, &H::OnGetSceneViewCameraMode);
    Register<sd::SetSceneViewCameraPosition>(commandIndex, &H::OnSetSceneViewCameraPosition);
    Register<sd::GetSceneViewCameraPosition>(commandIndex, &H::OnGetSceneViewCameraPosition);
    Register<sd::SetSceneViewCameraRotation>(commandIndex, &H::OnSetSceneViewCameraRotation);
    Register<sd::GetSceneViewCameraRotation>(commandIndex, &H::OnGetSceneViewCameraRotation);
    Register<sd::SetManipulationMode>(commandIndex, &H::OnSetManipulationMode);
    Register<sd::GetManipulationMode>(commandIndex, &H::OnGetManipulationMode);
    Register<sd::SetReferenceMode>(commandIndex, &H::OnSetReferenceMode);
    Register<sd::GetReferenceMode>(commandIndex, &H::OnGetReferenceMode);
    Register<sd::SetAnchorMode>(commandIndex, &H::OnSetAnchorMode);
    Register<sd::GetAnchorMode>(commandIndex, &H::OnGetAnchorMode);
    Register<sd::AddImageTarget>(commandIndex, &H::OnAddImageTarget);
    Register<sd::RemoveImageTarget>(commandIndex, &H::OnRemoveImageTarget);
    Register<sd::GetAllImageTargets>(commandIndex, &H::OnGetAllImageTargets);
    return true;
}

// Takes the request as MessageLite, so one rule serves whatever type arrives; the string returned
// is that of the shared check, passed on unchanged.
std::string DorvaleServerCommandHandler::AdmitRequest(google::protobuf::MessageLite& request) {
    // A rotation is normalised where it is stored (nodes) or kept as sent
    // (the scene camera answers the four numbers it was given).
    return sd::AdmitKindRequestValues(request, sd::RequestQuaternions::kKeep);
}

// Gives the log and the client the same text, so that a reported error can be found in the log by
// searching for it.
bool DorvaleServerCommandHandler::AnswerNoServer(const std::string& typeName) {
    const std::string text = "no server to handle command type: " + typeName;
    // The text goes in as an argument of "%s", so a percent sign within it is not read as a
    // format.
    LOG_ERROR("%s", text.c_str());
    return AnswerError(typeName, text);
}

}  // namespace qv
