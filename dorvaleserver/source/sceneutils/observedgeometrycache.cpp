// ObservedGeometryCache: the calls the scene makes on it.
#include <dorvaleserver/sceneutils/observedgeometrycache.h>

#include <atomic>

#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {
namespace {

constexpr const char* kShowCacheBlocksKey = "ObservedGeometryShowCacheBlocks";

std::atomic<cfg::ConfigurationState*> g_configurationState{nullptr};
std::atomic<bool> g_showCacheBlocks{false};

}  // namespace

void ObservedGeometryCache::SetConfigurationState(cfg::ConfigurationState* state) {
    g_configurationState.store(state);
    if (state == nullptr) {
        return;
    }
    state->AddSettingListener(kShowCacheBlocksKey, [state] {
        cfg::ConfigurationSetting setting;
        if (state->CopySetting(kShowCacheBlocksKey, setting) &&
            setting.value().value_case() == cfg::Variant::kBoolValue) {
            g_showCacheBlocks.store(setting.value().bool_value());
        }
    });
}

void ObservedGeometryCache::ClearConfigurationState() {
    g_configurationState.store(nullptr);
}

void ObservedGeometryCache::SetShowCacheBlocks(bool show) {
    g_showCacheBlocks.store(show);
    if (cfg::ConfigurationState* state = g_configurationState.load()) {
        state->SetBool(kShowCacheBlocksKey, show);
    }
}

bool ObservedGeometryCache::GetShowCacheBlocks() {
    return g_showCacheBlocks.load();
}

ObservedGeometryCache::ObservedGeometryCache(Scene* scene) : m_scene(scene) {}

ObservedGeometryCache::~ObservedGeometryCache() = default;

void ObservedGeometryCache::Clear() {}

void ObservedGeometryCache::Update(int64_t, std::shared_ptr<Camera>) {}

void ObservedGeometryCache::UpdateCacheForMovedObject(std::shared_ptr<MeshNode>) {}

void ObservedGeometryCache::UpdateCacheForRemovedObject(std::shared_ptr<MeshNode>) {}

bool ObservedGeometryCache::Render(const RenderContext&) {
    return true;
}

}  // namespace qv
