// The session section of the persistent coordinate frames ("PCFs").
#include <dorvaleloaders/sessionloadcontext.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <json/value.h>

#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/uuid.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/sessionkeys.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::session {
namespace {

namespace keys = sessionkeys;

}  // namespace

bool LoadPCFs(SessionLoadContext& context) {
    LOG_VERBOSE("Loading PCFs");
    Scene& scene = context.server->GetScene();
    std::shared_ptr<PCFManager> manager = SceneSensing::PCFManagerOf(&scene);
    const std::string objectName = std::string(keys::kPCFs) + "[]";
    PCFManager::NodeList read;
    std::unordered_set<Uuid> ids;
    const bool loaded = ForEachSectionElement(context, keys::kPCFs, [&](const Json::Value& pcf, int index) {
        if (!manager) {
            context.LogLoadError("Failed to load %s, the scene has no PCF manager", keys::kPCFs);
            return false;
        }
        std::string idText;
        if (!TryGetStringField(objectName, pcf, keys::kPCFID, idText, false, "")) {
            context.LogLoadError("%s[%d]:%s field is required", keys::kPCFs, index, keys::kPCFID);
            return false;
        }
        // A nil identifier would become a fresh one: the PCF would not be
        // the one the file names.
        Uuid pcfId;
        if (!Uuid::FromString(idText, pcfId) || !pcfId) {
            context.LogLoadError("Failed to parse %s[%d]:%s", keys::kPCFs, index, keys::kPCFID);
            return false;
        }
        glm::vec3 position(0.0f);
        glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
        if (!ReadSectionPose(context, keys::kPCFs, index, pcf, position, rotation)) {
            return false;
        }
        if (!ids.insert(pcfId).second) {
            context.LogLoadError("Failed to add PCF %s to PCF Manager", idText.c_str());
            return false;
        }
        auto node = std::make_shared<PCFNode>(&scene, Uuid(), pcfId);
        node->SetLocalTransform(position, rotation);
        read.push_back(std::move(node));
        return true;
    });
    // The frames read up to the first that failed, added at once. Only a
    // file with at least one readable frame replaces the scene's.
    if (manager && !read.empty()) {
        manager->ClearPCFNodes();
        manager->AddPCFNodes(read);
    }
    return loaded;
}

}  // namespace qv::session
