// RoomLoader::LoadRoomFromJson: the deprecated room format of lights, model
// files and placed objects.
#include <dorvaleserver/sceneutils/loaders/roomloader.h>

#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>

#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/core/scenegraph.h>
#include <dorvaleserver/scene/nodes/lightnode.h>
#include <dorvaleserver/scene/nodes/roomnode.h>
#include <dorvaleserver/sceneutils/loaders/loadermanager.h>
#include <dorvaleserver/sceneutils/nodeutils/lightutils.h>

namespace qv {
namespace {

// The semantic plane flags a model entry's "modelType" stores with its mesh,
// as the planes queries name them.
constexpr int32_t kSemanticCeiling = 0x40;
constexpr int32_t kSemanticFloor = 0x80;
constexpr int32_t kSemanticWall = 0x100;

// The match is exact and case-sensitive: "floor" gives 0, as does the "Default" used for entries
// without a modelType.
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

// One usable entry of the manifest's "models" list, kept until the objects that refer to it are
// placed. The path is relative to the manifest's folder, and flags holds the result of
// SemanticFlagsOf.
struct RoomModel {
    std::string path;
    bool selectable = false;
    int32_t flags = 0;
};

// Takes the value under key and narrows it to float. The field argument is only a label with the
// full path of the value, such as "Light 0:lamp:range", and plays no part in finding it.
float ReadNumber(const Json::Value& object, const char* key, const std::string& field, double defaultValue) {
    return static_cast<float>(GetDoubleFieldOrDefault(object[key], field, defaultValue));
}

// All three components share one default, and each gets its own label by adding ":x", ":y" or ":z"
// to the field.
glm::vec3 ReadVector(const Json::Value& object, const std::string& field, double defaultValue) {
    return {ReadNumber(object, "x", field + ":x", defaultValue), ReadNumber(object, "y", field + ":y", defaultValue),
            ReadNumber(object, "z", field + ":z", defaultValue)};
}

// The glm constructor takes w first. The defaults of 1 for w and 0 for the rest form the identity
// rotation. The result is not normalised here.
glm::quat ReadRotation(const Json::Value& object, const std::string& field) {
    return glm::quat(ReadNumber(object, "w", field + ":w", 1.0), ReadNumber(object, "x", field + ":x", 0.0),
                     ReadNumber(object, "y", field + ":y", 0.0), ReadNumber(object, "z", field + ":z", 0.0));
}

// Left-handed to right-handed: the mirror image in z.
glm::vec3 MirrorPosition(const glm::vec3& position) {
    // For example, (1, 2, 3) becomes (1, 2, -3).
    return {position.x, position.y, -position.z};
}

// (x, y, z, w) becomes (-z, w, -x, y): the mirrored rotation (-x, -y, z, w)
// times the half turn about y.
glm::quat MirrorRotation(const glm::quat& rotation) {
    // The arguments are in glm's w, x, y, z order, unlike the x, y, z, w order used above. The
    // identity (0, 0, 0, 1) becomes (0, 1, 0, 0), which is the half turn alone.
    return glm::quat(rotation.y, -rotation.z, rotation.w, -rotation.x);
}

}  // namespace

// Works in a fixed order: handedness, because it decides how positions and rotations are
// converted; then lights; then the model list; then the room node; and last the objects, which
// need both the models and the room as parent. An unsupported handedness, a missing graph, a
// refused room node or a cancellation ends the load. Many errors in single entries only skip that
// entry and make the final result false, so a false return can leave a partly filled room in the
// graph.
bool RoomLoader::LoadRoomFromJson(const Json::Value& manifest, const std::string& roomPath,
                                  const std::string& manifestPath, const Uuid& roomMediaId, Scene& scene,
                                  const Uuid& nodeId, const ActiveLoad& load) {
    const char* in = manifestPath.c_str();
    LOG_WARNING("%s is a deprecated room file format - loading old format", in);

    bool leftHanded = false;
    // A manifest without this field is taken as right-handed, which needs no conversion.
    if (manifest.isMember("handedness")) {
        const Json::Value& handedness = manifest["handedness"];
        // asString would throw for an array or object, so a non-string value is turned into JSON
        // text instead. That text can match neither accepted word, and it then appears in the
        // error.
        const std::string text = handedness.isString() ? handedness.asString() : handedness.toStyledString();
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

    // Collects errors that do not stop the load: once false it stays false, while the loops go on
    // with the next entry.
    bool result = true;
    // The manifest is const, so looking up a missing key gives a null value and adds nothing.
    // Missing lights are therefore skipped without an error.
    const Json::Value& lights = manifest["lights"];
    if (lights.isArray()) {
        LOG_VERBOSE("Parsing lights list in room manifest");
        for (Json::ArrayIndex i = 0; i < lights.size(); ++i) {
            if (load.IsCancelled()) {
                LogLoadError("Loading was cancelled");
                return false;
            }
            const Json::Value& light = lights[i];
            const std::string name = light["name"].isString() ? light["name"].asString() : "";
            // The index keeps labels distinct for unnamed lights: the third one reads "Light 2:".
            const std::string field = "Light " + std::to_string(i) + ":" + name;
            // Position and rotation are both required and are checked before the light is created,
            // so an incomplete entry leaves no node behind.
            if (!light.isMember("position")) {
                LogLoadError("Light %u does not have a position field in %s", i, in);
                result = false;
                continue;
            }
            glm::vec3 position = ReadVector(light["position"], field + ":position", 0.0);
            if (!light.isMember("rotation")) {
                LogLoadError("Light %u does not have a rotation field in %s", i, in);
                result = false;
                continue;
            }
            glm::quat rotation = ReadRotation(light["rotation"], field + ":rotation");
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
            const std::string type = light["type"].isString() ? light["type"].asString() : "";
            if (type == "Directional") {
                node->SetLightType(LightType::Directional);
            } else if (type == "Point") {
                node->SetLightType(LightType::Point);
            } else if (type == "Spot") {
                node->SetLightType(LightType::Spot);
            } else {
                // An unknown type is only logged: the node keeps the type it was created with, the
                // remaining values are still applied, and the result is not changed.
                LOG_ERROR("Unhandled light type (%s)", type.c_str());
            }
            // A light without a color keeps the one it was created with; when the field is
            // present, 1 is the default for each channel.
            if (light.isMember("color")) {
                const Json::Value& color = light["color"];
                node->SetColor({ReadNumber(color, "r", field + ":color:r", 1.0),
                                ReadNumber(color, "g", field + ":color:g", 1.0),
                                ReadNumber(color, "b", field + ":color:b", 1.0)});
            }
            node->SetRange(ReadNumber(light, "range", field + ":range", 1.0));
            node->SetIntensity(ReadNumber(light, "intensity", field + ":intensity", 1.0));
            // The cone angle is half of the manifest's spotAngle, so 60 is stored as 30.
            node->SetConeAngle(ReadNumber(light, "spotAngle", field + ":spotAngle", 0.0) * 0.5f);
        }
    }

    std::vector<RoomModel> models;
    if (manifest.isMember("models")) {
        const Json::Value& entries = manifest["models"];
        if (entries.isArray()) {
            LOG_VERBOSE("Parsing models list in %s", in);
            for (Json::ArrayIndex k = 0; k < entries.size(); ++k) {
                if (load.IsCancelled()) {
                    LogLoadError("Loading was cancelled");
                    return false;
                }
                const Json::Value& entry = entries[k];
                // A plain string is the short form of an entry: just a path, not selectable and
                // with no semantic flags.
                if (entry.isString()) {
                    models.push_back({entry.asString(), false, 0});
                } else if (entry.isObject() && entry["pathToModel"].isString()) {
                    const std::string modelType =
                        entry["modelType"].isString() ? entry["modelType"].asString() : "Default";
                    // Only a JSON true makes the model selectable; the string "true" or the number
                    // 1 counts as false.
                    models.push_back({entry["pathToModel"].asString(),
                                      entry["selectable"].isBool() && entry["selectable"].asBool(),
                                      SemanticFlagsOf(modelType)});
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
    // The room joins the graph before its children are loaded. If it is refused, the objects would
    // have no parent in the scene, so the load ends here.
    if (!graph->AddTopLevelNode(room)) {
        LogLoadError("Failed to load room %s, the room graph refused its node", roomPath.c_str());
        return false;
    }

    bool cancelled = false;
    if (manifest.isMember("objects")) {
        // Here a list that is present but not an array is an error, while a manifest with no
        // "objects" at all gives an empty room.
        const Json::Value& objects = manifest["objects"];
        if (!objects.isArray()) {
            LogLoadError("Objects entry was not an array in %s", in);
            result = false;
        } else {
            NodeLoader& nodes = LoaderManager::GetInstance().GetNodeLoader();
            const std::string folder = GetDirectoryName(manifestPath);
            for (const Json::Value& object : objects) {
                // Cancelling here leaves the loop instead of returning, but the outcome is still
                // false. The room node and the children loaded so far are not removed here.
                if (load.IsCancelled()) {
                    LogLoadError("Loading was cancelled");
                    result = false;
                    cancelled = true;
                    break;
                }
                if (!object.isObject() || !object["name"].isString()) {
                    LogLoadError("Object does not have a name field in %s", in);
                    result = false;
                    continue;
                }
                const std::string name = object["name"].asString();
                int modelIndex = 0;
                if (!GetIntField(object["modelIndex"], name + ":modelIndex", &modelIndex)) {
                    continue;
                }
                static constexpr const char* kTransformParts[] = {"position", "rotation", "scale"};
                const char* missing = nullptr;
                // Stops at the first missing part, so an object lacking both rotation and scale is
                // reported for rotation only. All three are required, even where an object needs
                // no scaling.
                for (const char* part : kTransformParts) {
                    if (!object.isMember(part)) {
                        missing = part;
                        break;
                    }
                }
                if (missing != nullptr) {
                    LogLoadError("Object %s does not have a %s field in %s", name.c_str(), missing, in);
                    result = false;
                    continue;
                }
                glm::vec3 position = ReadVector(object["position"], name + ":position", 0.0);
                glm::quat rotation = ReadRotation(object["rotation"], name + ":rotation");
                // The scale is not converted for left-handed rooms, because a mirror in z changes
                // no sizes.
                const glm::vec3 scale = ReadVector(object["scale"], name + ":scale", 0.0);
                if (leftHanded) {
                    position = MirrorPosition(position);
                    rotation = MirrorRotation(rotation);
                }
                // With three models the valid indexes are 0 to 2, so both -1 and 3 end here. With
                // an empty model list, every index does.
                if (modelIndex < 0 || static_cast<size_t>(modelIndex) >= models.size()) {
                    LogLoadError("No model for model index %d in %s", modelIndex, in);
                    result = false;
                    continue;
                }
                const RoomModel& model = models[static_cast<size_t>(modelIndex)];
                // The model path is joined to the folder of the manifest, not to that of roomPath.
                if (!nodes.LoadChildNode(&scene, folder + "/" + model.path, true, roomMediaId, room, model.flags,
                                         false)) {
                    result = false;
                    continue;
                }
                // LoadChildNode reports only success, so the new node is fetched as the room's
                // last child. This relies on no other child being added to the room between the
                // two calls.
                std::shared_ptr<NodeBase> child = room->GetLastChild().lock();
                if (!child) {
                    result = false;
                    continue;
                }
                // The manifest's values are applied after loading and in local space, so they are
                // relative to the room node, whereas the lights above are placed in world space.
                child->SetName(name);
                child->SetLocalPosition(position);
                child->SetLocalRotation(rotation);
                child->SetLocalScale(scale);
                child->SetSelectable(model.selectable);
            }
        }
    }
    // Resources are cleaned only after a load without recorded errors; one skipped light that set
    // the result to false is enough to prevent it.
    if (result && !cancelled) {
        scene.CleanResources(false, false);
    }
    return result;
}

}  // namespace qv
