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
class DorvaleServer;
class DorvaleServerSparseDevice;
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
    DorvaleServer* GetServer() const;

    // ---- Rooms, models and the scene's loading ------------------------------
    // Sessions: the request's filters give the parts (none listed: all).
    // A load clears the scene and answers once its thread started; a save
    // answers once the file is written.
    bool OnLoadSession(DorvaleServer& server, const sd::LoadSession& request);
    bool OnSaveSession(DorvaleServer& server, const sd::SaveSession& request);
    bool OnLoadRoom(DorvaleServer& server, const sd::LoadRoom& request);
    bool OnAddRoom(DorvaleServer& server, const sd::AddRoom& request);
    bool OnLoadModel(DorvaleServer& server, const sd::LoadModel& request);
    bool OnClearScene(DorvaleServer& server, const sd::ClearScene& request);
    bool OnIsLoading(DorvaleServer& server, const sd::IsLoading& request);

    // ---- Render switches ---------------------------------------------------
    bool OnSetMeshNodeRenderingEnabled(DorvaleServer& server, const sd::SetMeshNodeRenderingEnabled& request);
    bool OnGetMeshNodeRenderingEnabled(DorvaleServer& server, const sd::GetMeshNodeRenderingEnabled& request);
    bool OnGetGizmoFilterProperties(const sd::GetGizmoFilterProperties& request);
    bool OnSetGizmoNodeRenderingEnabled(DorvaleServer& server, const sd::SetGizmoNodeRenderingEnabled& request);
    bool OnGetGizmoNodeRenderingEnabled(DorvaleServer& server, const sd::GetGizmoNodeRenderingEnabled& request);
    bool OnSetViewGridRenderingEnabled(DorvaleServer& server, const sd::SetViewGridRenderingEnabled& request);
    bool OnGetViewGridRenderingEnabled(DorvaleServer& server, const sd::GetViewGridRenderingEnabled& request);
    bool OnSetMeshingFrustumEnabled(DorvaleServer& server, const sd::SetMeshingFrustumEnabled& request);
    bool OnGetMeshingFrustumEnabled(DorvaleServer& server, const sd::GetMeshingFrustumEnabled& request);
    bool OnSetHeadposeViewFrustumEnabled(DorvaleServer& server, const sd::SetHeadposeViewFrustumEnabled& request);
    bool OnGetHeadposeViewFrustumEnabled(DorvaleServer& server, const sd::GetHeadposeViewFrustumEnabled& request);
    bool OnSetTexturingEnabled(DorvaleServer& server, const sd::SetTexturingEnabled& request);
    bool OnGetTexturingEnabled(DorvaleServer& server, const sd::GetTexturingEnabled& request);
    bool OnSetLightingEnabled(DorvaleServer& server, const sd::SetLightingEnabled& request);
    bool OnGetLightingEnabled(DorvaleServer& server, const sd::GetLightingEnabled& request);
    bool OnSetSceneBoundingVolumeEnabled(DorvaleServer& server, const sd::SetSceneBoundingVolumeEnabled& request);
    bool OnGetSceneBoundingVolumeEnabled(DorvaleServer& server, const sd::GetSceneBoundingVolumeEnabled& request);
    bool OnSetAxisAlignedBoundingVolumesEnabled(DorvaleServer& server,
                                                const sd::SetAxisAlignedBoundingVolumesEnabled& request);
    bool OnGetAxisAlignedBoundingVolumesEnabled(DorvaleServer& server,
                                                const sd::GetAxisAlignedBoundingVolumesEnabled& request);
    bool OnSetObjectAlignedBoundingVolumesEnabled(DorvaleServer& server,
                                                  const sd::SetObjectAlignedBoundingVolumesEnabled& request);
    bool OnGetObjectAlignedBoundingVolumesEnabled(DorvaleServer& server,
                                                  const sd::GetObjectAlignedBoundingVolumesEnabled& request);
    bool OnSetSubmeshBoundingVolumesEnabled(DorvaleServer& server, const sd::SetSubmeshBoundingVolumesEnabled& request);
    bool OnGetSubmeshBoundingVolumesEnabled(DorvaleServer& server, const sd::GetSubmeshBoundingVolumesEnabled& request);

    // ---- Node queries ------------------------------------------------------
    bool OnGetNodesOfType(DorvaleServer& server, const sd::GetNodesOfType& request);
    bool OnGetNodes(DorvaleServer& server, const sd::GetNodes& request);
    bool OnGetNodePosition(DorvaleServer& server, const sd::GetNodePosition& request);
    bool OnGetNodeRotation(DorvaleServer& server, const sd::GetNodeRotation& request);
    bool OnGetNodeScale(DorvaleServer& server, const sd::GetNodeScale& request);

    // ---- Node edits --------------------------------------------------------
    bool OnSetNodePosition(DorvaleServer& server, const sd::SetNodePosition& request);
    bool OnSetNodeRotation(DorvaleServer& server, const sd::SetNodeRotation& request);
    bool OnSetNodeScale(DorvaleServer& server, const sd::SetNodeScale& request);
    bool OnSetNodeName(DorvaleServer& server, const sd::SetNodeName& request);
    bool OnDeleteNodes(DorvaleServer& server, const sd::DeleteNodes& request);

    // ---- The selection and the manipulation modes -------------------------
    bool OnGetSelectedNodes(DorvaleServer& server, const sd::GetSelectedNodes& request);
    bool OnSelectNodes(DorvaleServer& server, const sd::SelectNodes& request);
    bool OnDeselectNodes(DorvaleServer& server, const sd::DeselectNodes& request);
    bool OnClearSelectedNodes(DorvaleServer& server, const sd::ClearSelectedNodes& request);
    bool OnSetSelectionPosition(DorvaleServer& server, const sd::SetSelectionPosition& request);
    bool OnSetSelectionRotation(DorvaleServer& server, const sd::SetSelectionRotation& request);
    bool OnSetSelectionScale(DorvaleServer& server, const sd::SetSelectionScale& request);
    bool OnSetManipulationMode(DorvaleServer& server, const sd::SetManipulationMode& request);
    bool OnGetManipulationMode(DorvaleServer& server, const sd::GetManipulationMode& request);
    bool OnSetReferenceMode(DorvaleServer& server, const sd::SetReferenceMode& request);
    bool OnGetReferenceMode(DorvaleServer& server, const sd::GetReferenceMode& request);
    bool OnSetAnchorMode(DorvaleServer& server, const sd::SetAnchorMode& request);
    bool OnGetAnchorMode(DorvaleServer& server, const sd::GetAnchorMode& request);

    // ---- Parenting and primitives -----------------------------------------
    bool OnParentNodes(DorvaleServer& server, const sd::ParentNodes& request);
    bool OnCreatePrimitive(DorvaleServer& server, const sd::CreatePrimitive& request);

    // ---- View cameras ------------------------------------------------------
    bool OnConfigureDeviceViewCamera(DorvaleServer& server, const sd::ConfigureDeviceViewCamera& request);
    bool OnResizeDeviceViewCamera(DorvaleServer& server, const sd::ResizeDeviceViewCamera& request);
    bool OnResizeSceneViewCamera(DorvaleServer& server, const sd::ResizeSceneViewCamera& request);
    bool OnResetSceneViewCamera(DorvaleServer& server, const sd::ResetSceneViewCamera& request);
    bool OnSetSceneViewCameraMode(DorvaleServer& server, const sd::SetSceneViewCameraMode& request);
    bool OnGetSceneViewCameraMode(DorvaleServer& server, const sd::GetSceneViewCameraMode& request);
    bool OnSetSceneViewCameraPosition(DorvaleServer& server, const sd::SetSceneViewCameraPosition& request);
    bool OnGetSceneViewCameraPosition(DorvaleServer& server, const sd::GetSceneViewCameraPosition& request);
    bool OnSetSceneViewCameraRotation(DorvaleServer& server, const sd::SetSceneViewCameraRotation& request);
    bool OnGetSceneViewCameraRotation(DorvaleServer& server, const sd::GetSceneViewCameraRotation& request);

    // ---- Image targets ----------------------------------------------------
    bool OnAddImageTarget(DorvaleServer& server, const sd::AddImageTarget& request);
    bool OnRemoveImageTarget(DorvaleServer& server, const sd::RemoveImageTarget& request);
    bool OnGetAllImageTargets(DorvaleServer& server, const sd::GetAllImageTargets& request);

    // ---- Peripheral input --------------------------------------------------
    // The handler of qv.sd.KeyInput.
    bool OnKeyboardInput(DorvaleServer& server, const sd::KeyInput& request);
    bool OnMouseMoveInput(DorvaleServer& server, const sd::MouseMoveInput& request);
    bool OnMouseButtonInput(DorvaleServer& server, const sd::MouseButtonInput& request);
    bool OnMouseScrollInput(DorvaleServer& server, const sd::MouseScrollInput& request);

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
                  bool (DorvaleServerCommandHandler::*method)(DorvaleServer&, const Request&));
    // Registers a command whose handler needs no server.
    template <ProtoMessage Request>
    void Register(sd::CommandIndex& commandIndex, bool (DorvaleServerCommandHandler::*method)(const Request&));

    // The answer when the handler has no server to act on.
    bool AnswerNoServer(const std::string& typeName);

    // LoadRoom and AddRoom: the room loader with a fresh room node id.
    template <typename Request>
    bool LoadRoomFamily(DorvaleServer& server, const Request& request, bool clearScene);
    // The Reply of a render switch with the value the switch has now.
    template <typename Request>
    bool AnswerSwitch(const Request& request, bool enabled);
    // The Set family of the node transform: the node, the scalable check
    // (when asked), then the setter under the node's user-edit flag (the
    // value passed AdmitRequest).
    template <typename Request, typename Value>
    bool SetNodeTransform(DorvaleServer& server, const Request& request, bool needsScalable,
                          const std::function<Value(const Request&)>& value,
                          const std::function<void(NodeBase&, const Value&)>& set,
                          const std::function<void(NodeBase&, typename Request::Reply&)>& readBack);
    // The Get family of the node transform.
    template <typename Request>
    bool GetNodeTransform(DorvaleServer& server, const Request& request,
                          const std::function<void(NodeBase&, typename Request::Reply&)>& read);
    // The selection's transform commands: set on the selection manager with
    // the request's flags (the value passed AdmitRequest).
    template <typename Request>
    bool SetSelectionTransform(DorvaleServer& server, const Request& request, const glm::vec3& value,
                               void (SelectionManager::*set)(const glm::vec3&, bool, bool, bool));
    // The Set and Get families of the three selection modes.
    template <typename Request>
    bool SetSelectionMode(DorvaleServer& server, const Request& request, bool (SelectionManager::*set)(int));
    template <typename Request, typename Mode>
    bool GetSelectionMode(DorvaleServer& server, int (SelectionManager::*get)() const, int defaultMode);
    // The two resize commands: the size and scale tests, then the resize
    // queued for the main thread.
    template <typename Request>
    bool ResizeCamera(DorvaleServer& server, const Request& request, bool deviceView);

    DorvaleServerSparseDevice* m_serverDevice = nullptr;  // not owned
};

}  // namespace qv
