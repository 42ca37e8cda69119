// ObservedGeometryCache: the calls the scene makes on it.
#include <dorvaleserver/sceneutils/observedgeometrycache.h>

#include <atomic>

#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {
namespace {

// Keeps two class-wide display switches in step with settings of a configuration state. A setter
// stores the value in an atomic and then writes it to the bound state, if there is one; in the
// other direction, listeners copy changed settings into the same atomics. The getters read just
// the atomics, so they work from any thread and without a bound state.
constexpr const char* kShowCacheBlocksKey = "ObservedGeometryShowCacheBlocks";
constexpr const char* kShowEmptyCacheBlocksKey = "ObservedGeometryShowEmptyCacheBlocks";

std::atomic<cfg::ConfigurationState*> g_configurationState{nullptr};
std::atomic<bool> g_showCacheBlocks{false};
std::atomic<bool> g_showEmptyCacheBlocks{false};

// Keeps flag equal to the boolean setting key of state; other values leave
// it as it is.
void FollowBoolSetting(cfg::ConfigurationState* state, const char* key, std::atomic<bool>& flag) {
    // The listener holds flag by reference and key as a bare pointer, so both must outlive it. The
    // callers here pass namespace-level atomics and string literals, which last as long as the
    // program.
    state->AddSettingListener(key, [state, key, &flag] {
        cfg::ConfigurationSetting setting;
        // A setting that is missing or of another type, a string for example, leaves the flag
        // unchanged.
        if (state->CopySetting(key, setting) && setting.value().value_case() == cfg::Variant::kBoolValue) {
            flag.store(setting.value().bool_value());
        }
    });
}

// Stores the switch and writes it into the bound state's setting.
void SetSwitch(const char* key, std::atomic<bool>& flag, bool value) {
    // Stored before the state is looked at, so the switch takes effect even when none is bound.
    flag.store(value);
    if (cfg::ConfigurationState* state = g_configurationState.load()) {
        state->SetBool(key, value);
    }
}

}  // namespace

void ObservedGeometryCache::SetConfigurationState(cfg::ConfigurationState* state) {
    g_configurationState.store(state);
    // Null unbinds the state and registers no listeners.
    if (state == nullptr) {
        return;
    }
    FollowBoolSetting(state, kShowEmptyCacheBlocksKey, g_showEmptyCacheBlocks);
    FollowBoolSetting(state, kShowCacheBlocksKey, g_showCacheBlocks);
}

void ObservedGeometryCache::ClearConfigurationState() {
    g_configurationState.store(nullptr);
}

void ObservedGeometryCache::SetShowCacheBlocks(bool show) {
    SetSwitch(kShowCacheBlocksKey, g_showCacheBlocks, show);
}

bool ObservedGeometryCache::GetShowCacheBlocks() {
    return g_showCacheBlocks.load();
}

void ObservedGeometryCache::SetShowEmptyCacheBlocks(bool show) {
    SetSwitch(kShowEmptyCacheBlocksKey, g_showEmptyCacheBlocks, show);
}

bool ObservedGeometryCache::GetShowEmptyCacheBlocks() {
    return g_showEmptyCacheBlocks.load();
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
