// DorvalePcfSerializer: the passes, the records and the clear event.
#include <dorvaleserver/serializers/dorvalepcfserializer.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/eventdispatcher.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/scenesensing.h>

#include "hvxevents.pb.h"
#include "sparsedeviceevents.pb.h"

namespace qv {

namespace {

// Publishes a scene's PCF nodes and remembers in m_publishedIds which have gone out. UpdatePcfs
// sends only nodes whose ids are not in that set, while RefreshAllPcfs sends them all and rebuilds
// it. A device event saying the PCFs were cleared empties the set, so the next update sends
// everything again. Nothing here locks the set, so the event handler and the passes must not run
// at the same time.
std::shared_ptr<PCFManager> ManagerOf(Scene* scene) {
    return SceneSensing::PCFManagerOf(scene);
}

}  // namespace

bool DorvalePcfSerializer::Init(PcfProducer* producer, EventDispatcher* dispatcher) {
    if (!PersistentCoordFrameSerializer::Init(producer, dispatcher)) {
        return false;
    }
    if (dispatcher == nullptr) {
        LOG_ERROR("Event dispatcher is null");
        return false;
    }
    // The handler captures this and the dispatcher as plain pointers, so both must outlive the
    // registration.
    dispatcher->RegisterHandler(hvx::DeviceEvent::default_instance().GetTypeName(),
                                [this, dispatcher](AMessage* message) { return OnDeviceEvent(message, dispatcher); });
    return true;
}

bool DorvalePcfSerializer::OnDeviceEvent(AMessage* message, EventDispatcher* dispatcher) {
    hvx::DeviceEvent event;
    AMessageContext* context = dispatcher != nullptr ? dispatcher->GetMessageContext() : nullptr;
    // The order matters: message and context are checked for null before the context is used to
    // decode.
    if (message == nullptr || context == nullptr || !context->DecodeMessage(message, &event)) {
        LOG_ERROR("Failed to decode device event message");
        return false;
    }
    // Only the type name is compared. Other device events also return true but change nothing.
    if (event.type_name() == sd::PcfsClearedEvent::default_instance().GetTypeName()) {
        m_publishedIds.clear();
    }
    return true;
}

bool DorvalePcfSerializer::UpdatePcfs() {
    std::shared_ptr<PCFManager> manager = ManagerOf(m_scene);
    // A scene without a manager has nothing to send, which counts as success.
    if (!manager) {
        return true;
    }
    std::vector<std::shared_ptr<PCFNode>> fresh;
    const PCFManager::NodeListPtr nodes = manager->GetPCFNodes();
    for (const std::shared_ptr<PCFNode>& node : *nodes) {
        // With A and B published and nodes A, B and C, only C is sent. A known node that has since
        // moved is not sent again by this pass.
        if (!m_publishedIds.contains(node->GetPCFId())) {
            fresh.push_back(node);
        }
    }
    if (fresh.empty()) {
        return true;
    }
    if (!BuildPcfList(fresh)) {
        return false;  // nothing went out, so nothing counts as published
    }
    for (const std::shared_ptr<PCFNode>& node : fresh) {
        m_publishedIds.insert(node->GetPCFId());
    }
    return true;
}

bool DorvalePcfSerializer::RefreshAllPcfs() {
    std::shared_ptr<PCFManager> manager = ManagerOf(m_scene);
    if (!manager) {
        return true;
    }
    const PCFManager::NodeListPtr nodes = manager->GetPCFNodes();
    if (!BuildPcfList(*nodes)) {
        return false;
    }
    // Rebuilt rather than added to, so ids the manager no longer lists drop out: A, B, C with
    // nodes A and C leaves A and C, and B would count as new if it came back.
    m_publishedIds.clear();
    for (const std::shared_ptr<PCFNode>& node : *nodes) {
        m_publishedIds.insert(node->GetPCFId());
    }
    return true;
}

bool DorvalePcfSerializer::BuildPcfList(const std::vector<std::shared_ptr<PCFNode>>& nodes) {
    // Returning false makes both passes leave m_publishedIds alone, so the same nodes are tried
    // again on the next pass.
    if (GetProducer() == nullptr) {
        return false;
    }
    // One state object is shared by all the records of this list.
    auto state = std::make_shared<PCFState>();
    for (int i = 0; i < 4; ++i) {
        state->values[i] = kStateValues[i];
    }
    std::vector<PCFRecord> records;
    records.reserve(nodes.size());
    for (const std::shared_ptr<PCFNode>& node : nodes) {
        PCFRecord record;
        record.uid.data[0] = node->GetPCFId().GetFirstWord();
        record.uid.data[1] = node->GetPCFId().GetSecondWord();
        const glm::quat rotation = node->GetWorldRotation();
        const glm::vec3 position = node->GetWorldPosition();
        // The record takes w last, whereas glm's four-number quaternion constructor by default
        // takes it first.
        record.pose.rotation = {rotation.x, rotation.y, rotation.z, rotation.w};
        record.pose.position = {position.x, position.y, position.z};
        record.state = state;
        records.push_back(record);
    }
    return SendPcfs(records);
}

}  // namespace qv
