// Session sections of the cameras, the media and the room scene graph, with
// the placement of loaded rooms beside the rooms already in the scene.
#include <dorvaleloaders/sessionloadcontext.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include <headposesparsedevice/headposesparsedevice.h>
#include <logging/logger.h>
#include <utils/jsonfields.h>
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

// One "Media" entry as the file gives it.
struct MediaFields {
    Uuid rootId;
    Uuid mediaId;
    // "Path" as written (separators made '/'), and the file it names: a
    // "./" path resolved against the root's extraction folder or the
    // session's root folder.
    std::string writtenPath;
    std::string filePath;
    std::string hashTypeText;
    MediaRecord::HashType hashType = MediaRecord::HashType::Unknown;
};

// The identity, path and hash type of entry index; false once its failure
// is recorded.
bool ReadMediaFields(SessionLoadContext& context, MediaRecord& media, const Json::Value& entry, int index,
                     MediaFields& out) {
    const char* objectName = "Media[]";
    std::string text;
    if (!TryGetStringField(objectName, entry, kRootID, text, true, "") || !Uuid::FromString(text, out.rootId)) {
        context.LogLoadError("%s[%d]:%s field is invalid", kMedia, index, kRootID);
        return false;
    }
    if (!out.rootId) {
        out.rootId = context.rootMediaId;
    } else if (auto registered = context.mediaIds.find(out.rootId); registered != context.mediaIds.end()) {
        // The root was registered (first pass) under the id the record
        // already gave its file: another load of the same room, running
        // beside this one or before it, registered it first.
        out.rootId = registered->second;
    }
    std::string rootFolder;
    if (out.rootId) {
        media.GetExtractionPathForMediaID(out.rootId, rootFolder);
    }
    if (!TryGetStringField(objectName, entry, kMediaID, text, false, "") || !Uuid::FromString(text, out.mediaId)) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kMediaID);
        return false;
    }
    if (!TryGetStringField(objectName, entry, kPath, out.writtenPath, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kPath);
        return false;
    }
    ReplaceAll(out.writtenPath, "\\", "/");
    out.filePath = out.writtenPath;
    if (out.filePath.rfind("./", 0) == 0) {
        const std::string& folder = !rootFolder.empty() ? rootFolder : context.rootPath;
        if (!folder.empty()) {
            out.filePath = GetFullPath(EnsureTrailingSeparator(folder) + out.filePath.substr(2));
        }
    }
    if (!TryGetStringField(objectName, entry, kHashType, out.hashTypeText, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kHashType);
        return false;
    }
    out.hashType = MediaRecord::HashTypeFromString(out.hashTypeText);
    if (out.hashType == MediaRecord::HashType::Unknown) {
        context.LogLoadError("%s[%d]:%s is an invalid hash type - %s", kMedia, index, kHashType,
                             out.hashTypeText.c_str());
        return false;
    }
    return true;
}

// The archive of entry index unpacked into its extraction folder
// (outFolder), held by the context until the load ends; false once its
// failure is recorded.
bool UnpackMediaArchive(SessionLoadContext& context, const std::string& filePath, int index,
                        std::string& outFolder) {
    if (!RoomLoader::GetExtractionPath(filePath, outFolder)) {
        context.LogLoadError("Media[%d]:Failed to generate .room extraction path", index);
        return false;
    }
    const UnzipSettings defaults;
    const UnzipSettings& unzip = context.unzip != nullptr ? *context.unzip : defaults;
    const InputLimits& limits = context.server->GetScene().GetInputLimits();
    ArchiveUnpack unpack;
    unpack.maxBytes = limits.GetMaxArchiveBytes();
    if (!RoomLoader::UnpackRoomZip(filePath, outFolder, unzip, context.load, &unpack)) {
        // The reason is a message whose texts are cut already.
        context.LogLoadError("%s", (FormatLogText("Media[%d]:Failed to unpack .room archive: ", index) +
                                    unpack.error).c_str());
        return false;
    }
    // Its extraction folder, or one beside it that holds it.
    outFolder = unpack.folder;
    // Kept when the whole session loads, removed (when unpacked now) when it
    // fails.
    context.extractions.push_back(std::move(unpack.claim));
    return true;
}

