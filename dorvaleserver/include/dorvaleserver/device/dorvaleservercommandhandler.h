// DorvaleServerCommandHandler: the scene-control commands of the server's own
// device.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <google/protobuf/message_lite.h>

#include <sparsedevice/asparsedevicecommandhandler.h>

namespace qv::sd {
class ClearSelectedNodes;
class DeselectNodes;
class GetAnchorMode;
class GetManipulationMode;
class GetReferenceMode;
class GetSelectedNodes;
class SelectNodes;
class SetAnchorMode;
class SetManipulationMode;
class SetReferenceMode;
class SetSelectionPosition;
class SetSelectionRotation;
class SetSelectionScale;
class NodeData;
class AddImageTarget;
class GetAllImageTargets;
class RemoveImageTarget;
class AddRoom;
class ClearScene;
class IsLoading;
class LoadModel;
class LoadRoom;
class LoadSession;
class SaveSession;
class ConfigureDeviceViewCamera;
class CreatePrimitive;
class DeleteNodes;
class GetAxisAlignedBoundingVolumesEnabled;
class GetGizmoFilterProperties;
class GetGizmoNodeRenderingEnabled;
class GetHeadposeViewFrustumEnabled;
class GetLightingEnabled;
class GetMeshNodeRenderingEnabled;
class GetMeshingFrustumEnabled;
class GetNodePosition;
class GetNodeRotation;
class GetNodeScale;
class GetNodes;
class GetNodesOfType;
class GetObjectAlignedBoundingVolumesEnabled;
class GetSceneBoundingVolumeEnabled;
class GetSceneViewCameraMode;
class GetSceneViewCameraPosition;
class GetSceneViewCameraRotation;
class GetSubmeshBoundingVolumesEnabled;
class GetTexturingEnabled;
class GetViewGridRenderingEnabled;
class KeyInput;
class MouseButtonInput;
class MouseMoveInput;
class MouseScrollInput;
class ParentNodes;
class ResetSceneViewCamera;
class ResizeDeviceViewCamera;
class ResizeSceneViewCamera;
class SetAxisAlignedBoundingVolumesEnabled;
class SetGizmoNodeRenderingEnabled;
class SetHeadposeViewFrustumEnabled;
class SetLightingEnabled;
class SetMeshNodeRenderingEnabled;
class SetMeshingFrustumEnabled;
class SetNodeName;
class SetNodePosition;
class SetNodeRotation;
class SetNodeScale;
class SetObjectAlignedBoundingVolumesEnabled;
class SetSceneBoundingVolumeEnabled;
class SetSceneViewCameraMode;
class SetSceneViewCameraPosition;
class SetSceneViewCameraRotation;
class SetSubmeshBoundingVolumesEnabled;
class SetTexturingEnabled;
class SetViewGridRenderingEnabled;
}  // namespace qv::sd

namespace qv {

class AMessage;
class DorvaleServerSparseDevice;
class ICommandHost;
class NodeBase;
class Scene;
class SelectionManager;

// Created with new by the server's device start and handed to the server
// device, which owns it, gives it itself (SetDevice) and keeps it at index 1.
// Registration and every handler run on the server device's thread, one
// request at a time; the handlers take no lock of their own (the scene, its
// nodes, the selection and the cameras guard themselves). Work that needs the
// window's GL context goes to the main thread as a task on the viewport
// renderer's command queue.
//
// A command is one line in RegisterHandlers naming its request type and its
// handler. The handler receives the request decoded and, in the usual form,
// the server the device keeps; the registration answers a request that does
// not decode whole (with the command's own Error when it has one with a
// text, else qv.hvx.Error, naming the type) and a request that arrives when
// there is no server, so a handler body holds only what is particular to its
// command. Before any handler, every request passes the bound on its texts
// (the framework's, for every device) and the value rule of the device
// kinds (AdmitKindRequestValues: numbers finite, vectors inside the world
// extent, quaternions not zero; quaternions are not normalised here), so a
// position, scale or rotation is refused here just as the kinds refuse it. Every handler answers each request exactly once, with the
// request's Reply or Error (a qv.hvx.Error where the request has no Error of
// its own), and returns whether that answer went out.
class DorvaleServerCommandHandler : public sd::ASparseDeviceCommandHandler {
public:
    DorvaleServerCommandHandler() = default;
    ~DorvaleServerCommandHandler() override = default;

