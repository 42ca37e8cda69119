// SessionExporter: the server's cameras, scene, gizmos with their device
// state, PCFs and observed geometry as a session document, written whole.
#include <dorvaleloaders/sessionexporter.h>

#include "channels.pb.h"
#include "eyetracking.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <json/writer.h>

#include <channels/protomessagedatatemplate.h>
#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/uuid.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/manifesttexts.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/gizmos/eyefixationgizmo.h>
#include <dorvalesensing/gizmos/handgesturegizmo.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/primitive.h>
#include <dorvaleloaders/sessionkeys.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace keys = sessionkeys;

namespace {

// Exact comparisons: only a value that is exactly the default is left out,
// and NaN compares unequal, so it is written (and then refused as a whole).
bool IsOrigin(const glm::vec3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }
bool IsUnitScale(const glm::vec3& v) { return v.x == 1.0f && v.y == 1.0f && v.z == 1.0f; }
// The test is on the numbers, not on the rotation they stand for: (-1, 0, 0, 0) turns nothing
// either, but it compares unequal and is written out.
bool IsIdentity(const glm::quat& q) { return q.w == 1.0f && q.x == 0.0f && q.y == 0.0f && q.z == 0.0f; }

// A missing key means the default, so a reader has to start from the origin and the identity. A
// node at the origin that is turned gets only the rotation key, and one moved to (0, 2, 0) without
// a turn only the position key.
void SavePose(const glm::vec3& position, const glm::quat& rotation, Json::Value& object) {
    // Negative zero equals zero here, so (-0, 0, 0) counts as the origin and its sign is not kept.
    if (!IsOrigin(position)) {
        SessionExporter::SaveVec3(position, object, keys::kPos);
    }
    if (!IsIdentity(rotation)) {
        SessionExporter::SaveQuaternion(rotation, object, keys::kRot);
    }
}

glm::vec3 ToVec3(const math::QVVec3f& vector) { return glm::vec3(vector.x(), vector.y(), vector.z()); }

// Repeated fields, element by element; the key only when there is one.
template <typename Repeated>
void SaveNumberArray(const Repeated& values, Json::Value& object, const char* key) {
    // Tested before object[key] is touched, because that lookup alone would create the member with
    // a null value.
    if (values.empty()) {
        return;
    }
    Json::Value& array = object[key] = Json::Value(Json::arrayValue);
    for (const auto& value : values) {
        array.append(value);
    }
}

// The sample the tracker holds, as the event it carries; null when the
// tracker is missing, has no sample yet or holds another kind of sample.
template <typename Event, typename Tracker>
const Event* LatestEvent(const std::shared_ptr<Tracker>& tracker, std::shared_ptr<IData>& holder) {
    // The event returned lies inside the sample, and holder is what keeps that sample alive. The
    // caller must therefore declare holder outside the scope in which it reads the event, and must
    // not reset it before it has finished.
    if (!tracker || !tracker->HasData()) {
        return nullptr;
    }
    holder = tracker->GetLatestData();
    // A dynamic_cast of a null pointer gives null, so a tracker that hands back no sample ends in
    // the same null result as one with a sample of another kind.
    auto* sample = dynamic_cast<ProtoMessageDataTemplate<Event>*>(holder.get());
    return sample != nullptr ? &sample->event : nullptr;
}

// The name a session gives a model's kind, from its mesh's semantic flags.
const char* ModelObjectType(int32_t flags) {
    // The order decides when several flags are set, since a session holds one name per model:
    // ceiling wins over floor, and floor over wall. A mesh flagged both floor and wall is saved as
    // a floor.
    if ((flags & kPlaneSemanticCeiling) != 0) {
        return keys::kObjectTypeCeiling;
    }
    if ((flags & kPlaneSemanticFloor) != 0) {
        return keys::kObjectTypeFloor;
    }
    if ((flags & kPlaneSemanticWall) != 0) {
        return keys::kObjectTypeWall;
    }
    return keys::kObjectTypeObject;
}

// The first number of value (depth first) that is NaN or infinite, with
// where it lies ("SceneGraph[0].Pos[1]"); JSON has no form for it that
// reads back as the same number.
bool FindNonFinite(const Json::Value& value, const std::string& where, std::string& outWhere) {
    if (value.isDouble()) {
        // The exporter stores floats, and a float that is NaN or infinite stays so when widened to
        // double, so checking the finished document finds it wherever it came from.
        if (!std::isfinite(value.asDouble())) {
            outWhere = where;
            return true;
        }
        return false;
    }
    if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            // The path grows by one step per level: "SceneGraph" becomes "SceneGraph[0]", then
            // "SceneGraph[0].Pos", then "SceneGraph[0].Pos[1]". outWhere is set only at the number
            // itself, and the true result then ends each loop on the way up.
            if (FindNonFinite(value[i], where + "[" + std::to_string(i) + "]", outWhere)) {
                return true;
            }
        }
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            // The document itself is passed with an empty path, so its members start the text
            // without a leading dot.
            if (FindNonFinite(value[name], where.empty() ? name : where + "." + name, outWhere)) {
                return true;
            }
        }
    }
    return false;
}