// One media entry; false once its failure is recorded.
bool LoadMediaEntry(SessionLoadContext& context, MediaRecord& media, const Json::Value& entry, int index) {
    MediaFields fields;
    if (!ReadMediaFields(context, media, entry, index, fields)) {
        return false;
    }
    // The session names the file: a FIFO or a device would hold the unpack
    // or the hash for ever. A missing file is left to the record to report.
    const FileStatus status = CheckRegularFile(fields.filePath, kMaxMediaFileBytes);
    if (status != FileStatus::kOk && status != FileStatus::kNotFound) {
        context.LogLoadError("%s[%d]:%s %s %s", kMedia, index, kPath, fields.filePath.c_str(),
                             DescribeFileStatus(status));
        return false;
    }
    std::string extractionFolder;
    if (RoomLoader::IsArchiveName(fields.writtenPath) &&
        !UnpackMediaArchive(context, fields.filePath, index, extractionFolder)) {
        return false;
    }
    Uuid registeredId;
    if (!media.AddMediaID(fields.filePath, fields.hashType, registeredId, fields.rootId, fields.mediaId,
                          extractionFolder)) {
        context.LogLoadError("%s[%d] failed to load Media ID", kMedia, index);
        return false;
    }
    // The record keeps a file under the id it first had and gives a taken id
    // to no other file: the session's models find theirs through this.
    context.mediaIds[fields.mediaId] = registeredId;

    std::string hash;
    if (!TryGetStringField("Media[]", entry, kHash, hash, false, "")) {
        context.LogLoadError("%s[%d]:%s field is required", kMedia, index, kHash);
        return false;
    }
    if (!media.CheckHashForMediaID(registeredId, hash, fields.hashType)) {
        LOG_WARNING("%s[%d] failed to validate hash, file contents may have changed - %s", kMedia, index,
                    fields.writtenPath.c_str());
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
    std::string failure;
    if (!node->LoadMeshFromFile(path, false, rootId, false, ObjectTypeFlags(objectType), &failure)) {
        if (!failure.empty()) {
            m_context.LogLoadError("%s", failure.c_str());
        }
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

namespace {

// The model files the nodes of "SceneGraph" (children included) name, in
// the order the load builds them; nodes out of shape are left to the load
// to report.
std::vector<std::string> ModelPathsOf(const SessionLoadContext& context, const Json::Value& nodes) {
    std::vector<std::string> paths;
    std::shared_ptr<MediaRecord> media = context.server->GetScene().GetMediaRecord();
    if (!media) {
        return paths;
    }
    // Depth first, without recursion: a file may nest deeply.
    std::vector<std::pair<const Json::Value*, Json::ArrayIndex>> stack{{&nodes, 0}};
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (!list->isArray() || next >= list->size()) {
            stack.pop_back();
            continue;
        }
        const Json::Value& node = (*list)[next++];
        if (!node.isObject()) {
            continue;
        }
        const Json::Value* type = FindJsonMember(node, kNodeType);
        const Json::Value* properties = FindJsonMember(node, kProperties);
        const Json::Value* mediaText =
            properties != nullptr && properties->isObject() ? FindJsonMember(*properties, kMediaID) : nullptr;
        Uuid mediaId;
        std::string path;
        if (type != nullptr && type->isString() && type->asString() == kNodeTypeModel && mediaText != nullptr &&
            mediaText->isString() && Uuid::FromString(mediaText->asString(), mediaId)) {
            if (auto registered = context.mediaIds.find(mediaId); registered != context.mediaIds.end()) {
                mediaId = registered->second;
            }
            if (media->GetPathForMediaID(mediaId, path)) {
                paths.push_back(path);
            }
        }
        if (const Json::Value* children = FindJsonMember(node, kChildren); children != nullptr) {
            stack.emplace_back(children, 0);
        }
    }
    return paths;
}

}  // namespace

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
    // The models import in parallel while the nodes are built in order.
    MeshNode::PrefetchModels(context.server->GetScene(), ModelPathsOf(context, *nodes));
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

namespace {

// What every node of "SceneGraph" holds besides its kind's "Properties",
// read and in the scene's handedness.
struct NodeFields {
    std::string idText;
    Uuid id;
    std::string nodeType;
    std::string nodeName;
    std::string objectType;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f};
    bool selectable = true;
};

// How reading a node's fields ended: a node whose id the room graph already
// holds is skipped (warned) without failing the load.
enum class NodeRead { kRead, kFailed, kSkipped };

NodeRead ReadNodeFields(SessionLoadContext& context, const Json::Value& object, SceneGraph& graph,
                        NodeFields& out) {
    if (!TryGetStringField("Node ?", object, kNodeID, out.idText, true, "")) {
        context.LogLoadError("%s ?:%s field is invalid", "Node", kNodeID);
        return NodeRead::kFailed;
    }
    if (!Uuid::FromString(out.idText, out.id)) {
        context.LogLoadError("%s ?:%s field is required", "Node", kNodeID);
        return NodeRead::kFailed;
    }
    const char* idc = out.idText.c_str();
    if (!context.freshNodeIds && out.id && graph.GetNode(out.id).lock()) {
        LOG_WARNING("Existing %s %s detected in scene during session loading, skipping %s", "Node", idc, "Node");
        return NodeRead::kSkipped;
    }
    const std::string objectName = std::string("Node ") + out.idText;
    for (auto [key, text] : {std::pair{kNodeType, &out.nodeType}, std::pair{kNodeName, &out.nodeName},
                             std::pair{kObjectType, &out.objectType}}) {
        if (!TryGetStringField(objectName, object, key, *text, false, "")) {
            context.LogLoadError("%s %s:%s field is required", "Node", idc, key);
            return NodeRead::kFailed;
        }
    }
    if (!TryGetVec3Field(objectName, object, kPos, out.position, true, glm::vec3(0.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kPos);
        return NodeRead::kFailed;
    }
    if (!TryGetQuatField(objectName, object, kRot, out.rotation, true, glm::quat(1.0f, 0.0f, 0.0f, 0.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kRot);
        return NodeRead::kFailed;
    }
    if (!TryGetVec3Field(objectName, object, kScale, out.scale, true, glm::vec3(1.0f))) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kScale);
        return NodeRead::kFailed;
    }
    if (!TryGetBoolField(objectName, object, kSelectable, out.selectable, true, true)) {
        context.LogLoadError("%s %s:%s field is invalid", "Node", idc, kSelectable);
        return NodeRead::kFailed;
    }
    ConvertPositionHandedness(context, out.position, out.position);
    ConvertRotationHandedness(context, out.rotation, out.rotation);
    return NodeRead::kRead;
}

// A room's nodes are built under ids of their own; the first room node at
// the top takes the id and the name its load asked for.
void AssignNodeId(SessionLoadContext& context, bool topLevel, NodeFields& fields) {
    if (!context.freshNodeIds) {
        return;
    }
    fields.id = Uuid();
    if (fields.nodeType == kNodeTypeRoom && topLevel && !context.roomNodeTaken) {
        context.roomNodeTaken = true;
        fields.id = context.roomNodeId;
        if (!context.roomNodeName.empty()) {
            fields.nodeName = context.roomNodeName;
        }
    }
}

// The node of fields' kind, unattached; null (recorded where the kind's
// reader knows why) when it cannot be built, and null with outSkip when the
// node is to be left out.
std::shared_ptr<NodeBase> BuildNode(SessionLoadContext& context, const Json::Value& object, bool topLevel,
                                    NodeFields& fields, bool& outSkip) {
    outSkip = false;
    Scene& scene = context.server->GetScene();
    NodeReader reader(context, object, fields.idText);
    const std::string& type = fields.nodeType;
    if (type == kNodeTypeLight) {
        return reader.BuildLight(scene, fields.nodeName, fields.id, outSkip);
    }
    if (type == kNodeTypeRoom) {
        if (topLevel && context.handedness == SessionLoadContext::kLeftHanded) {
            // A left-handed room faces the other way: half a turn about y.
            fields.rotation = fields.rotation * glm::quat(0.0f, 0.0f, 1.0f, 0.0f);
        }
        return std::make_shared<RoomNode>(&scene, fields.nodeName, fields.id);
    }
    if (type == kNodeTypeNode) {
        return std::make_shared<NodeBase>(&scene, fields.nodeName, fields.id);
    }
    if (type == kNodeTypeModel) {
        return reader.BuildModel(scene, fields.nodeName, fields.id, fields.objectType);
    }
    if (type == kNodeTypePrimitive) {
        return reader.BuildPrimitive(scene, fields.nodeName, fields.id);
    }
    return nullptr;
}

// Whether type names a kind BuildNode builds.
bool IsNodeType(const std::string& type) {
    return type == kNodeTypeLight || type == kNodeTypeRoom || type == kNodeTypeNode || type == kNodeTypeModel ||
           type == kNodeTypePrimitive;
}

// The node's "Children" (absent: none), each with its subtree; false once
// a failure is recorded, the children loaded before it staying attached.
bool LoadChildren(SessionLoadContext& context, const Json::Value& object, const std::shared_ptr<NodeBase>& node,
                  const char* idc) {
    const Json::Value* children = FindJsonMember(object, kChildren);
    if (children == nullptr) {
        return true;
    }
    if (!children->isArray()) {
        context.LogLoadError("%s %s:%s is not an array", "Node", idc, kChildren);
        return false;
    }
    for (const Json::Value& child : *children) {
        if (StopIfCancelled(context)) {
            return false;
        }
        if (!LoadNode(context, child, node)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LoadNode(SessionLoadContext& context, const Json::Value& object, const std::shared_ptr<NodeBase>& parent) {
    LOG_TRACE("Loading Node");
    std::shared_ptr<SceneGraph> graph = context.server->GetScene().GetRoomSceneGraph();
    if (!graph) {
        context.LogLoadError("Failed to load %s, the scene has been shut down", kSceneGraph);
        return false;
    }
    NodeFields fields;
    const NodeRead read = ReadNodeFields(context, object, *graph, fields);
    if (read != NodeRead::kRead) {
        return read == NodeRead::kSkipped;
    }
    const char* idc = fields.idText.c_str();
    const Uuid fileId = fields.id;
    AssignNodeId(context, !parent, fields);
    if (!IsNodeType(fields.nodeType)) {
        context.LogLoadError("%s %s:%s is invalid - %s", "Node", idc, kNodeType, fields.nodeType.c_str());
        return false;
    }
    bool skip = false;
    std::shared_ptr<NodeBase> node = BuildNode(context, object, !parent, fields, skip);
    if (skip) {
        return true;
    }
    if (!node) {
        context.LogLoadError("%s %s Unable to create node", "Node", idc);
        return false;
    }
    node->SetLocalPosition(fields.position);
    node->SetLocalRotation(fields.rotation);
    node->SetLocalScale(fields.scale);
    if (!fields.selectable) {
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
    if (!LoadChildren(context, object, node, idc)) {
        return false;
    }
    if (fields.nodeType == kNodeTypeRoom) {
        PlaceRoom(context, *node);
    }
    return true;
}

}  // namespace qv::session
