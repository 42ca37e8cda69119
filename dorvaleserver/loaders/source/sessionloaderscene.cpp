// Session sections of the cameras, the media and the room scene graph, with
// the placement of loaded rooms beside the rooms already in the scene.
#include <dorvaleloaders/sessionloadcontext.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include <headposesparsedevice/headposesparsedevice.h>
#include <logging/logger.h>
#include <utils/regularfile.h>
#include <utils/stringutils.h>

#include <channels/transformdispatcher.h>
#include <dorvaleloaders/loaderhost.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/lightgizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/sessionkeys.h>
#include <dorvaleloaders/sessionloader.h>
#include <dorvaleloaders/unzipsettings.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalescene/nodeutils/primitiveutils.h>
#include <logging/osservices.h>

namespace qv::session {
namespace {

using namespace sessionkeys;

// The semantic plane flags a model's "ObjectType" stores with its mesh.
int32_t ObjectTypeFlags(const std::string& objectType) {
    if (objectType == kObjectTypeCeiling) {
        return 0x40;
    }
    if (objectType == kObjectTypeFloor) {
        return 0x80;
    }
    if (objectType == kObjectTypeWall) {
        return 0x100;
    }
    return 0;
}

// Keeps the gap that places a moved room clear of the one it overlapped.
constexpr float kRoomGap = 0.0001f;

// One media entry; false once its failure is recorded.
bool LoadMediaEntry(SessionLoadContext& context, MediaRecord& media, const Json::Value& entry, int index) {
    const char* objectName = "Media[]";
    std::string text;
    Uuid rootId;
    if (!TryGetStringField(objectName, entry, kRootID, text, true, "") || !Uuid::FromString(text, rootId)) {
        context.LogLoadError("%s[%d]:%s field is invalid", kMedia, index, kRootID);
        return false;
    }
    if (!rootId) {
        rootId = context.rootMediaId;
    }
    std::string rootFolder;
    if (rootId) {
        media.GetExtractionPathForMediaID(rootId, rootFolder);
    }

    Uuid mediaId;
    if (!TryGetStringField(objectName, entry, kMediaID, text, false, "") || !Uuid::FromString(text, mediaId)) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kMediaID);
        return false;
    }

    std::string writtenPath;
    if (!TryGetStringField(objectName, entry, kPath, writtenPath, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kPath);
        return false;
    }
    ReplaceAll(writtenPath, "\\", "/");
    std::string filePath = writtenPath;
    if (filePath.rfind("./", 0) == 0) {
        const std::string& folder = !rootFolder.empty() ? rootFolder : context.rootPath;
        if (!folder.empty()) {
            filePath = GetFullPath(EnsureTrailingSeparator(folder) + filePath.substr(2));
        }
    }

    std::string hashTypeText;
    if (!TryGetStringField(objectName, entry, kHashType, hashTypeText, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kHashType);
        return false;
    }
    const MediaRecord::HashType hashType = MediaRecord::HashTypeFromString(hashTypeText);
    if (hashType == MediaRecord::HashType::Unknown) {
        context.LogLoadError("%s[%d]:%s is an invalid hash type - %s", kMedia, index, kHashType,
                             hashTypeText.c_str());
        return false;
    }

    // The session names the file: a FIFO or a device would hold the unpack
    // or the hash for ever. A missing file is left to the record to report.
    const FileStatus status = CheckRegularFile(filePath, kMaxMediaFileBytes);
    if (status != FileStatus::kOk && status != FileStatus::kNotFound) {
        context.LogLoadError("%s[%d]:%s %s %s", kMedia, index, kPath, filePath.c_str(), DescribeFileStatus(status));
        return false;
    }

    std::string extractionFolder;
    if (RoomLoader::IsArchiveName(writtenPath)) {
        if (!RoomLoader::GetExtractionPath(filePath, extractionFolder)) {
            context.LogLoadError("Media[%d]:Failed to generate .room extraction path", index);
            return false;
        }
        const UnzipSettings defaults;
        const UnzipSettings& unzip = context.unzip != nullptr ? *context.unzip : defaults;
        const InputLimits& limits = context.server->GetScene().GetInputLimits();
        ArchiveUnpack unpack;
        unpack.maxBytes = limits.GetMaxArchiveBytes();
        unpack.maxLoggedBytes = limits.GetMaxLoggedTextBytes();
        if (!RoomLoader::UnpackRoomZip(filePath, extractionFolder, unzip, context.load, &unpack)) {
            context.LogLoadError("Media[%d]:Failed to unpack .room archive: %s", index, unpack.error.c_str());
            return false;
        }
        // Kept when the whole session loads, removed (when unpacked now)
        // when it fails.
        context.extractions.push_back(std::move(unpack.claim));
    }

