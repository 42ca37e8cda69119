// PCFManager: clearing and the per-frame step.
#include <dorvaleserver/sceneutils/pcfmanager.h>

#include <sparsedeviceevents.pb.h>
#include <dorvaleserver/scene/core/scene.h>
#include <logging/logger.h>

namespace qv {

PCFManager::PCFManager(Scene* scene) : m_scene(scene) {}

PCFManager::~PCFManager() = default;

void PCFManager::ClearPCFNodes() {
    std::shared_ptr<sd::IEventSender> sender = m_scene != nullptr ? m_scene->GetEventSender() : nullptr;
    if (!sender) {
        LOG_ERROR("Parent scene event sender is null");
        return;
    }
    sender->Send(sd::PcfsClearedEvent());
}

void PCFManager::Update(int64_t, std::shared_ptr<Camera>) {}

}  // namespace qv