// Where record's mesh entry lies in the mesh the scene graph section wrote
// for source; false when that section wrote no mesh for it (a node made or
// removed while the save read) or the mesh lacks the entry (replaced
// meanwhile): the loader would refuse such an entry.
bool FindSavedEntry(const SessionExportContext& context, const NodeBase& source, const GeometryCacheData& record,
                    uint32_t& outIndex) {
    // The lookup goes by node ID into the meshes SaveNode noted, not to the mesh the node has now.
    // The index therefore counts in the mesh that the saved scene graph refers to.
    const auto saved = context.savedMeshes.find(source.GetID());
    const std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
    if (saved == context.savedMeshes.end() || !saved->second || !entry) {
        return false;
    }
    // Both iterators below must come from one list, so the entries are taken once into a local.
    const Mesh::EntryList entries = saved->second->GetMeshEntries();
    // Shared pointers compare by address: the same entry object is looked for, not one with equal
    // contents.
    const auto found = std::find(entries.begin(), entries.end(), entry);
    if (found == entries.end()) {
        return false;
    }
    // The position found replaces whatever index the caller passed in; an entry in third place
    // gives 2. On the false paths above outIndex is left as it was.
    outIndex = static_cast<uint32_t>(found - entries.begin());
    return true;
}

// Accepted: a final path component that ends in ".session" or ".json" and
// is more than the extension, so the path names a session file and nothing
// else ("a.json/../x" or "dir.json/" name something else).
bool HasSessionExtension(const std::string& path) {
    const std::string name = GetFileName(path);
    for (const std::string extension : {".session", ".json"}) {
        // The strict comparison refuses a bare ".json": 5 characters are not more than 5. For
        // "a.json" the size is 6, so the last 5 characters, from position 1, are compared. Case
        // counts, so "a.JSON" is refused. The rule is narrower than the room loader's
        // FileNameHolds, which accepts the text anywhere in the name.
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            return true;
        }
    }
    return false;
}