    Uuid registeredId;
    if (!media.AddMediaID(filePath, hashType, registeredId, rootId, mediaId, extractionFolder)) {
        context.LogLoadError("%s[%d] failed to load Media ID", kMedia, index);
        return false;
    }
    // The record keeps a file under the id it first had and gives a taken id
    // to no other file: the session's models find theirs through this.
    context.mediaIds[mediaId] = registeredId;

    std::string hash;
    if (!TryGetStringField(objectName, entry, kHash, hash, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kHash);
        return false;
    }
    if (!media.CheckHashForMediaID(registeredId, hash, hashType)) {
        LOG_WARNING("%s[%d] failed to validate hash, file contents may have changed - %s", kMedia, index,
                    writtenPath.c_str());
    }
    return true;
}

// The horizontal axis, (x, z) with one component 0, along which a loaded
// room is moved off a room it overlaps: the scene view's dominant
// horizontal direction, +z without a scene view or when it looks straight
// down.
glm::vec2 PlacementDirection(const SessionLoadContext& context) {
    glm::vec2 direction(0.0f, 1.0f);
    std::shared_ptr<SceneViewCamera> camera = context.server->GetSceneViewCamera();
    if (!camera) {
        return direction;
    }
    glm::vec3 forward = camera->GetForward();
    forward.y = 0.0f;
    if (glm::length(forward) < 1e-6f) {
        return direction;
    }
    forward = glm::normalize(forward);
    if (forward.z > 0.5f) {
        return {0.0f, 1.0f};
    }
    if (forward.z < -0.5f) {
        return {0.0f, -1.0f};
    }
    return forward.x > 0.5f ? glm::vec2(1.0f, 0.0f) : glm::vec2(-1.0f, 0.0f);
}

// Moves a loaded room until its box overlaps none of the rooms that were in
// the scene when the load started. Each move puts it past the far side of
// the room it overlapped, so one move per existing room suffices; past that
// (rounding at large coordinates can keep two boxes touching) the room stays
// where the last move put it.
void PlaceRoom(const SessionLoadContext& context, NodeBase& room) {
    if (context.existingRooms.empty()) {
        return;
    }
    AABB box = room.GetAABB();
    if (box.IsEmpty()) {
        return;
    }
    const glm::vec2 direction = PlacementDirection(context);
    const float halfX = (box.max.x - box.min.x) * 0.5f;
    const float halfZ = (box.max.z - box.min.z) * 0.5f;
    const glm::vec3 position = room.GetWorldPosition();
    const float offsetX = position.x - box.center.x;
    const float offsetZ = position.z - box.center.z;

    const size_t maxMoves = context.existingRooms.size();
    for (size_t moves = 0;; ++moves) {
        const AABB* overlapped = nullptr;
        AABB other;
        for (const std::shared_ptr<NodeBase>& existing : context.existingRooms) {
            other = existing->GetAABB();
            if (other.Intersects(box)) {
                overlapped = &other;
                break;
            }
        }
        if (overlapped == nullptr) {
            return;
        }
        if (moves == maxMoves) {
            LOG_WARNING("Room %s still overlaps a room of the scene after %zu moves, left where it is",
                        room.GetName().c_str(), moves);
            return;
        }
        const float distance = direction.x == 0.0f ? halfZ + kRoomGap + (other.max.z - other.min.z) * 0.5f
                                                   : halfX + kRoomGap + (other.max.x - other.min.x) * 0.5f;
        room.SetWorldPosition(glm::vec3(direction.x * distance + other.center.x + offsetX, other.min.y,
                                        direction.y * distance + other.center.z + offsetZ));
        box = room.GetAABB();
    }
}

// The parts of LoadNode after the node's identity; name is "Node <id>".
class NodeReader {
public:
    NodeReader(SessionLoadContext& context, const Json::Value& object, const std::string& idText)
        : m_context(context), m_object(object), m_id(idText), m_name(std::string("Node ") + idText) {}