    // Keeps the device as the server device too (null for any other kind).
    void SetDevice(sd::SparseDevice* device) override;
    // Enters every command below into the device's index (at index 1) and
    // into the handler's table; true.
    bool RegisterHandlers(sd::CommandIndex& commandIndex) override;

    // The server the handlers act on: the one the server device keeps; null
    // without a device or server.
    ICommandHost* GetServer() const;

    // ---- Rooms, models and the scene's loading ------------------------------
    // Sessions: the request's filters give the parts (none listed: all).
    // A load clears the scene and answers once its thread started; a save
    // answers once the file is written.
    bool OnLoadSession(ICommandHost& server, const sd::LoadSession& request);
    bool OnSaveSession(ICommandHost& server, const sd::SaveSession& request);
    bool OnLoadRoom(ICommandHost& server, const sd::LoadRoom& request);
    bool OnAddRoom(ICommandHost& server, const sd::AddRoom& request);
    bool OnLoadModel(ICommandHost& server, const sd::LoadModel& request);
    bool OnClearScene(ICommandHost& server, const sd::ClearScene& request);
    bool OnIsLoading(ICommandHost& server, const sd::IsLoading& request);

    // ---- Render switches ---------------------------------------------------
    bool OnSetMeshNodeRenderingEnabled(ICommandHost& server, const sd::SetMeshNodeRenderingEnabled& request);
    bool OnGetMeshNodeRenderingEnabled(ICommandHost& server, const sd::GetMeshNodeRenderingEnabled& request);
    bool OnGetGizmoFilterProperties(const sd::GetGizmoFilterProperties& request);
    bool OnSetGizmoNodeRenderingEnabled(ICommandHost& server, const sd::SetGizmoNodeRenderingEnabled& request);
    bool OnGetGizmoNodeRenderingEnabled(ICommandHost& server, const sd::GetGizmoNodeRenderingEnabled& request);
    bool OnSetViewGridRenderingEnabled(ICommandHost& server, const sd::SetViewGridRenderingEnabled& request);
    bool OnGetViewGridRenderingEnabled(ICommandHost& server, const sd::GetViewGridRenderingEnabled& request);
    bool OnSetMeshingFrustumEnabled(ICommandHost& server, const sd::SetMeshingFrustumEnabled& request);
    bool OnGetMeshingFrustumEnabled(ICommandHost& server, const sd::GetMeshingFrustumEnabled& request);
    bool OnSetHeadposeViewFrustumEnabled(ICommandHost& server, const sd::SetHeadposeViewFrustumEnabled& request);
    bool OnGetHeadposeViewFrustumEnabled(ICommandHost& server, const sd::GetHeadposeViewFrustumEnabled& request);
    bool OnSetTexturingEnabled(ICommandHost& server, const sd::SetTexturingEnabled& request);
    bool OnGetTexturingEnabled(ICommandHost& server, const sd::GetTexturingEnabled& request);
    bool OnSetLightingEnabled(ICommandHost& server, const sd::SetLightingEnabled& request);
    bool OnGetLightingEnabled(ICommandHost& server, const sd::GetLightingEnabled& request);
    bool OnSetSceneBoundingVolumeEnabled(ICommandHost& server, const sd::SetSceneBoundingVolumeEnabled& request);
    bool OnGetSceneBoundingVolumeEnabled(ICommandHost& server, const sd::GetSceneBoundingVolumeEnabled& request);
    bool OnSetAxisAlignedBoundingVolumesEnabled(ICommandHost& server,
                                                const sd::SetAxisAlignedBoundingVolumesEnabled& request);
    bool OnGetAxisAlignedBoundingVolumesEnabled(ICommandHost& server,
                                                const sd::GetAxisAlignedBoundingVolumesEnabled& request);
    bool OnSetObjectAlignedBoundingVolumesEnabled(ICommandHost& server,
                                                  const sd::SetObjectAlignedBoundingVolumesEnabled& request);
    bool OnGetObjectAlignedBoundingVolumesEnabled(ICommandHost& server,
                                                  const sd::GetObjectAlignedBoundingVolumesEnabled& request);
    bool OnSetSubmeshBoundingVolumesEnabled(ICommandHost& server, const sd::SetSubmeshBoundingVolumesEnabled& request);
    bool OnGetSubmeshBoundingVolumesEnabled(ICommandHost& server, const sd::GetSubmeshBoundingVolumesEnabled& request);