// Writes text to a new file beside path and renames it over path, so a
// reader sees the old file or the new one, never a part. The new file takes
// the old one's permissions; a fresh one those the process's mask allows.
// False (logged) when anything fails; the old file is then untouched.
bool ReplaceFileContents(const std::string& path, const std::string& text) {
    // The temporary lies in the target's own folder because rename cannot move a file between file
    // systems. The fresh ID keeps two saves to the same path from sharing one temporary. For
    // "/s/a.json" the name is "/s/.a.json.", the ID and ".tmp"; the folder has to come with its
    // trailing slash.
    const std::string temporary =
        GetDirectoryName(path) + "." + GetFileName(path) + "." + NodeBase::GetNewID().ToString() + ".tmp";
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so nothing
    // already there is written over. O_CLOEXEC keeps the descriptor out of programs the process
    // starts meanwhile.
    OwnedDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        LOG_FORCED(kLogError, "Failed to create session file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat existing {};
    // Without an old regular file the mode from the open stays. The mask drops the file type bits
    // and keeps the permissions: 0100640 becomes 0640. The result of fchmod is ignored, so a
    // refused change of mode does not fail the save.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        (void)::fchmod(fd.Get(), existing.st_mode & 07777);
    }
    bool written = true;
    size_t offset = 0;
    while (written && offset < text.size()) {
        // One write may take only part of the text. With 10 bytes of which the first call takes 6,
        // the next call starts at offset 6 and asks for the remaining 4.
        const ssize_t count =
            RetryInterrupted("write", [&] { return ::write(fd.Get(), text.data() + offset, text.size() - offset); })
                .Get();
        // A count of 0 is treated as a failure as well; otherwise the loop could go round for ever
        // without moving on.
        written = count > 0;
        offset += written ? static_cast<size_t>(count) : 0;
    }
    // Kept now, because the close below may change errno before the message is made.
    const int writeError = written ? 0 : errno;
    // The data must reach the disk before the rename gives it the real name. Otherwise a crash
    // could leave that name on an empty or partial file, with the old session gone. After a failed
    // write the fsync is skipped.
    written = written && ::fsync(fd.Get()) == 0;
    // Close stands on the left of the && so that it runs even after a failure. Its own result
    // counts too, since some file systems report a failed write only at the close.
    written = fd.Close() && written;
    if (!written) {
        LOG_ERROR("Failed to write session file %s: %s", path.c_str(),
                  std::strerror(writeError != 0 ? writeError : errno));
        ::unlink(temporary.c_str());
        return false;
    }
    // On POSIX systems rename replaces the target in one step. Up to this line the old session is
    // still complete under its name, which is why each earlier failure only has to remove the
    // temporary.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        LOG_FORCED(kLogError, "Failed to create session file %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

// The name is checked before anything is read from the scene, so a wrong extension costs nothing.
// The save runs on the caller's thread, and the result is true only once the file has its final
// name.
bool SessionExporter::SaveSession(const std::string& path, ILoaderHost& server, SessionFilterMask mask) {
    if (!HasSessionExtension(path)) {
        LOG_FORCED(kLogError, "Failed to save session, invalid session file extension %s", path.c_str());
        return false;
    }
    // One context serves one save. It carries the document and what the sections leave for each
    // other: the copy of the media entries, the meshes that were saved, and whether a scene graph
    // was written.
    SessionExportContext context;
    // Relative media paths are written against the file's directory, so that
    // directory is taken absolute (a relative session path is the server's
    // working directory's).
    context.sessionPath = GetFullPath(path);
    // Taken from the absolute path, so it must follow the line above. SaveHeader writes this
    // folder into the document, and SaveMedia computes the relative paths from it.
    context.rootPath = GetDirectoryName(context.sessionPath);
    // A plain pointer that owns nothing; it is used only until the call below returns.
    context.server = &server;
    return SaveSessionToJson(context, mask);
}

// The whole document is built and checked in memory first, and the disk is touched only by the
// last step, so any failure before that leaves an existing session as it was. The sections run in
// a fixed order because later ones read what earlier ones put in the context; each starts only if
// those before it succeeded.
bool SessionExporter::SaveSessionToJson(SessionExportContext& context, SessionFilterMask mask) {
    LOG_VERBOSE("Session Path = %s", context.sessionPath.c_str());
    LOG_VERBOSE("saving header");
    bool result = SaveHeader(context);
    if (result && HasSessionFilter(mask, FilterCameras)) {
        LOG_VERBOSE("saving cameras");
        result = SaveCameras(context);
    }
    // Media and scene graph share one filter bit and must keep this order. SaveNode accepts a
    // model only if its media is in the copy SaveMedia made; run the other way round, every model
    // would be saved as a plain node.
    if (result && HasSessionFilter(mask, FilterScene)) {
        LOG_VERBOSE("saving media");
        result = SaveMedia(context);
        if (result) {
            LOG_VERBOSE("saving scene");
            result = SaveSceneGraph(context);
        }
    }
    // Either bit writes the gizmo list, and the mask goes along so that SaveGizmos can tell which
    // was asked for. With transforms alone, a controller gets its index and pose but no button or
    // touch values.
    if (result && (HasSessionFilter(mask, FilterGizmoTransforms) || HasSessionFilter(mask, FilterGizmoStates))) {
        LOG_VERBOSE("saving gizmos");
        result = SaveGizmos(context, mask);
    }
    if (result && HasSessionFilter(mask, FilterPCFs)) {
        LOG_VERBOSE("saving PCFs");
        result = SavePCFs(context);
    }
    // Comes after the scene graph because its records name nodes and mesh entries in it. Without
    // the scene filter no such check is made, and the records are written with the entry index
    // they hold.
    if (result && HasSessionFilter(mask, FilterObservedGeometry)) {
        LOG_VERBOSE("saving OGC");
        result = SaveObservedGeometry(context);
    }
    if (!result) {
        return false;
    }
    std::string where;
    // One bad number refuses the save as a whole, and the message names its place. Leaving the
    // value out instead would silently load back as a default.
    if (FindNonFinite(context.document, "", where)) {
        LOG_ERROR("Failed to save session %s, %s is not a finite number", context.sessionPath.c_str(),
                  where.c_str());
        return false;
    }
    // What the load would refuse is not written: a text past the bound, a
    // file past the size a load reads.
    const std::string refusal = CheckManifestTexts(
        context.document, context.server->GetScene().GetInputLimits().GetMaxClientTextBytes());
    if (!refusal.empty()) {
        // The finished message is passed as an argument to "%s", not as the format, so a percent
        // sign in a path or in the refusal is printed as it stands.
        LOG_ERROR("%s", (FormatLogText("Failed to save session %s, ", context.sessionPath.c_str()) + refusal).c_str());
        return false;
    }
    LOG_VERBOSE("writing to disk");
    // Made as one string because both the size check and the replacement need the complete text.
    const std::string text = Json::StyledWriter().write(context.document);
    // A text of exactly the bound is still written. RefusalOfRoomFile checks manifests against the
    // same constant, so the two sides must change together.
    if (text.size() > kMaxJsonFileBytes) {
        LOG_ERROR("Failed to save session %s, it would take %zu bytes, more than the %llu a session load reads",
                  context.sessionPath.c_str(), text.size(), static_cast<unsigned long long>(kMaxJsonFileBytes));
        return false;
    }
    // ReplaceFileContents has logged the reason already, so nothing is added here.
    if (!ReplaceFileContents(context.sessionPath, text)) {
        return false;
    }
    LOG_FORCED(kLogInfo, "finished saving session file %s", context.sessionPath.c_str());
    return true;
}

// Nothing here can fail; the bool only lets the header take its place in the chain of results. It
// runs whatever the mask holds, so a save with an empty mask still yields a document with its type
// and version.
bool SessionExporter::SaveHeader(SessionExportContext& context) {
    Json::Value& document = context.document;
    document[keys::kManifestType] = keys::kManifestTypeSession;
    document[keys::kVersion] = keys::kCurrentVersion;
    document[keys::kHandedness] = keys::kHandednessRight;
    document[keys::kRootPath] = context.rootPath;
    return true;
}

bool SessionExporter::SaveCameras(SessionExportContext& context) {
    // The assignment returns the member stored in the document, so the reference fills the
    // document directly. It also puts an empty array there at once. The sections below start the
    // same way, so a section that was asked for but found nothing appears as an empty list rather
    // than not at all.
    Json::Value& cameras = context.document[keys::kCameras] = Json::Value(Json::arrayValue);
    // Both entries are written, in this order, whether or not the server has the cameras; the name
    // tells a reader which is which.
    const std::pair<const char*, std::shared_ptr<Camera>> entries[] = {
        {keys::kCameraSceneView, context.server->GetSceneViewCamera()},
        {keys::kCameraHeadpose, context.server->GetDeviceViewCamera()},
    };
    for (const auto& [name, camera] : entries) {
        Json::Value object(Json::objectValue);
        object[keys::kCamera] = name;
        // A server without graphics has no cameras: their entries then hold
        // the default pose.
        if (camera) {
            SavePose(camera->GetWorldPosition(), camera->GetWorldRotation(), object);
        }
        cameras.append(std::move(object));
    }
    return true;
}

// Lists each entry of the media record, not only those the saved nodes use. It leaves its copy in
// the context, where SaveNode looks up the media of models.
bool SessionExporter::SaveMedia(SessionExportContext& context) {
    Json::Value& media = context.document[keys::kMedia] = Json::Value(Json::arrayValue);
    // Read once: the scene graph section checks its models against the same
    // copy.
    if (const std::shared_ptr<MediaRecord> record = context.server->GetScene().GetMediaRecord()) {
        context.media = record->GetEntries();
    }
    for (const auto& [id, entry] : context.media) {
        // Fails the whole save, because a hash without a known type could not be checked against
        // the file later.
        if (entry.hashType == MediaRecord::HashType::Unknown) {
            LOG_ERROR("Invalid hash type for media id %s", id.ToString().c_str());
            return false;
        }
        Json::Value object(Json::objectValue);
        object[keys::kMediaID] = id.ToString();
        // An entry with a root keeps its recorded path and names the root's ID beside it. One
        // without a root gets a path relative to the session's folder: with the root path "/s/",
        // the file "/s/m/a.glb" is written as "./m/a.glb". A session moved together with its media
        // therefore keeps matching paths.
        if (entry.rootMediaId) {
            object[keys::kRootID] = entry.rootMediaId.ToString();
            object[keys::kPath] = entry.filePath;
        } else {
            object[keys::kPath] = "./" + GetRelativePath(context.rootPath, entry.filePath);
        }
        object[keys::kHashType] = MediaRecord::HashTypeToString(entry.hashType);
        object[keys::kHash] = entry.hash;
        media.append(std::move(object));
    }
    return true;
}

bool SessionExporter::SaveSceneGraph(SessionExportContext& context) {
    Json::Value& graph = context.document[keys::kSceneGraph] = Json::Value(Json::arrayValue);
    // Set before the graph is looked for. A scene without a room graph then still counts as saved,
    // with no meshes, and SaveObservedGeometry leaves out records whose nodes the document does
    // not contain.
    context.sceneGraphSaved = true;
    const std::shared_ptr<SceneGraph> roomGraph = context.server->GetScene().GetRoomSceneGraph();
    if (!roomGraph) {
        return true;
    }
    const NodeListPtr nodes = roomGraph->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weak : *nodes) {
        // The list holds weak pointers, so a node may go while the save reads. It is skipped, and
        // the lock keeps a living one until its whole subtree is written.
        const std::shared_ptr<NodeBase> node = weak.lock();
        if (!node) {
            continue;
        }
        Json::Value object(Json::objectValue);
        if (!SaveNode(context, node, object, nullptr)) {
            return false;
        }
        graph.append(std::move(object));
    }
    return true;
}