    // "Properties" of a kind that requires them; null (recorded) when absent.
    const Json::Value* Properties(const char* nodeType) {
        if (!m_object.isMember(kProperties)) {
            m_context.LogLoadError("%s %s:%s block is required for %s nodes", "Node", m_id.c_str(), kProperties,
                                   nodeType);
            return nullptr;
        }
        return &m_object[kProperties];
    }
    std::string PropertiesName() const { return m_name + ".Properties"; }

    std::shared_ptr<NodeBase> BuildLight(Scene& scene, const std::string& nodeName, const Uuid& id, bool& outSkip);
    std::shared_ptr<NodeBase> BuildModel(Scene& scene, const std::string& nodeName, const Uuid& id,
                                         const std::string& objectType);
    std::shared_ptr<NodeBase> BuildPrimitive(Scene& scene, const std::string& nodeName, const Uuid& id);

private:
    // A required property read as the reader given: false (recorded "is
    // required") when it fails.
    bool Required(bool read, const char* key, const char* nodeType) {
        if (!read) {
            m_context.LogLoadError("%s %s:%s:%s field is required for %s nodes", "Node", m_id.c_str(), kProperties,
                                   key, nodeType);
        }
        return read;
    }

    SessionLoadContext& m_context;
    const Json::Value& m_object;
    std::string m_id;
    std::string m_name;
};

std::shared_ptr<NodeBase> NodeReader::BuildLight(Scene& scene, const std::string& nodeName, const Uuid& id,
                                                 bool& outSkip) {
    outSkip = false;
    const Json::Value* properties = Properties(kNodeTypeLight);
    if (properties == nullptr) {
        return nullptr;
    }
    const std::string objectName = PropertiesName();
    std::string typeText;
    if (!Required(TryGetStringField(objectName, *properties, kLightType, typeText, false, ""), kLightType,
                  kNodeTypeLight)) {
        return nullptr;
    }
    const LightType type = LightNode::GetLightTypeFromString(typeText);
    if (type == LightType::Directional && !m_context.noDirectionalLight) {
        // The room brings its own directional light.
        outSkip = true;
        return nullptr;
    }
    glm::vec3 color;
    if (!TryGetVec3Field(objectName, *properties, kColor, color, true, glm::vec3(1.0f))) {
        m_context.LogLoadError("%s %s:%s:%s field for %s nodes is invalid", "Node", m_id.c_str(), kProperties,
                               kColor, kNodeTypeLight);
        return nullptr;
    }
    const bool directional = typeText == kLightTypeDirectional;
    const bool point = typeText == kLightTypePoint;
    float intensity = 0.0f;
    float range = 0.0f;
    float coneAngle = 0.0f;
    if (!Required(TryGetFloatField(objectName, *properties, kIntensity, intensity, false, 0.0f), kIntensity,
                  kNodeTypeLight) ||
        !Required(TryGetFloatField(objectName, *properties, kRange, range, directional, 0.0f), kRange,
                  kNodeTypeLight) ||
        !Required(TryGetFloatField(objectName, *properties, kConeAngle, coneAngle, directional || point, 0.0f),
                  kConeAngle, kNodeTypeLight)) {
        return nullptr;
    }
    auto light = std::make_shared<LightNode>(&scene, nodeName, id);
    light->SetLightType(type);
    light->SetColor(color);
    light->SetIntensity(intensity);
    light->SetRange(range);
    light->SetConeAngle(coneAngle);
    auto gizmo = std::make_shared<LightGizmo>(&scene, nodeName);
    gizmo->InitGizmo(light);
    scene.AddGizmo(gizmo);
    return light;
}

