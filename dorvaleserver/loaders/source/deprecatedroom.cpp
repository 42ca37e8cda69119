// RoomLoader::LoadRoomFromJson: the deprecated room format of lights, model
// files and placed objects.
#include <dorvaleloaders/roomloader.h>

#include <string>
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
        LogLoadError("Failed to load room %s, %s", roomPath.c_str(), refusal.c_str());
        return false;
    }

    bool leftHanded = false;
    if (const Json::Value* handedness = FindJsonMember(manifest, "handedness")) {
        const std::string text = handedness->isString() ? handedness->asString() : handedness->toStyledString();
        if (text == "Left") {
            leftHanded = true;
        } else if (text != "Right") {
            LogLoadError("Handedness value of %s is unsupported", text.c_str());
            return false;
        }
    }
    if (!leftHanded) {
        LOG_VERBOSE("Handedness is right");
    }
    std::shared_ptr<SceneGraph> graph = scene.GetRoomSceneGraph();
    if (!graph) {
        LogLoadError("Failed to load room %s, Scene has been shutdown", roomPath.c_str());
        return false;
    }

    bool result = true;
    std::string problem;
    const Json::Value& lights = JsonMemberOrNull(manifest, roomkeys::kLights);
    if (lights.isArray()) {
        LOG_VERBOSE("Parsing lights list in room manifest");
        for (Json::ArrayIndex i = 0; i < lights.size(); ++i) {
            if (load.IsCancelled()) {
                LogLoadError("Loading was cancelled");
                return false;
            }
            const Json::Value& light = lights[i];
            if (!light.isObject()) {
                LogLoadError("Light %u is not an object in %s", i, in);
                result = false;
                continue;
            }
            const std::string name = ReadText(light, "name");
            const std::string field = "Light " + std::to_string(i) + ":" + name;
            if (FindJsonMember(light, "position") == nullptr) {
                LogLoadError("Light %u does not have a position field in %s", i, in);
                result = false;
                continue;
            }
            glm::vec3 position(0.0f);
            glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
            if (!ReadVector(light, "position", field, 0.0, position, problem)) {
                LogLoadError("Light %u %s in %s", i, problem.c_str(), in);
                result = false;
                continue;
            }
            if (FindJsonMember(light, "rotation") == nullptr) {
                LogLoadError("Light %u does not have a rotation field in %s", i, in);
                result = false;
                continue;
            }
            if (!ReadRotation(light, "rotation", field, rotation, problem)) {
                LogLoadError("Light %u %s in %s", i, problem.c_str(), in);
                result = false;
                continue;
            }
            static const char* const kColorKeys[3] = {"r", "g", "b"};
            static const double kColorDefaults[3] = {1.0, 1.0, 1.0};
            float color[3] = {1.0f, 1.0f, 1.0f};
            float range = 1.0f;
            float intensity = 1.0f;
            float spotAngle = 0.0f;
            const bool hasColor = FindJsonMember(light, "color") != nullptr;
            if ((hasColor && !ReadComponents(light, "color", field, kColorKeys, kColorDefaults, color, problem)) ||
                !ReadNumber(light, "range", field + ":range", 1.0, range, problem) ||
                !ReadNumber(light, "intensity", field + ":intensity", 1.0, intensity, problem) ||
                !ReadNumber(light, "spotAngle", field + ":spotAngle", 0.0, spotAngle, problem)) {
                LogLoadError("Light %u %s in %s", i, problem.c_str(), in);
                result = false;
                continue;
            }
            if (leftHanded) {
                position = MirrorPosition(position);
                rotation = MirrorRotation(rotation);
            }
            std::shared_ptr<LightNode> node = LightUtils::CreateLight(name, graph);
            if (!node) {
                result = false;
                continue;
            }
            node->SetWorldPosition(position);
            node->SetWorldRotation(rotation);
            const std::string type = ReadText(light, "type");
            if (type == "Directional") {
                node->SetLightType(LightType::Directional);
            } else if (type == "Point") {
                node->SetLightType(LightType::Point);
            } else if (type == "Spot") {
                node->SetLightType(LightType::Spot);
            } else {
                LOG_ERROR("Unhandled light type (%s)", type.c_str());
            }
            if (hasColor) {
                node->SetColor({color[0], color[1], color[2]});
            }
            node->SetRange(range);
            node->SetIntensity(intensity);
            node->SetConeAngle(spotAngle * 0.5f);
        }
    }

    std::vector<RoomModel> models;
    if (const Json::Value* entries = FindJsonMember(manifest, roomkeys::kModels)) {
        if (entries->isArray()) {
            LOG_VERBOSE("Parsing models list in %s", in);
            for (Json::ArrayIndex k = 0; k < entries->size(); ++k) {
                if (load.IsCancelled()) {
                    LogLoadError("Loading was cancelled");
                    return false;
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
                    LogLoadError("Model at index %u did not have a path in %s", k, in);
                }
            }
        } else {
            LogLoadError("Models entry was not an array in %s", in);
            result = false;
        }
    }

    auto room = std::make_shared<RoomNode>(&scene, RemoveFileExtension(GetFileName(roomPath)), nodeId);
    if (!graph->AddTopLevelNode(room)) {
        LogLoadError("Failed to load room %s, the room graph refused its node", roomPath.c_str());
        return false;
    }

    bool cancelled = false;
    if (const Json::Value* objects = FindJsonMember(manifest, roomkeys::kObjects)) {
        if (!objects->isArray()) {
            LogLoadError("Objects entry was not an array in %s", in);
            result = false;
        } else {
            NodeLoader& nodes = m_nodes;
            const std::string folder = GetDirectoryName(manifestPath);
            for (Json::ArrayIndex k = 0; k < objects->size(); ++k) {
                const Json::Value& object = (*objects)[k];
                if (load.IsCancelled()) {
                    LogLoadError("Loading was cancelled");
                    result = false;
                    cancelled = true;
                    break;
                }
                if (!object.isObject()) {
                    LogLoadError("Object %u is not an object in %s", k, in);
                    result = false;
                    continue;
                }
                const Json::Value& nameValue = JsonMemberOrNull(object, "name");
                if (!nameValue.isString()) {
                    LogLoadError("Object does not have a name field in %s", in);
                    result = false;
                    continue;
                }
                const std::string name = nameValue.asString();
                int modelIndex = 0;
                if (!GetIntField(JsonMemberOrNull(object, "modelIndex"), name + ":modelIndex", &modelIndex)) {
                    continue;
                }
                static constexpr const char* kTransformParts[] = {"position", "rotation", "scale"};
                const char* missing = nullptr;
                for (const char* part : kTransformParts) {
                    if (FindJsonMember(object, part) == nullptr) {
                        missing = part;
                        break;
                    }
                }
                if (missing != nullptr) {
                    LogLoadError("Object %s does not have a %s field in %s", name.c_str(), missing, in);
                    result = false;
                    continue;
                }
                glm::vec3 position(0.0f);
                glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
                glm::vec3 scale(0.0f);
                if (!ReadVector(object, "position", name, 0.0, position, problem) ||
                    !ReadRotation(object, "rotation", name, rotation, problem) ||
                    !ReadVector(object, "scale", name, 0.0, scale, problem)) {
                    LogLoadError("Object %s %s in %s", name.c_str(), problem.c_str(), in);
                    result = false;
                    continue;
                }
                if (leftHanded) {
                    position = MirrorPosition(position);
                    rotation = MirrorRotation(rotation);
                }
                if (modelIndex < 0 || static_cast<size_t>(modelIndex) >= models.size()) {
                    LogLoadError("No model for model index %d in %s", modelIndex, in);
                    result = false;
                    continue;
                }
                const RoomModel& model = models[static_cast<size_t>(modelIndex)];
                if (!nodes.LoadChildNode(&scene, folder + "/" + model.path, true, roomMediaId, room, model.flags,
                                         false)) {
                    result = false;
                    continue;
                }
                std::shared_ptr<NodeBase> child = room->GetLastChild().lock();
                if (!child) {
                    result = false;
                    continue;
                }
                child->SetName(name);
                child->SetLocalPosition(position);
                child->SetLocalRotation(rotation);
                child->SetLocalScale(scale);
                child->SetSelectable(model.selectable);
            }
        }
    }
    if (result && !cancelled) {
        scene.CleanResources(false, false);
    }
    return result;
}

}  // namespace qv
