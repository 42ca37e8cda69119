// RoomLoader::LoadRoomFromJson: the deprecated room format of lights, model
// files and placed objects.
#include <dorvaleloaders/roomloader.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/osutils.h>
#include <utils/posevalues.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvaleloaders/manifesttexts.h>
#include <dorvaleloaders/nodeloader.h>
#include <dorvaleloaders/roomelements.h>
#include <dorvalescene/nodeutils/lightutils.h>

namespace qv {
namespace {

// The semantic plane flags a model entry's "modelType" stores with its mesh,
// as the planes queries name them.
constexpr int32_t kSemanticCeiling = 0x40;
constexpr int32_t kSemanticFloor = 0x80;
constexpr int32_t kSemanticWall = 0x100;

int32_t SemanticFlagsOf(const std::string& modelType) {
    if (modelType == "Floor") {
        return kSemanticFloor;
    }
    if (modelType == "Ceiling") {
        return kSemanticCeiling;
    }
    if (modelType == "Wall") {
        return kSemanticWall;
    }
    return 0;
}

struct RoomModel {
    std::string path;
    bool selectable = false;
    int32_t flags = 0;
};

// Every member is looked up through FindJsonMember: jsoncpp throws on member
// access to a value that is no object, and a manifest may hold anything
// where an object is expected. The numbers are the layer's lenient reads
// (jsonfields.h); problem is this format's wording of their failures.

// A number member; absent or null gives defaultValue, another kind logs
// (naming field) and gives defaultValue. False when the value read is not a
// finite float: the member is then unusable and problem names it.
bool ReadNumber(const Json::Value& object, const char* key, const std::string& field, double defaultValue,
                float& out, std::string& problem) {
    if (ReadJsonFloatOr(JsonMemberOrNull(object, key), field, defaultValue, out) != JsonFieldFault::kNone) {
        problem = std::string(key) + " field is not a finite number";
        return false;
    }
    return true;
}

// The components keys of member key of entry (an object), each a number
// read as above. False, with problem naming the member, when the member is
// no object or a component is not finite. field prefixes the number
// readers' messages ("Light 0:Lamp").
template <size_t N>
bool ReadComponents(const Json::Value& entry, const char* key, const std::string& field,
                    const char* const (&keys)[N], const double (&defaults)[N], float (&out)[N],
                    std::string& problem) {
    const JsonFieldError error =
        ReadJsonFloatMembers(JsonMemberOrNull(entry, key), key, field + ":" + key, keys, defaults, N, out);
    if (error.fault == JsonFieldFault::kNone) {
        return true;
    }
    problem = error.path + (error.fault == JsonFieldFault::kWrongKind ? " field is not an object"
                                                                     : " field is not a finite number");
    return false;
}

bool ReadVector(const Json::Value& entry, const char* key, const std::string& field, double defaultValue,
                glm::vec3& out, std::string& problem) {
    static const char* const kKeys[3] = {"x", "y", "z"};
    const double defaults[3] = {defaultValue, defaultValue, defaultValue};
    float numbers[3];
    if (!ReadComponents(entry, key, field, kKeys, defaults, numbers, problem)) {
        return false;
    }
    // The rule a request's vectors are held to (posevalues.h).
    const glm::vec3 read(numbers[0], numbers[1], numbers[2]);
    if (const PoseValueFault fault = CheckVectorValue(read); fault != PoseValueFault::kNone) {
        problem = std::string(key) + " field is " + DescribePoseValueFault(fault);
        return false;
    }
    out = read;
    return true;
}

bool ReadRotation(const Json::Value& entry, const char* key, const std::string& field, glm::quat& out,
                  std::string& problem) {
    static const char* const kKeys[4] = {"w", "x", "y", "z"};
    static const double kDefaults[4] = {1.0, 0.0, 0.0, 0.0};
    float numbers[4];
    if (!ReadComponents(entry, key, field, kKeys, kDefaults, numbers, problem)) {
        return false;
    }
    // The rule a request's rotations are held to: not all zero; normalised.
    glm::quat unit(1.0f, 0.0f, 0.0f, 0.0f);
    if (const PoseValueFault fault = CheckRotationValue(glm::quat(numbers[0], numbers[1], numbers[2], numbers[3]), &unit);
        fault != PoseValueFault::kNone) {
        problem = std::string(key) + " field is " + DescribePoseValueFault(fault);
        return false;
    }
    out = unit;
    return true;
}

// A text member, empty when absent or of another kind.
std::string ReadText(const Json::Value& entry, const char* key) {
    const Json::Value& member = JsonMemberOrNull(entry, key);
    return member.isString() ? member.asString() : std::string();
}

// Left-handed to right-handed: the mirror image in z.
glm::vec3 MirrorPosition(const glm::vec3& position) {
    return {position.x, position.y, -position.z};
}

// (x, y, z, w) becomes (-z, w, -x, y): the mirrored rotation (-x, -y, z, w)
// times the half turn about y.
glm::quat MirrorRotation(const glm::quat& rotation) {
    return glm::quat(rotation.y, -rotation.z, rotation.w, -rotation.x);
}

// What every list of one manifest's load shares. Built on the loading
// thread's stack by LoadRoomFromJson; the references outlive it.
struct DeprecatedRoomRead {
    RoomLoader& loader;  // records the load's errors
    const ActiveLoad& load;
    Scene& scene;
    // The manifest's path, as messages name it.
    const char* in;
    bool leftHanded;
};

// How a pass over one of the manifest's lists ended.
enum class ListOutcome { kLoaded, kFailed, kCancelled };

// "handedness": "Left" or "Right" (absent: right). False (recorded) for any
// other value.
bool ReadHandedness(RoomLoader& loader, const Json::Value& manifest, bool& leftHanded) {
    leftHanded = false;
    if (const Json::Value* handedness = FindJsonMember(manifest, "handedness")) {
        const std::string text = handedness->isString() ? handedness->asString() : handedness->toStyledString();
        if (text == "Left") {
            leftHanded = true;
        } else if (text != "Right") {
            loader.LogLoadError("Handedness value of %s is unsupported", text.c_str());
            return false;
        }
    }
    if (!leftHanded) {
        LOG_VERBOSE("Handedness is right");
    }
    return true;
}

// One "lights" entry as the file gives it, in the file's handedness.
struct RoomLight {
    std::string name;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool hasColor = false;
    float color[3] = {1.0f, 1.0f, 1.0f};
    float range = 1.0f;
    float intensity = 1.0f;
    float spotAngle = 0.0f;
};

// Light i of the list; false once its failure is recorded.
bool ReadLight(const DeprecatedRoomRead& read, const Json::Value& light, Json::ArrayIndex i, RoomLight& out) {
    if (!light.isObject()) {
        read.loader.LogLoadError("Light %u is not an object in %s", i, read.in);
        return false;
    }
    out.name = ReadText(light, "name");
    const std::string field = "Light " + std::to_string(i) + ":" + out.name;
    std::string problem;
    if (FindJsonMember(light, "position") == nullptr) {
        read.loader.LogLoadError("Light %u does not have a position field in %s", i, read.in);
        return false;
    }
    if (!ReadVector(light, "position", field, 0.0, out.position, problem)) {
        read.loader.LogLoadError("Light %u %s in %s", i, problem.c_str(), read.in);
        return false;
    }
    if (FindJsonMember(light, "rotation") == nullptr) {
        read.loader.LogLoadError("Light %u does not have a rotation field in %s", i, read.in);
        return false;
    }
    if (!ReadRotation(light, "rotation", field, out.rotation, problem)) {
        read.loader.LogLoadError("Light %u %s in %s", i, problem.c_str(), read.in);
        return false;
    }
    static const char* const kColorKeys[3] = {"r", "g", "b"};
    static const double kColorDefaults[3] = {1.0, 1.0, 1.0};
    out.hasColor = FindJsonMember(light, "color") != nullptr;
    if ((out.hasColor && !ReadComponents(light, "color", field, kColorKeys, kColorDefaults, out.color, problem)) ||
        !ReadNumber(light, "range", field + ":range", 1.0, out.range, problem) ||
        !ReadNumber(light, "intensity", field + ":intensity", 1.0, out.intensity, problem) ||
        !ReadNumber(light, "spotAngle", field + ":spotAngle", 0.0, out.spotAngle, problem)) {
        read.loader.LogLoadError("Light %u %s in %s", i, problem.c_str(), read.in);
        return false;
    }
    return true;
}

// A light node for light in graph; false when none could be made.
bool AddLight(const DeprecatedRoomRead& read, const Json::Value& entry, RoomLight light,
              const std::shared_ptr<SceneGraph>& graph) {
    if (read.leftHanded) {
        light.position = MirrorPosition(light.position);
        light.rotation = MirrorRotation(light.rotation);
    }
    std::shared_ptr<LightNode> node = LightUtils::CreateLight(light.name, graph);
    if (!node) {
        return false;
    }
    node->SetWorldPosition(light.position);
    node->SetWorldRotation(light.rotation);
    const std::string type = ReadText(entry, "type");
    if (type == "Directional") {
        node->SetLightType(LightType::Directional);
    } else if (type == "Point") {
        node->SetLightType(LightType::Point);
    } else if (type == "Spot") {
        node->SetLightType(LightType::Spot);
    } else {
        LOG_ERROR("Unhandled light type (%s)", type.c_str());
    }
    if (light.hasColor) {
        node->SetColor({light.color[0], light.color[1], light.color[2]});
    }
    node->SetRange(light.range);
    node->SetIntensity(light.intensity);
    node->SetConeAngle(light.spotAngle * 0.5f);
    return true;
}

// The "lights" list (absent or no array: nothing) into graph; an entry that
// fails is recorded and skipped.
ListOutcome LoadLights(const DeprecatedRoomRead& read, const Json::Value& manifest,
                       const std::shared_ptr<SceneGraph>& graph) {
    const Json::Value& lights = JsonMemberOrNull(manifest, roomkeys::kLights);
    if (!lights.isArray()) {
        return ListOutcome::kLoaded;
    }
    LOG_VERBOSE("Parsing lights list in room manifest");
    ListOutcome outcome = ListOutcome::kLoaded;
    for (Json::ArrayIndex i = 0; i < lights.size(); ++i) {
        if (read.load.IsCancelled()) {
            read.loader.LogLoadError("Loading was cancelled");
            return ListOutcome::kCancelled;
        }
        RoomLight light;
        if (!ReadLight(read, lights[i], i, light) || !AddLight(read, lights[i], std::move(light), graph)) {
            outcome = ListOutcome::kFailed;
        }
    }
    return outcome;
}

// The "models" list: a path, or an object with "pathToModel" and optionally
// "selectable" and "modelType". An entry without a path is recorded and
// skipped without failing the room; a list that is no array fails it.
ListOutcome ReadModels(const DeprecatedRoomRead& read, const Json::Value& manifest, std::vector<RoomModel>& models) {
    const Json::Value* entries = FindJsonMember(manifest, roomkeys::kModels);
    if (entries == nullptr) {
        return ListOutcome::kLoaded;
    }
    if (!entries->isArray()) {
        read.loader.LogLoadError("Models entry was not an array in %s", read.in);
        return ListOutcome::kFailed;
    }
    LOG_VERBOSE("Parsing models list in %s", read.in);
    for (Json::ArrayIndex k = 0; k < entries->size(); ++k) {
        if (read.load.IsCancelled()) {
            read.loader.LogLoadError("Loading was cancelled");
            return ListOutcome::kCancelled;
        }
        const Json::Value& entry = (*entries)[k];
        const Json::Value& path = JsonMemberOrNull(entry, "pathToModel");
        if (entry.isString()) {
            models.push_back({entry.asString(), false, 0});
        } else if (path.isString()) {
            const Json::Value& selectable = JsonMemberOrNull(entry, "selectable");
            const Json::Value& modelType = JsonMemberOrNull(entry, "modelType");
            models.push_back({path.asString(), selectable.isBool() && selectable.asBool(),
                              SemanticFlagsOf(modelType.isString() ? modelType.asString() : "Default")});
        } else {
            read.loader.LogLoadError("Model at index %u did not have a path in %s", k, read.in);
        }
    }
    return ListOutcome::kLoaded;
}

// One "objects" entry as the file gives it, in the file's handedness.
struct RoomObject {
    std::string name;
    int modelIndex = 0;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{0.0f};
};

// How reading one object ended: an object whose "modelIndex" is unreadable
// is skipped (logged by the reader) without failing the room.
enum class ObjectRead { kRead, kFailed, kSkipped };

// Object k of the list; kFailed once its failure is recorded.
ObjectRead ReadObject(const DeprecatedRoomRead& read, const Json::Value& object, Json::ArrayIndex k,
                      RoomObject& out) {
    if (!object.isObject()) {
        read.loader.LogLoadError("Object %u is not an object in %s", k, read.in);
        return ObjectRead::kFailed;
    }
    const Json::Value& nameValue = JsonMemberOrNull(object, "name");
    if (!nameValue.isString()) {
        read.loader.LogLoadError("Object does not have a name field in %s", read.in);
        return ObjectRead::kFailed;
    }
    out.name = nameValue.asString();
    const std::string& name = out.name;
    if (!GetIntField(JsonMemberOrNull(object, "modelIndex"), name + ":modelIndex", &out.modelIndex)) {
        return ObjectRead::kSkipped;
    }
    static constexpr const char* kTransformParts[] = {"position", "rotation", "scale"};
    for (const char* part : kTransformParts) {
        if (FindJsonMember(object, part) == nullptr) {
            read.loader.LogLoadError("Object %s does not have a %s field in %s", name.c_str(), part, read.in);
            return ObjectRead::kFailed;
        }
    }
    std::string problem;
    if (!ReadVector(object, "position", name, 0.0, out.position, problem) ||
        !ReadRotation(object, "rotation", name, out.rotation, problem) ||
        !ReadVector(object, "scale", name, 0.0, out.scale, problem)) {
        read.loader.LogLoadError("Object %s %s in %s", name.c_str(), problem.c_str(), read.in);
        return ObjectRead::kFailed;
    }
    return ObjectRead::kRead;
}

// The object's model loaded as the last child of room, placed as the object
// says; false when it could not be (recorded where the reason is known).
bool AddObject(const DeprecatedRoomRead& read, NodeLoader& nodes, const std::string& folder,
               const std::vector<RoomModel>& models, const Uuid& roomMediaId,
               const std::shared_ptr<RoomNode>& room, RoomObject object) {
    if (read.leftHanded) {
        object.position = MirrorPosition(object.position);
        object.rotation = MirrorRotation(object.rotation);
    }
    if (object.modelIndex < 0 || static_cast<size_t>(object.modelIndex) >= models.size()) {
        read.loader.LogLoadError("No model for model index %d in %s", object.modelIndex, read.in);
        return false;
    }
    const RoomModel& model = models[static_cast<size_t>(object.modelIndex)];
    if (!nodes.LoadChildNode(&read.scene, folder + "/" + model.path, true, roomMediaId, room, model.flags, false)) {
        return false;
    }
    std::shared_ptr<NodeBase> child = room->GetLastChild().lock();
    if (!child) {
        return false;
    }
    child->SetName(object.name);
    child->SetLocalPosition(object.position);
    child->SetLocalRotation(object.rotation);
    child->SetLocalScale(object.scale);
    child->SetSelectable(model.selectable);
    return true;
}

// The "objects" list (absent: nothing) into room; an entry that fails is
// recorded and skipped.
ListOutcome LoadObjects(const DeprecatedRoomRead& read, const Json::Value& manifest, NodeLoader& nodes,
                        const std::string& manifestPath, const std::vector<RoomModel>& models,
                        const Uuid& roomMediaId, const std::shared_ptr<RoomNode>& room) {
    const Json::Value* objects = FindJsonMember(manifest, roomkeys::kObjects);
    if (objects == nullptr) {
        return ListOutcome::kLoaded;
    }
    if (!objects->isArray()) {
        read.loader.LogLoadError("Objects entry was not an array in %s", read.in);
        return ListOutcome::kFailed;
    }
    const std::string folder = GetDirectoryName(manifestPath);
    ListOutcome outcome = ListOutcome::kLoaded;
    // Every object read first, so that the models they name import in
    // parallel while the objects are built in order.
    std::vector<RoomObject> readObjects;
    std::vector<std::string> modelPaths;
    std::vector<bool> named(models.size(), false);
    for (Json::ArrayIndex k = 0; k < objects->size(); ++k) {
        if (read.load.IsCancelled()) {
            read.loader.LogLoadError("Loading was cancelled");
            return ListOutcome::kCancelled;
        }
        RoomObject object;
        const ObjectRead objectRead = ReadObject(read, (*objects)[k], k, object);
        if (objectRead == ObjectRead::kFailed) {
            outcome = ListOutcome::kFailed;
        } else if (objectRead == ObjectRead::kRead) {
            if (object.modelIndex >= 0 && static_cast<size_t>(object.modelIndex) < models.size() &&
                !named[static_cast<size_t>(object.modelIndex)]) {
                named[static_cast<size_t>(object.modelIndex)] = true;
                modelPaths.push_back(folder + "/" + models[static_cast<size_t>(object.modelIndex)].path);
            }
            readObjects.push_back(std::move(object));
        }
    }
    MeshNode::PrefetchModels(read.scene, modelPaths);
    for (RoomObject& object : readObjects) {
        if (read.load.IsCancelled()) {
            read.loader.LogLoadError("Loading was cancelled");
            return ListOutcome::kCancelled;
        }
        if (!AddObject(read, nodes, folder, models, roomMediaId, room, std::move(object))) {
            outcome = ListOutcome::kFailed;
        }
    }
    return outcome;
}

}  // namespace

bool RoomLoader::LoadRoomFromJson(const Json::Value& manifest, const std::string& roomPath,
                                  const std::string& manifestPath, const Uuid& roomMediaId, Scene& scene,
                                  const Uuid& nodeId, const ActiveLoad& load) {
    const char* in = manifestPath.c_str();
    LOG_WARNING("%s is a deprecated room file format - loading old format", in);
    if (!manifest.isObject()) {
        LogLoadError("Failed to load room %s, its manifest is not a JSON object", roomPath.c_str());
        return false;
    }
    // No name or path longer than a client may set.
    const std::string refusal = CheckManifestTexts(manifest, scene.GetInputLimits().GetMaxClientTextBytes());
    if (!refusal.empty()) {
        LogLoadError("%s", (FormatLogText("Failed to load room %s, ", roomPath.c_str()) + refusal).c_str());
        return false;
    }
    DeprecatedRoomRead read{*this, load, scene, in, false};
    if (!ReadHandedness(*this, manifest, read.leftHanded)) {
        return false;
    }
    std::shared_ptr<SceneGraph> graph = scene.GetRoomSceneGraph();
    if (!graph) {
        LogLoadError("Failed to load room %s, Scene has been shutdown", roomPath.c_str());
        return false;
    }

    const ListOutcome lights = LoadLights(read, manifest, graph);
    if (lights == ListOutcome::kCancelled) {
        return false;
    }
    std::vector<RoomModel> models;
    const ListOutcome modelList = ReadModels(read, manifest, models);
    if (modelList == ListOutcome::kCancelled) {
        return false;
    }

    auto room = std::make_shared<RoomNode>(&scene, RemoveFileExtension(GetFileName(roomPath)), nodeId);
    if (!graph->AddTopLevelNode(room)) {
        LogLoadError("Failed to load room %s, the room graph refused its node", roomPath.c_str());
        return false;
    }
    const ListOutcome objects = LoadObjects(read, manifest, m_nodes, manifestPath, models, roomMediaId, room);
    const bool result =
        lights == ListOutcome::kLoaded && modelList == ListOutcome::kLoaded && objects == ListOutcome::kLoaded;
    if (result) {
        scene.CleanResources(false, false);
    }
    return result;
}

}  // namespace qv