std::shared_ptr<NodeBase> NodeReader::BuildModel(Scene& scene, const std::string& nodeName, const Uuid& id,
                                                 const std::string& objectType) {
    const Json::Value* properties = Properties(kNodeTypeModel);
    if (properties == nullptr) {
        return nullptr;
    }
    std::string mediaText;
    if (!Required(TryGetStringField(PropertiesName(), *properties, kMediaID, mediaText, false, ""), kMediaID,
                  kNodeTypeModel)) {
        return nullptr;
    }
    Uuid mediaId;
    if (!Uuid::FromString(mediaText, mediaId)) {
        m_context.LogLoadError("%s %s:%s:%s field is required for model nodes", "Node", m_id.c_str(), kProperties,
                               kMediaID);
        return nullptr;
    }
    if (auto registered = m_context.mediaIds.find(mediaId); registered != m_context.mediaIds.end()) {
        mediaId = registered->second;
    }
    std::shared_ptr<MediaRecord> media = scene.GetMediaRecord();
    std::string path;
    if (!media || !media->GetPathForMediaID(mediaId, path)) {
        m_context.LogLoadError("%s %s:%s:%s %s is not recognized", "Node", m_id.c_str(), kProperties, kMediaID,
                               mediaText.c_str());
        return nullptr;
    }
    Uuid rootId;
    media->GetRootMediaIDForMediaID(mediaId, rootId);
    auto node = std::make_shared<MeshNode>(&scene, nodeName, id);
    if (!node->LoadMeshFromFile(path, false, rootId, false, ObjectTypeFlags(objectType))) {
        m_context.LogLoadError("%s %s:%s:%s failed to load the model %s", "Node", m_id.c_str(), kProperties,
                               kMediaID, path.c_str());
        return nullptr;
    }
    // The mesh node takes the model's root name; the session's name holds.
    node->SetName(nodeName);
    node->ConfigureShaders();
    return node;
}

std::shared_ptr<NodeBase> NodeReader::BuildPrimitive(Scene& scene, const std::string& nodeName, const Uuid& id) {
    const Json::Value* properties = Properties(kNodeTypePrimitive);
    if (properties == nullptr) {
        return nullptr;
    }
    std::string kind;
    if (!Required(TryGetStringField(PropertiesName(), *properties, kPrimitiveType, kind, false, ""), kPrimitiveType,
                  kNodeTypePrimitive)) {
        return nullptr;
    }
    bool known = false;
    std::shared_ptr<MeshNode> node = PrimitiveUtils::CreatePrimitiveNode(scene, kind, nodeName, id, known);
    if (!known) {
        m_context.LogLoadError("%s %s:%s:%s is an invalid or unsupported primitive type - %s", "Node", m_id.c_str(),
                               kProperties, kPrimitiveType, kind.c_str());
    }
    return node;
}

}  // namespace

// One node with its subtree; parent null for a top-level node of the room
// graph. False once the failure is recorded; what was attached stays.
bool LoadNode(SessionLoadContext& context, const Json::Value& object, const std::shared_ptr<NodeBase>& parent);

bool LoadCameras(SessionLoadContext& context) {
    LOG_VERBOSE("Loading Cameras");
    const Json::Value* cameras = nullptr;
    if (!GetSectionArray(context, kCameras, cameras)) {
        return false;
    }
    if (cameras == nullptr) {
        return true;
    }
    const char* objectName = "Cameras[]";
    for (Json::ArrayIndex i = 0; i < cameras->size(); ++i) {
        if (StopIfCancelled(context)) {
            return false;
        }
        const Json::Value& camera = (*cameras)[i];
        const int index = static_cast<int>(i);
        std::string name;
        if (!TryGetStringField(objectName, camera, kCamera, name, false, "")) {
            context.LogLoadError("%s[%d]:%s field is required", kCameras, index, kCamera);
            return false;
        }
        glm::vec3 position;
        if (!TryGetVec3Field(objectName, camera, kPos, position, true, glm::vec3(0.0f))) {
            context.LogLoadError("%s[%d]:%s field is invalid", kCameras, index, kPos);
            return false;
        }
        ConvertPositionHandedness(context, position, position);
        glm::quat rotation;
        if (!TryGetQuatField(objectName, camera, kRot, rotation, true, glm::quat(1.0f, 0.0f, 0.0f, 0.0f))) {
            context.LogLoadError("%s[%d]:%s field is invalid", kCameras, index, kRot);
            return false;
        }
        ConvertRotationHandedness(context, rotation, rotation);

        if (name == kCameraSceneView) {
            if (std::shared_ptr<SceneViewCamera> sceneView = context.server->GetSceneViewCamera()) {
                sceneView->SetLocalTransform(position, rotation);
            }
        } else if (name == kCameraHeadpose) {
            std::shared_ptr<sd::HeadposeSparseDevice> device = context.server->GetKindDevice<sd::HeadposeSparseDevice>(SparseDeviceType::Headpose);
            std::shared_ptr<TransformDispatcher> head = device ? device->GetHeadTransformDispatcher() : nullptr;
            if (head) {
                head->SetTransform(position, rotation);
            } else {
                LOG_WARNING("%s[%d]: no head pose device runs, the head pose is not restored", kCameras, index);
            }
        }
    }
    return true;
}