// Writes one node into object and calls itself for the children, so the nesting in the document is
// that of the graph. False means that this node or one somewhere below it could not be saved; the
// caller then drops the object.
bool SessionExporter::SaveNode(SessionExportContext& context, const std::shared_ptr<NodeBase>& node,
                               Json::Value& object, const std::shared_ptr<NodeBase>&) {
    object[keys::kNodeID] = node->GetID().ToString();
    // A local copy, which may be lowered to Unknown below. The keys written later follow the copy,
    // and the node in the scene keeps its own type.
    NodeType type = node->GetNodeType();
    std::shared_ptr<Mesh> mesh;
    Uuid mediaId;
    if (type == NodeType::MeshNode || type == NodeType::Primitive) {
        // If the cast fails, mesh stays null; neither test below can then pass, and the node is
        // saved as a plain one.
        if (auto meshNode = std::dynamic_pointer_cast<MeshNode>(node)) {
            mesh = meshNode->GetMesh();
        }
        // A model is reloaded from its mesh's media and a primitive by its
        // kind's name; one that has neither is kept as the plain node it then
        // is (its pose and children), so the session still loads. The media
        // must be among those this save wrote: a model loaded or a scene
        // cleared while the save reads would name media the file lacks.
        mediaId = mesh ? mesh->GetMediaID() : Uuid();
        // A model needs a media ID that is set and also listed in context.media; a primitive needs
        // a mesh that really is a Primitive. Casting a null mesh gives null, so a primitive
        // without a mesh fails the test too.
        const bool reloadable = type == NodeType::MeshNode
                                    ? static_cast<bool>(mediaId) && context.media.count(mediaId) != 0
                                    : std::dynamic_pointer_cast<Primitive>(mesh) != nullptr;
        if (!reloadable) {
            LOG_WARNING("Node %s has no %s to save, saved as a plain node", node->GetID().ToString().c_str(),
                        type == NodeType::MeshNode ? "model media" : "primitive mesh");
            type = NodeType::Unknown;
        } else {
            // Only nodes that keep their mesh in the document are noted, so observed geometry on a
            // node lowered to a plain one finds no mesh and is left out. The shared pointer also
            // keeps this mesh alive if the node is given another before that section runs.
            context.savedMeshes[node->GetID()] = mesh;
        }
    }

    const char* nodeType = nullptr;
    const char* objectType = nullptr;
    switch (type) {
        case NodeType::Unknown:
            nodeType = keys::kNodeTypeNode;
            objectType = keys::kObjectTypeNode;
            break;
        case NodeType::MeshNode:
            nodeType = keys::kNodeTypeModel;
            // The mesh cannot be null here: the type is still MeshNode only if a media ID was
            // found, and that ID comes from the mesh.
            objectType = ModelObjectType(mesh->GetSemanticFlags());
            break;
        case NodeType::RoomNode:
            nodeType = keys::kNodeTypeRoom;
            objectType = keys::kObjectTypeRoom;
            break;
        case NodeType::LightNode:
            nodeType = keys::kNodeTypeLight;
            objectType = keys::kObjectTypeLight;
            break;
        case NodeType::Primitive:
            nodeType = keys::kNodeTypePrimitive;
            objectType = keys::kObjectTypeObject;
            break;
        // Any other type in the room graph fails the save, since there is no name to write for it.
        // SaveGizmos, in contrast, passes over the types it does not know.
        default:
            LOG_ERROR("Invalid node type found in room scene graph");
            return false;
    }
    object[keys::kNodeType] = nodeType;
    object[keys::kNodeName] = node->GetName();
    object[keys::kObjectType] = objectType;

    // The local pose, because each child lies inside its parent's object and gets the parent's
    // transform again on loading. World poses would apply it twice.
    SavePose(node->GetLocalPosition(), node->GetLocalRotation(), object);
    const glm::vec3 scale = node->GetLocalScale();
    if (!IsUnitScale(scale)) {
        SaveVec3(scale, object, keys::kScale);
    }
    // Written only when false; a missing key stands for a selectable node.
    if (!node->IsSelectable()) {
        object[keys::kSelectable] = false;
    }

    if (type == NodeType::MeshNode) {
        object[keys::kProperties][keys::kMediaID] = mediaId.ToString();
    } else if (type == NodeType::Primitive) {
        // The static cast is enough, because the type is still Primitive only if the dynamic cast
        // above succeeded.
        object[keys::kProperties][keys::kPrimitiveType] = std::static_pointer_cast<Primitive>(mesh)->GetPrimitiveName();
    } else if (type == NodeType::LightNode) {
        auto light = std::dynamic_pointer_cast<LightNode>(node);
        if (!light) {
            LOG_ERROR("Invalid node type found in room scene graph");
            return false;
        }
        Json::Value& properties = object[keys::kProperties] = Json::Value(Json::objectValue);
        LightType lightType = light->GetLightType();
        if (lightType != LightType::Directional && lightType != LightType::Point && lightType != LightType::Spot) {
            // The loader knows only the three names; an unknown type comes
            // back as the directional light it falls back to.
            LOG_WARNING("Light %s has an invalid type %d, saved as directional", node->GetID().ToString().c_str(),
                        static_cast<int>(lightType));
            lightType = LightType::Directional;
        }
        // The last branch stands for Spot without testing for it. That holds only because the
        // check above has narrowed the type to three values; a new light type has to be added in
        // both places.
        properties[keys::kLightType] = lightType == LightType::Directional ? keys::kLightTypeDirectional
                                       : lightType == LightType::Point     ? keys::kLightTypePoint
                                                                           : keys::kLightTypeSpot;
        SaveVec3(light->GetColor(), properties, keys::kColor);
        properties[keys::kIntensity] = light->GetIntensity();
        // Every type keeps its range and cone angle: a directional light's
        // range bounds its specular light, and a light whose type changes
        // later takes them as they were. The loader reads them when they are
        // there; a directional light loaded without its range would shine
        // its specular light everywhere.
        properties[keys::kRange] = light->GetRange();
        properties[keys::kConeAngle] = light->GetConeAngle();
    }

    // A child that fails does not stop the walk: its siblings are still visited, so one save logs
    // the trouble of each. The false result goes up through the parents to SaveSessionToJson, and
    // nothing reaches the disk.
    bool result = true;
    const NodeListPtr children = node->GetChildren();
    // A node without children gets no key at all, unlike the top-level sections with their empty
    // lists.
    if (children && !children->empty()) {
        Json::Value& array = object[keys::kChildren] = Json::Value(Json::arrayValue);
        for (const std::weak_ptr<NodeBase>& weak : *children) {
            const std::shared_ptr<NodeBase> child = weak.lock();
            if (!child) {
                continue;
            }
            Json::Value childObject(Json::objectValue);
            if (SaveNode(context, child, childObject, node)) {
                array.append(std::move(childObject));
            } else {
                result = false;
            }
        }
    }
    return result;
}

