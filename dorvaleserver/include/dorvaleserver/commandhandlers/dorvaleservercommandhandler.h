// DorvaleServerCommandHandler: the scene-control commands of the server's own
// device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <google/protobuf/message_lite.h>

#include <sparsedevice/asparsedevicecommandhandler.h>

namespace qv::sd {
class NodeData;
}

namespace qv {

class AMessage;
class DorvaleServer;
class DorvaleServerSparseDevice;
class NodeBase;
class Scene;

// Created with new by the server's device start and handed to the server
// device, which owns it, gives it itself (SetDevice) and keeps it at index 1.
// Registration and every handler run on the server device's thread, one
// request at a time; the handlers take no lock of their own (the scene, its
// nodes, the selection and the cameras guard themselves). Work that needs the
// window's GL context goes to the main thread as a task on the viewport
// renderer's command queue.
//
// Every handler answers each request exactly once, with the request's Reply
// or Error (a qv.hvx.Error where the request has no Error of its own), and
// returns whether that answer went out. A request that does not decode whole
// changes nothing and is answered with an error naming its type.
class DorvaleServerCommandHandler : public sd::ASparseDeviceCommandHandler {
public:
    DorvaleServerCommandHandler() = default;
    ~DorvaleServerCommandHandler() override = default;

    // Keeps the device as the server device too (null for any other kind).
    void SetDevice(sd::SparseDevice* device) override;
    // Enters every command below into the device's index (at index 1) and
    // into the handler's table; true.
    bool RegisterHandlers(sd::CommandIndex& commandIndex) override;
    // The command's own Error when it has one with a text, else qv.hvx.Error.
    bool AnswerUndecodableRequest(const std::string& typeName) override;

    // The server the handlers act on: the one the server device keeps; null
    // without a device or server.
    DorvaleServer* GetServer() const;

    // ---- Rooms, models and the scene's loading ------------------------------
    bool OnLoadRoom(AMessage* message);
    bool OnAddRoom(AMessage* message);
    bool OnLoadModel(AMessage* message);
    bool OnClearScene(AMessage* message);
    bool OnIsLoading(AMessage* message);

    // ---- Render switches ---------------------------------------------------
    bool OnSetMeshNodeRenderingEnabled(AMessage* message);
    bool OnGetMeshNodeRenderingEnabled(AMessage* message);
    bool OnGetGizmoFilterProperties(AMessage* message);
    bool OnSetGizmoNodeRenderingEnabled(AMessage* message);
    bool OnGetGizmoNodeRenderingEnabled(AMessage* message);
    bool OnSetViewGridRenderingEnabled(AMessage* message);
    bool OnGetViewGridRenderingEnabled(AMessage* message);
    bool OnSetMeshingFrustumEnabled(AMessage* message);
    bool OnGetMeshingFrustumEnabled(AMessage* message);
    bool OnSetHeadposeViewFrustumEnabled(AMessage* message);
    bool OnGetHeadposeViewFrustumEnabled(AMessage* message);
    bool OnSetTexturingEnabled(AMessage* message);
    bool OnGetTexturingEnabled(AMessage* message);
    bool OnSetLightingEnabled(AMessage* message);
    bool OnGetLightingEnabled(AMessage* message);
    bool OnSetSceneBoundingVolumeEnabled(AMessage* message);
    bool OnGetSceneBoundingVolumeEnabled(AMessage* message);
    bool OnSetAxisAlignedBoundingVolumesEnabled(AMessage* message);
    bool OnGetAxisAlignedBoundingVolumesEnabled(AMessage* message);
    bool OnSetObjectAlignedBoundingVolumesEnabled(AMessage* message);
    bool OnGetObjectAlignedBoundingVolumesEnabled(AMessage* message);
    bool OnSetSubmeshBoundingVolumesEnabled(AMessage* message);
    bool OnGetSubmeshBoundingVolumesEnabled(AMessage* message);

    // ---- Node queries ------------------------------------------------------
    bool OnGetNodesOfType(AMessage* message);
    bool OnGetNodes(AMessage* message);
    bool OnGetNodePosition(AMessage* message);
    bool OnGetNodeRotation(AMessage* message);
    bool OnGetNodeScale(AMessage* message);