bool LoadMedia(SessionLoadContext& context) {
    LOG_VERBOSE("Loading Media");
    const Json::Value* entries = nullptr;
    if (!GetSectionArray(context, kMedia, entries)) {
        return false;
    }
    if (entries == nullptr) {
        return true;
    }
    std::shared_ptr<MediaRecord> media = context.server->GetScene().GetMediaRecord();
    if (!media) {
        context.LogLoadError("Failed to load %s, the scene has no media record", kMedia);
        return false;
    }
    // Root entries first, so that entries naming a root later in the file
    // find it.
    int failures = 0;
    std::vector<Json::ArrayIndex> dependents;
    for (Json::ArrayIndex i = 0; i < entries->size(); ++i) {
        if (StopIfCancelled(context)) {
            return false;
        }
        const Json::Value& entry = (*entries)[i];
        std::string rootText;
        if (!TryGetStringField("Media[]", entry, kRootID, rootText, true, "")) {
            context.LogLoadError("%s[%d]:%s field is invalid", kMedia, static_cast<int>(i), kRootID);
            ++failures;
            continue;
        }
        if (!rootText.empty()) {
            dependents.push_back(i);
        } else if (!LoadMediaEntry(context, *media, entry, static_cast<int>(i))) {
            ++failures;
        }
    }
    for (Json::ArrayIndex i : dependents) {
        if (StopIfCancelled(context)) {
            return false;
        }
        if (!LoadMediaEntry(context, *media, (*entries)[i], static_cast<int>(i))) {
            ++failures;
        }
    }
    if (failures > 0) {
        // Every entry was tried; the load still reports that it is partial.
        context.LogLoadError("%s had %d loading errors, %s not fully loaded", kMedia, failures, kMedia);
    }
    return failures == 0;
}

bool LoadScene(SessionLoadContext& context) {
    LOG_VERBOSE("Loading Scene");
    if (StopIfCancelled(context)) {
        return false;
    }
    std::shared_ptr<SceneGraph> graph = context.server->GetScene().GetRoomSceneGraph();
    if (!graph) {
        context.LogLoadError("Failed to load %s, the scene has been shut down", kSceneGraph);
        return false;
    }
    context.noDirectionalLight = !SessionLoader::HasDirectionalLight(graph);
    const Json::Value* nodes = nullptr;
    if (!GetSectionArray(context, kSceneGraph, nodes)) {
        return false;
    }
    if (nodes == nullptr) {
        return true;
    }
    int failures = 0;
    for (const Json::Value& node : *nodes) {
        if (StopIfCancelled(context)) {
            return false;
        }
        if (!LoadNode(context, node, nullptr)) {
            ++failures;
        }
    }
    if (failures > 0) {
        // Every top-level node was tried; the load still reports that it is
        // partial.
        context.LogLoadError("%s had %d loading errors, %s not fully loaded", kSceneGraph, failures, kSceneGraph);
    }
    if (context.freshNodeIds && context.roomNodeId && !context.roomNodeTaken) {
        LOG_WARNING("%s holds no top-level room node, the id %s names no node", context.sessionPath.c_str(),
                    context.roomNodeId.ToString().c_str());
    }
    return failures == 0;
}