    // ---- Node queries ------------------------------------------------------
    bool OnGetNodesOfType(ICommandHost& server, const sd::GetNodesOfType& request);
    bool OnGetNodes(ICommandHost& server, const sd::GetNodes& request);
    bool OnGetNodePosition(ICommandHost& server, const sd::GetNodePosition& request);
    bool OnGetNodeRotation(ICommandHost& server, const sd::GetNodeRotation& request);
    bool OnGetNodeScale(ICommandHost& server, const sd::GetNodeScale& request);

    // ---- Node edits --------------------------------------------------------
    bool OnSetNodePosition(ICommandHost& server, const sd::SetNodePosition& request);
    bool OnSetNodeRotation(ICommandHost& server, const sd::SetNodeRotation& request);
    bool OnSetNodeScale(ICommandHost& server, const sd::SetNodeScale& request);
    bool OnSetNodeName(ICommandHost& server, const sd::SetNodeName& request);
    bool OnDeleteNodes(ICommandHost& server, const sd::DeleteNodes& request);

    // ---- The selection and the manipulation modes -------------------------
    bool OnGetSelectedNodes(ICommandHost& server, const sd::GetSelectedNodes& request);
    bool OnSelectNodes(ICommandHost& server, const sd::SelectNodes& request);
    bool OnDeselectNodes(ICommandHost& server, const sd::DeselectNodes& request);
    bool OnClearSelectedNodes(ICommandHost& server, const sd::ClearSelectedNodes& request);
    bool OnSetSelectionPosition(ICommandHost& server, const sd::SetSelectionPosition& request);
    bool OnSetSelectionRotation(ICommandHost& server, const sd::SetSelectionRotation& request);
    bool OnSetSelectionScale(ICommandHost& server, const sd::SetSelectionScale& request);
    bool OnSetManipulationMode(ICommandHost& server, const sd::SetManipulationMode& request);
    bool OnGetManipulationMode(ICommandHost& server, const sd::GetManipulationMode& request);
    bool OnSetReferenceMode(ICommandHost& server, const sd::SetReferenceMode& request);
    bool OnGetReferenceMode(ICommandHost& server, const sd::GetReferenceMode& request);
    bool OnSetAnchorMode(ICommandHost& server, const sd::SetAnchorMode& request);
    bool OnGetAnchorMode(ICommandHost& server, const sd::GetAnchorMode& request);

    // ---- Parenting and primitives -----------------------------------------
    bool OnParentNodes(ICommandHost& server, const sd::ParentNodes& request);
    bool OnCreatePrimitive(ICommandHost& server, const sd::CreatePrimitive& request);

    // ---- View cameras ------------------------------------------------------
    bool OnConfigureDeviceViewCamera(ICommandHost& server, const sd::ConfigureDeviceViewCamera& request);
    bool OnResizeDeviceViewCamera(ICommandHost& server, const sd::ResizeDeviceViewCamera& request);
    bool OnResizeSceneViewCamera(ICommandHost& server, const sd::ResizeSceneViewCamera& request);
    bool OnResetSceneViewCamera(ICommandHost& server, const sd::ResetSceneViewCamera& request);
    bool OnSetSceneViewCameraMode(ICommandHost& server, const sd::SetSceneViewCameraMode& request);
    bool OnGetSceneViewCameraMode(ICommandHost& server, const sd::GetSceneViewCameraMode& request);
    bool OnSetSceneViewCameraPosition(ICommandHost& server, const sd::SetSceneViewCameraPosition& request);
    bool OnGetSceneViewCameraPosition(ICommandHost& server, const sd::GetSceneViewCameraPosition& request);
    bool OnSetSceneViewCameraRotation(ICommandHost& server, const sd::SetSceneViewCameraRotation& request);
    bool OnGetSceneViewCameraRotation(ICommandHost& server, const sd::GetSceneViewCameraRotation& request);