// Gizmos are written as a flat list taken from the top level of their graph. The four helpers
// below each fill in the kind and its properties; the pose is added here, the same way for all of
// them.
bool SessionExporter::SaveGizmos(SessionExportContext& context, SessionFilterMask mask) {
    Json::Value& gizmos = context.document[keys::kGizmos] = Json::Value(Json::arrayValue);
    const std::shared_ptr<SceneGraph> gizmoGraph = context.server->GetScene().GetGizmoSceneGraph();
    if (!gizmoGraph) {
        return true;
    }
    const bool states = HasSessionFilter(mask, FilterGizmoStates);
    const bool transforms = HasSessionFilter(mask, FilterGizmoTransforms);
    const NodeListPtr nodes = gizmoGraph->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weak : *nodes) {
        const std::shared_ptr<NodeBase> node = weak.lock();
        if (!node) {
            continue;
        }
        Json::Value object(Json::objectValue);
        bool saved = true;
        switch (node->GetNodeType()) {
            case NodeType::InputControllerGizmo:
                saved = SaveInputControllerGizmo(context, object, node, states);
                break;
            case NodeType::HandGestureGizmo:
                saved = SaveHandGestureGizmo(context, object, node, states);
                break;
            case NodeType::ImageTargetGizmo:
                saved = SaveImageTargetGizmo(context, object, node, states);
                break;
            case NodeType::EyeFixationGizmo:
                saved = SaveEyeFixationGizmo(context, object, node, states);
                break;
            default:
                // Inside a switch, continue acts on the enclosing loop: a node of another kind
                // gets no entry, not even an empty one. The break in the other cases leaves only
                // the switch and goes on to the checks below.
                continue;
        }
        if (!saved) {
            return false;
        }
        if (transforms) {
            // World poses here, since an entry in the flat list has no parent to be placed
            // against.
            SavePose(node->GetWorldPosition(), node->GetWorldRotation(), object);
        }
        gizmos.append(std::move(object));
    }
    return true;
}

