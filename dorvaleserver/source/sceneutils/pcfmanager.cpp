// PCFManager: clearing and the per-frame step.
#include <dorvaleserver/sceneutils/pcfmanager.h>

#include <atomic>

#include <sparsedeviceevents.pb.h>
#include <dorvaleserver/scene/core/scene.h>
#include <logging/logger.h>

namespace qv {
namespace {

std::atomic<cfg::ConfigurationState*> g_configurationState{nullptr};

}  // namespace

void PCFManager::SetConfigurationState(cfg::ConfigurationState* state) {
    g_configurationState.store(state);
}

void PCFManager::ClearConfigurationState() {
    g_configurationState.store(nullptr);
}

cfg::ConfigurationState* PCFManager::GetConfigurationState() {
    return g_configurationState.load();
}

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