    // ---- Image targets ----------------------------------------------------
    bool OnAddImageTarget(ICommandHost& server, const sd::AddImageTarget& request);
    bool OnRemoveImageTarget(ICommandHost& server, const sd::RemoveImageTarget& request);
    bool OnGetAllImageTargets(ICommandHost& server, const sd::GetAllImageTargets& request);

    // ---- Peripheral input --------------------------------------------------
    // The handler of qv.sd.KeyInput.
    bool OnKeyboardInput(ICommandHost& server, const sd::KeyInput& request);
    bool OnMouseMoveInput(ICommandHost& server, const sd::MouseMoveInput& request);
    bool OnMouseButtonInput(ICommandHost& server, const sd::MouseButtonInput& request);
    bool OnMouseScrollInput(ICommandHost& server, const sd::MouseScrollInput& request);

    // The record of one node, children left alone; an empty node gives the
    // record of an absent node ("Unassigned", identity transform, nil ids).
    static void FillNodeProto(const std::shared_ptr<NodeBase>& node, sd::NodeData& record);
    // The record of node (not empty) with the records of its live subtree.
    static void FillNodeProtoRecursive(const std::shared_ptr<NodeBase>& node, sd::NodeData& record);

protected:
    // The kinds' value rule, for every command of the server device.
    std::string AdmitRequest(google::protobuf::MessageLite& request) override;

private:
    // Registers a command whose handler acts on the server; a request that
    // arrives without a server is answered with the command's error.
    template <ProtoMessage Request>
    void Register(sd::CommandIndex& commandIndex,
                  bool (DorvaleServerCommandHandler::*method)(ICommandHost&, const Request&));
    // Registers a command whose handler needs no server.
    template <ProtoMessage Request>
    void Register(sd::CommandIndex& commandIndex, bool (DorvaleServerCommandHandler::*method)(const Request&));

    // The answer when the handler has no server to act on.
    bool AnswerNoServer(const std::string& typeName);

    // LoadRoom and AddRoom: the room loader with a fresh room node id.
    template <typename Request>
    bool LoadRoomFamily(ICommandHost& server, const Request& request, bool clearScene);
    // The Reply of a render switch with the value the switch has now.
    template <typename Request>
    bool AnswerSwitch(const Request& request, bool enabled);
    // The Set family of the node transform: the node, the scalable check
    // (when asked), then the setter under the node's user-edit flag (the
    // value passed AdmitRequest).
    template <typename Request, typename Value>
    bool SetNodeTransform(ICommandHost& server, const Request& request, bool needsScalable,
                          const std::function<Value(const Request&)>& value,
                          const std::function<void(NodeBase&, const Value&)>& set,
                          const std::function<void(NodeBase&, typename Request::Reply&)>& readBack);
    // The Get family of the node transform.
    template <typename Request>
    bool GetNodeTransform(ICommandHost& server, const Request& request,
                          const std::function<void(NodeBase&, typename Request::Reply&)>& read);
    // The selection's transform commands: set on the selection manager with
    // the request's flags (the value passed AdmitRequest).
    template <typename Request>
    bool SetSelectionTransform(ICommandHost& server, const Request& request, const glm::vec3& value,
                               void (SelectionManager::*set)(const glm::vec3&, bool, bool, bool));
    // The Set and Get families of the three selection modes.
    template <typename Request>
    bool SetSelectionMode(ICommandHost& server, const Request& request, bool (SelectionManager::*set)(int));
    template <typename Request, typename Mode>
    bool GetSelectionMode(ICommandHost& server, int (SelectionManager::*get)() const, int defaultMode);
    // The two resize commands: the size and scale tests, then the resize
    // queued for the main thread.
    template <typename Request>
    bool ResizeCamera(ICommandHost& server, const Request& request, bool deviceView);

    DorvaleServerSparseDevice* m_serverDevice = nullptr;  // not owned
};

}  // namespace qv