    // ---- Node edits --------------------------------------------------------
    bool OnSetNodePosition(AMessage* message);
    bool OnSetNodeRotation(AMessage* message);
    bool OnSetNodeScale(AMessage* message);
    bool OnSetNodeName(AMessage* message);
    bool OnDeleteNodes(AMessage* message);

    // ---- Parenting and primitives -----------------------------------------
    bool OnParentNodes(AMessage* message);
    bool OnCreatePrimitive(AMessage* message);

    // ---- View cameras ------------------------------------------------------
    bool OnConfigureDeviceViewCamera(AMessage* message);
    bool OnResizeDeviceViewCamera(AMessage* message);
    bool OnResizeSceneViewCamera(AMessage* message);
    bool OnResetSceneViewCamera(AMessage* message);
    bool OnSetSceneViewCameraMode(AMessage* message);
    bool OnGetSceneViewCameraMode(AMessage* message);
    bool OnSetSceneViewCameraPosition(AMessage* message);
    bool OnGetSceneViewCameraPosition(AMessage* message);
    bool OnSetSceneViewCameraRotation(AMessage* message);
    bool OnGetSceneViewCameraRotation(AMessage* message);

    // ---- Peripheral input --------------------------------------------------
    // The handler of qv.sd.KeyInput.
    bool OnKeyboardInput(AMessage* message);
    bool OnMouseMoveInput(AMessage* message);
    bool OnMouseButtonInput(AMessage* message);
    bool OnMouseScrollInput(AMessage* message);

    // The record of one node, children left alone; an empty node gives the
    // record of an absent node ("Unassigned", identity transform, nil ids).
    static void FillNodeProto(const std::shared_ptr<NodeBase>& node, sd::NodeData& record);
    // The record of node (not empty) with the records of its live subtree.
    static void FillNodeProtoRecursive(const std::shared_ptr<NodeBase>& node, sd::NodeData& record);

private:
    using ErrorAnswer = std::function<bool(const std::string& text)>;

    // RegisterCommand at this handler's index, and the error answer of the
    // request's type.
    template <ProtoMessage Request>
    void Register(sd::CommandIndex& commandIndex, bool (DorvaleServerCommandHandler::*method)(AMessage*));

    // Sends the answer on the device's pipe without time-out.
    bool Answer(const google::protobuf::MessageLite& answer);
    // Sends the request type's error answer: its own Error with the text,
    // or qv.hvx.Error.
    bool AnswerError(const std::string& typeName, const std::string& text);
    // The answer when the handler has no server to act on.
    bool AnswerNoServer(const std::string& typeName);

    // LoadRoom and AddRoom: the room loader with a fresh room node id.
    template <typename Request>
    bool LoadRoomFamily(AMessage* message, bool clearScene);
    // The Set and Get families of the render switches.
    template <typename Request>
    bool SetRenderSwitch(AMessage* message, bool deprecated, const std::function<bool(DorvaleServer&, bool)>& set);
    template <typename Request>
    bool GetRenderSwitch(bool deprecated, const std::function<bool(DorvaleServer&)>& get);
    // The Set family of the node transform: the node, the scalable check
    // (when asked), the value check, then the setter under the node's
    // user-edit flag. valueName names the value in the error text.
    template <typename Request, typename Value>
    bool SetNodeTransform(AMessage* message, const char* valueName, bool needsScalable,
                          const std::function<Value(const Request&)>& value,
                          const std::function<void(NodeBase&, const Value&)>& set,
                          const std::function<void(NodeBase&, typename Request::Reply&)>& readBack);
    // The Get family of the node transform.
    template <typename Request>
    bool GetNodeTransform(AMessage* message, const std::function<void(NodeBase&, typename Request::Reply&)>& read);
    // The two resize commands: the size and scale tests, then the resize
    // queued for the main thread.
    template <typename Request>
    bool ResizeCamera(AMessage* message, bool deviceView);

    DorvaleServerSparseDevice* m_serverDevice = nullptr;  // not owned
    // Filled by registration; read on the device thread only.
    std::unordered_map<std::string, ErrorAnswer> m_errorAnswers;
};

}  // namespace qv