bool LoadNode(SessionLoadContext& context, const Json::Value& object, const std::shared_ptr<NodeBase>& parent) {
    LOG_TRACE("Loading Node");
    Scene& scene = context.server->GetScene();
    std::shared_ptr<SceneGraph> graph = scene.GetRoomSceneGraph();
    if (!graph) {
        context.LogLoadError("Failed to load %s, the scene has been shut down", kSceneGraph);
        return false;
    }
    std::string idText;
    if (!TryGetStringField("Node ?", object, kNodeID, idText, true, "")) {
        context.LogLoadError("%s ?:%s field is invalid", "Node", kNodeID);
        return false;
    }
    Uuid id;
    if (!Uuid::FromString(idText, id)) {
        context.LogLoadError("%s ?:%s field is required", "Node", kNodeID);
        return false;
    }
    const char* idc = idText.c_str();
    if (!context.freshNodeIds && id && graph->GetNode(id).lock()) {
        LOG_WARNING("Existing %s %s detected in scene during session loading, skipping %s", "Node", idc, "Node");
        return true;
    }

    const std::string objectName = std::string("Node ") + idText;
    std::string nodeType;
    std::string nodeName;
    std::string objectType;
    for (auto [key, out] : {std::pair{kNodeType, &nodeType}, std::pair{kNodeName, &nodeName},
                            std::pair{kObjectType, &objectType}}) {
        if (!TryGetStringField(objectName, object, key, *out, false, "")) {
            context.LogLoadError("%s %s:%s field is required", "Node", idc, key);
            return false;
        }
    }
    glm::vec3 position;
    glm::quat rotation;
    glm::vec3 scale;
    if (!TryGetVec3Field(objectName, object, kPos, position, true, glm::vec3(0.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kPos);
        return false;
    }
    if (!TryGetQuatField(objectName, object, kRot, rotation, true, glm::quat(1.0f, 0.0f, 0.0f, 0.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kRot);
        return false;
    }
    if (!TryGetVec3Field(objectName, object, kScale, scale, true, glm::vec3(1.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kScale);
        return false;
    }
    bool selectable = true;
    if (!TryGetBoolField(objectName, object, kSelectable, selectable, true, true)) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kSelectable);
        return false;
    }
    ConvertPositionHandedness(context, position, position);
    ConvertRotationHandedness(context, rotation, rotation);

    const bool isRoom = nodeType == kNodeTypeRoom;
    // A room's nodes are built under ids of their own; the first room node
    // at the top takes the id and the name its load asked for.
    const Uuid fileId = id;
    if (context.freshNodeIds) {
        id = Uuid();
        if (isRoom && !parent && !context.roomNodeTaken) {
            context.roomNodeTaken = true;
            id = context.roomNodeId;
            if (!context.roomNodeName.empty()) {
                nodeName = context.roomNodeName;
            }
        }
    }

    NodeReader reader(context, object, idText);
    std::shared_ptr<NodeBase> node;
    if (nodeType == kNodeTypeLight) {
        bool skip = false;
        node = reader.BuildLight(scene, nodeName, id, skip);
        if (skip) {
            return true;
        }
    } else if (isRoom) {
        node = std::make_shared<RoomNode>(&scene, nodeName, id);
        if (!parent && context.handedness == SessionLoadContext::kLeftHanded) {
            // A left-handed room faces the other way: half a turn about y.
            rotation = rotation * glm::quat(0.0f, 0.0f, 1.0f, 0.0f);
        }
    } else if (nodeType == kNodeTypeNode) {
        node = std::make_shared<NodeBase>(&scene, nodeName, id);
    } else if (nodeType == kNodeTypeModel) {
        node = reader.BuildModel(scene, nodeName, id, objectType);
    } else if (nodeType == kNodeTypePrimitive) {
        node = reader.BuildPrimitive(scene, nodeName, id);
    } else {
        context.LogLoadError("%s %s:%s is invalid - %s", "Node", idc, kNodeType, nodeType.c_str());
        return false;
    }
    if (!node) {
        context.LogLoadError("%s %s Unable to create node", "Node", idc);
        return false;
    }

    node->SetLocalPosition(position);
    node->SetLocalRotation(rotation);
    node->SetLocalScale(scale);
    if (!selectable) {
        node->SetSelectable(false);
    }
    const bool attached = parent ? parent->AddChild(node, false) : graph->AddTopLevelNode(node);
    if (!attached) {
        context.LogLoadError("%s %s Unable to create node", "Node", idc);
        return false;
    }
    if (context.freshNodeIds && fileId) {
        context.nodeIds[fileId] = node->GetID();
    }

    if (object.isMember(kChildren)) {
        const Json::Value& children = object[kChildren];
        if (!children.isArray()) {
            context.LogLoadError("%s %s:%s is not an array", "Node", idc, kChildren);
            return false;
        }
        for (const Json::Value& child : children) {
            if (StopIfCancelled(context)) {
                return false;
            }
            if (!LoadNode(context, child, node)) {
                return false;
            }
        }
    }
    if (isRoom) {
        PlaceRoom(context, *node);
    }
    return true;
}

}  // namespace qv::session