bool SessionExporter::SaveInputControllerGizmo(SessionExportContext&, Json::Value& object,
                                               const std::shared_ptr<NodeBase>& node, bool states) {
    auto gizmo = std::dynamic_pointer_cast<InputControllerGizmo>(node);
    if (!gizmo) {
        LOG_ERROR("Invalid node type for Input Controller Gizmo");
        return false;
    }
    object[keys::kGizmoType] = keys::kGizmoTypeControl;
    Json::Value properties(Json::objectValue);
    // Written with or without the device state, so that a reader can tell which controller the
    // entry is for.
    properties[keys::kIndex] = gizmo->GetControllerIndex();
    // Declared beside event, not inside a block, because event points into the sample it keeps
    // alive.
    std::shared_ptr<IData> holder;
    const ch::InputControllerDataEvent* event =
        states ? LatestEvent<ch::InputControllerDataEvent>(gizmo->GetTracker(), holder) : nullptr;
    if (event != nullptr) {
        const sd::QVInputControllerState_Controller& controller = event->state().controller();
        // Each touch becomes an array of its own inside the list: two touches give [[x, y, z], [x,
        // y, z]]. With no touches the key is left out, the same rule SaveNumberArray follows.
        if (controller.touch_pos_and_force_size() > 0) {
            Json::Value& touches = properties[keys::kTouchPosAndForce] = Json::Value(Json::arrayValue);
            for (const math::QVVec3f& touch : controller.touch_pos_and_force()) {
                // append returns the element now stored in the list, so the three numbers are
                // added in place. The reference is done with before the next append.
                Json::Value& element = touches.append(Json::Value(Json::arrayValue));
                element.append(touch.x());
                element.append(touch.y());
                element.append(touch.z());
            }
        }
        properties[keys::kTriggerNormalized] = controller.trigger_normalized();
        properties[keys::kBSMove] = controller.bs_move();
        properties[keys::kBSApp] = controller.bs_app();
        properties[keys::kBSBumper] = controller.bs_bumper();
        properties[keys::kBSHomeTap] = controller.bs_home_tap();
        SaveNumberArray(controller.touch_active(), properties, keys::kTouchActive);
        properties[keys::kConnected] = controller.connected();
        // Protobuf returns a default message for a field that was not set, so without a gesture
        // the keys below are still written, with default values.
        const sd::QVInputControllerTouchpadGesture& gesture = controller.touchpad_gesture();
        SaveVec3(ToVec3(gesture.pos_and_force()), properties, keys::kPosAndForce);
        // Enum fields are stored as unsigned numbers, not names, so renumbering an enum changes
        // what sessions saved earlier mean.
        properties[keys::kGestureType] = static_cast<Json::UInt>(gesture.type());
        properties[keys::kDirection] = static_cast<Json::UInt>(gesture.direction());
        properties[keys::kSpeed] = gesture.speed();
        properties[keys::kDistance] = gesture.distance();
        properties[keys::kFingerGap] = gesture.finger_gap();
        properties[keys::kRadius] = gesture.radius();
        properties[keys::kAngle] = gesture.angle();
        properties[keys::kTouchpadGestureState] = static_cast<Json::UInt>(controller.touchpad_gesture_state());
        properties[keys::kControllerType] = static_cast<Json::UInt>(controller.controller_type());
        properties[keys::kDOF] = static_cast<Json::UInt>(controller.dof());
        properties[keys::kHardwareIndex] = controller.hardware_index();
    }
    // Moved in last and on both paths: without a sample the object still holds its properties,
    // with the index alone.
    object[keys::kProperties] = std::move(properties);
    return true;
}

