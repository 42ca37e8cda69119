// PCFManager: clearing, the per-frame step, the draw and the class-wide node
// values.
#include <dorvaleserver/sceneutils/pcfmanager.h>

#include <atomic>
#include <mutex>

#include <sparsedeviceevents.pb.h>
#include <dorvaleserver/scene/core/scene.h>
#include <logging/logger.h>

namespace qv {
namespace {

// Holds values shared by the whole class, apart from any instance: a configuration state pointer
// in an atomic, and a node scale, colour and texture path behind one mutex. The pointer is not
// owned; clearing it just stores null. An instance itself adds a scene pointer, through which
// ClearPCFNodes reports the clearing as an event.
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

namespace {

// Written by setting listeners and commands, read by PCF node construction
// on loader and main threads.
struct NodeValues {
    std::mutex mutex;
    glm::vec3 scale{0.0f};
    glm::vec3 color{0.0f};
    std::string texture;
};

NodeValues& Values() {
    // Built on first use, so the values can be reached even while other static objects are being
    // initialised.
    static NodeValues values;
    return values;
}

}  // namespace

PCFManager::PCFManager(Scene* scene) : m_scene(scene) {}

PCFManager::~PCFManager() = default;

void PCFManager::ClearPCFNodes() {
    // A null scene and a scene without a sender end the same way: an error is logged and no event
    // goes out.
    std::shared_ptr<sd::IEventSender> sender = m_scene != nullptr ? m_scene->GetEventSender() : nullptr;
    if (!sender) {
        LOG_ERROR("Parent scene event sender is null");
        return;
    }
    sender->Send(sd::PcfsClearedEvent());
}

void PCFManager::Update(int64_t, std::shared_ptr<Camera>) {}

bool PCFManager::RenderPCFNodes(const RenderContext&) {
    return true;
}

glm::vec3 PCFManager::GetPCFNodeScale() {
    // The returned copy is made before the lock is released, so a caller cannot see a half-written
    // vector.
    std::lock_guard lock(Values().mutex);
    return Values().scale;
}

void PCFManager::SetPCFNodeScale(const glm::vec3& scale) {
    std::lock_guard lock(Values().mutex);
    Values().scale = scale;
}

glm::vec3 PCFManager::GetPCFNodeColor() {
    std::lock_guard lock(Values().mutex);
    return Values().color;
}

void PCFManager::SetPCFNodeColor(const glm::vec3& color) {
    std::lock_guard lock(Values().mutex);
    Values().color = color;
}

std::string PCFManager::GetPCFTexture() {
    std::lock_guard lock(Values().mutex);
    // Returned by value for the same reason: a reference would be read after the lock is gone,
    // while SetPCFTexture may be replacing the string.
    return Values().texture;
}

void PCFManager::SetPCFTexture(const std::string& path) {
    std::lock_guard lock(Values().mutex);
    Values().texture = path;
}

}  // namespace qv