bool SessionExporter::SaveHandGestureGizmo(SessionExportContext&, Json::Value& object,
                                           const std::shared_ptr<NodeBase>& node, bool states) {
    auto gizmo = std::dynamic_pointer_cast<HandGestureGizmo>(node);
    if (!gizmo) {
        LOG_ERROR("Invalid node type for Hand Gesture Gizmo");
        return false;
    }
    object[keys::kGizmoType] = keys::kGizmoTypeHand;
    Json::Value properties(Json::objectValue);
    const int handIndex = gizmo->GetHandIndex();
    properties[keys::kIndex] = handIndex;
    std::shared_ptr<IData> holder;
    const ch::HandTrackingDataEvent* event =
        states ? LatestEvent<ch::HandTrackingDataEvent>(gizmo->GetTracker(), holder) : nullptr;
    if (event != nullptr) {
        // One event carries both hands. Index 0 takes the left and any other index the right. The
        // reference points into the event, so holder must live on until the last value is written.
        const sd::QVHandTrackingHandState& hand =
            handIndex == 0 ? event->data().left_hand_state() : event->data().right_hand_state();
        properties[keys::kKeypose] = static_cast<Json::UInt>(hand.keypose());
        properties[keys::kHandConfidence] = hand.hand_confidence();
        SaveNumberArray(hand.keypose_confidence(), properties, keys::kKeyposeConfidence);
        SaveNumberArray(hand.keypose_confidence_filtered(), properties, keys::kKeyposeConfidenceFiltered);
        SaveNumberArray(hand.keypoints_mask(), properties, keys::kKeypointsMask);
        SaveVec3(ToVec3(hand.hand_center_normalized()), properties, keys::kHandCenterNormalized);
    }
    object[keys::kProperties] = std::move(properties);
    return true;
}

bool SessionExporter::SaveImageTargetGizmo(SessionExportContext&, Json::Value& object,
                                           const std::shared_ptr<NodeBase>& node, bool) {
    auto gizmo = std::dynamic_pointer_cast<ImageTargetGizmo>(node);
    if (!gizmo) {
        LOG_ERROR("Invalid node type for Image Target Gizmo");
        return false;
    }
    object[keys::kGizmoType] = keys::kGizmoTypeImageTarget;
    // The handle as decimal text: every 64-bit value, the all-ones "no
    // tracker" one included, reads back exactly.
    object[keys::kProperties][keys::kIndex] = std::to_string(gizmo->GetTrackerHandle());
    return true;
}

// This kind has no index to write. Without states, or without a sample, its properties are an
// empty object and only its kind and any pose tell it apart.
bool SessionExporter::SaveEyeFixationGizmo(SessionExportContext&, Json::Value& object,
                                           const std::shared_ptr<NodeBase>& node, bool states) {
    auto gizmo = std::dynamic_pointer_cast<EyeFixationGizmo>(node);
    if (!gizmo) {
        LOG_ERROR("Invalid node type for Eye Fixation Gizmo");
        return false;
    }
    object[keys::kGizmoType] = keys::kGizmoTypeEyeFixation;
    Json::Value properties(Json::objectValue);
    std::shared_ptr<IData> holder;
    const ch::EyeTrackingStateDataEvent* event =
        states ? LatestEvent<ch::EyeTrackingStateDataEvent>(gizmo->GetTracker(), holder) : nullptr;
    if (event != nullptr) {
        const sd::QVEyeTrackingState& state = event->state();
        properties[keys::kFixationConfidence] = state.fixation_confidence();
        properties[keys::kLeftCenterConfidence] = state.left_center_confidence();
        properties[keys::kRightCenterConfidence] = state.right_center_confidence();
        properties[keys::kLeftBlink] = state.left_blink();
        properties[keys::kRightBlink] = state.right_blink();
        properties[keys::kError] = static_cast<Json::UInt>(state.error());
        properties[keys::kCalibrationStatus] = static_cast<Json::UInt>(state.calibration_status());
    }
    object[keys::kProperties] = std::move(properties);
    return true;
}

bool SessionExporter::SavePCFs(SessionExportContext& context) {
    Json::Value& pcfs = context.document[keys::kPCFs] = Json::Value(Json::arrayValue);
    const std::shared_ptr<PCFManager> manager = SceneSensing::PCFManagerOf(&context.server->GetScene());
    if (!manager) {
        // A scene without a manager is not an error; the empty list made above stays in the
        // document.
        return true;
    }
    const PCFManager::NodeListPtr nodes = manager->GetPCFNodes();
    for (const std::shared_ptr<PCFNode>& pcf : *nodes) {
        if (!pcf) {
            continue;
        }
        Json::Value object(Json::objectValue);
        object[keys::kPCFID] = pcf->GetPCFId().ToString();
        // Position and rotation are written even when they are the defaults, unlike in SavePose,
        // so each entry carries its full pose.
        SaveVec3(pcf->GetWorldPosition(), object, keys::kPos);
        SaveQuaternion(pcf->GetWorldRotation(), object, keys::kRot);
        pcfs.append(std::move(object));
    }
    return true;
}

// Goes block by block: the block's address, then one entry per record with the node, the mesh
// entry and its observed faces. Blocks and sources are held weakly, and those that have gone are
// skipped without failing the save.
bool SessionExporter::SaveObservedGeometry(SessionExportContext& context) {
    Json::Value& blocks = context.document[keys::kObservedGeometry] = Json::Value(Json::arrayValue);
    const std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(&context.server->GetScene());
    if (!cache) {
        return true;
    }
    for (const std::weak_ptr<GeometryCacheBlock>& weak : cache->GetNonEmptyBlocks()) {
        const std::shared_ptr<GeometryCacheBlock> block = weak.lock();
        if (!block) {
            continue;
        }
        Json::Value object(Json::objectValue);
        SaveVec3(block->GetKey(), object, keys::kBlockAddress);
        // The reference points into object, so object may be moved into the list only after the
        // last use of map, at the end of this pass.
        Json::Value& map = object[keys::kObservedMap] = Json::Value(Json::arrayValue);
        // Held for the whole walk: the capture publishes a new list and lets
        // the old one go while the save reads (a range over the list a
        // temporary pointer holds would outlive its records).
        const GeometryCacheBlock::RecordListPtr records = block->GetData();
        for (const GeometryCacheData& record : *records) {
            const std::shared_ptr<NodeBase> source = record.GetSource().lock();
            if (!source) {
                continue;
            }
            // Starts as the record's own index. FindSavedEntry overwrites it with the position in
            // the saved mesh, which may differ if the entries have shifted; when no scene graph
            // was saved, the call is skipped and the record's index stands.
            uint32_t entryIndex = record.GetEntryIndex();
            if (context.sceneGraphSaved && !FindSavedEntry(context, *source, record, entryIndex)) {
                continue;
            }
            Json::Value entry(Json::objectValue);
            entry[keys::kNodeID] = source->GetID().ToString();
            entry[keys::kMeshEntryIndex] = entryIndex;
            // Ascending, so the same cache always gives the same file.
            const GeometryCacheData::FaceSetPtr observed = record.GetFaces();
            // Copied out because the shared set is only read here, and a vector can be sorted: the
            // faces 7, 2, 5 are written as [2, 5, 7].
            std::vector<uint32_t> faces(observed->begin(), observed->end());
            std::sort(faces.begin(), faces.end());
            Json::Value& faceArray = entry[keys::kObservedFaces] = Json::Value(Json::arrayValue);
            for (uint32_t face : faces) {
                faceArray.append(face);
            }
            map.append(std::move(entry));
        }
        // Every record left out: nothing of the block to load back.
        if (!map.empty()) {
            blocks.append(std::move(object));
        }
    }
    return true;
}

// Stores the vector as [x, y, z] and replaces anything already under key. The floats are widened
// to double, which loses nothing.
void SessionExporter::SaveVec3(const glm::vec3& vector, Json::Value& object, const char* key) {
    Json::Value& array = object[key] = Json::Value(Json::arrayValue);
    array.append(vector.x);
    array.append(vector.y);
    array.append(vector.z);
}

// The real part comes first: the identity is [1, 0, 0, 0]. A reader must use the same order, and
// changing it would turn the rotations of sessions already saved into different ones without any
// error.
void SessionExporter::SaveQuaternion(const glm::quat& rotation, Json::Value& object, const char* key) {
    Json::Value& array = object[key] = Json::Value(Json::arrayValue);
    array.append(rotation.w);
    array.append(rotation.x);
    array.append(rotation.y);
    array.append(rotation.z);
}

}  // namespace qv
