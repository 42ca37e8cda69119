// ObservedGeometrySettings: the listeners and values of the cache's settings.
#include <dorvalesensing/observedgeometrysettings.h>

#include <atomic>
#include <mutex>

#include <dorvalesensing/nodes/geometrycachedata.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {

namespace {

// Holds the settings of the observed geometry cache and ties them to a configuration state under
// the keys below. SetConfigurationState stores the state and registers one listener per key, which
// writes incoming values into a shared Values block. The setters store into the same block and
// write the value back to the bound state. The getters read that block, so the cache can call them
// from its own threads without further locking.
constexpr const char* kBlockSizeKey = "ObservedGeometryCacheBlockSize";
constexpr const char* kShowEmptyCacheBlocksKey = "ObservedGeometryShowEmptyCacheBlocks";
constexpr const char* kShowCacheBlocksKey = "ObservedGeometryShowCacheBlocks";
constexpr const char* kShowCacheDataKey = "ObservedGeometryShowCacheData";
constexpr const char* kCleanBlockColorKey = "ObservedGeometryCacheCleanBlockColor";
constexpr const char* kDirtyBlockColorKey = "ObservedGeometryCacheDirtyBlockColor";
constexpr const char* kEmptyBlockColorKey = "ObservedGeometryCacheEmptyBlockColor";
constexpr const char* kDataColorKey = "ObservedGeometryCacheDataColor";
constexpr const char* kCaptureModeKey = "ObservedGeometryCacheCaptureMode";
constexpr const char* kWorkerThreadsKey = "GeometryCacheBlockWorkerThreads";

}  // namespace

// Kept apart from the settings object and held by a shared pointer, because the listeners are
// handed this struct and not the object itself.
struct ObservedGeometrySettings::Values {
    BoundState bound{nullptr};
    // Starts at 0, which the cache refuses as a block size, keeping the one it has.
    std::atomic<float> blockSize{0.0f};
    std::atomic<bool> showCacheBlocks{false};
    std::atomic<bool> showEmptyCacheBlocks{false};
    std::atomic<bool> showCacheData{false};
    std::atomic<int> captureMode{kCaptureModeCameraFacing};
    std::atomic<int> workerThreads{0};
    // The four colours, read by the render thread and set by listeners.
    Guarded<glm::vec3> clean;
    Guarded<glm::vec3> dirty;
    Guarded<glm::vec3> empty;
    Guarded<glm::vec3> data;
};

ObservedGeometrySettings::ObservedGeometrySettings() : m_values(std::make_shared<Values>()) {}

ObservedGeometrySettings::~ObservedGeometrySettings() = default;

void ObservedGeometrySettings::SetConfigurationState(cfg::ConfigurationState* state) {
    // Stored before the listeners are registered. A null state stops here, and the values keep
    // what they last held.
    m_values->bound.store(state);
    if (state == nullptr) {
        return;
    }
    auto listen = [this, state](const char* key, std::function<void(Values&, const cfg::Variant&)> apply) {
        ListenWhileBound<Values>(m_values, state, key, std::move(apply));
    };
    listen(kBlockSizeKey, [](Values& values, const cfg::Variant& value) {
        // Stored unchecked; the cache tests the size when it takes it up.
        values.blockSize.store(FloatOf(value));
    });
    auto listenBool = [&listen](const char* key, std::atomic<bool> Values::*flag) {
        // The pointer to member is captured by value because the listener outlives this call.
        // listen is captured by reference, as it is used just while this function runs.
        listen(key, [flag](Values& values, const cfg::Variant& value) {
            (values.*flag).store(BoolOf(value));
        });
    };
    listenBool(kShowEmptyCacheBlocksKey, &Values::showEmptyCacheBlocks);
    listenBool(kShowCacheBlocksKey, &Values::showCacheBlocks);
    listenBool(kShowCacheDataKey, &Values::showCacheData);
    auto listenColor = [&listen](const char* key, Guarded<glm::vec3> Values::*member) {
        // A colour is three floats, so it is changed inside the guard, where a reader cannot see
        // half of a new value.
        listen(key, [member](Values& values, const cfg::Variant& value) {
            (values.*member).Update([&](glm::vec3& color) { ProtoUtils::ConvertTo(value, &color); });
        });
    };
    listenColor(kCleanBlockColorKey, &Values::clean);
    listenColor(kDirtyBlockColorKey, &Values::dirty);
    listenColor(kEmptyBlockColorKey, &Values::empty);
    listenColor(kDataColorKey, &Values::data);
    listen(kCaptureModeKey, [](Values& values, const cfg::Variant& value) {
        // The mode arrives as text: FullMeshFullBlock gives both flags, and a value that is not a
        // string falls back to camera facing.
        values.captureMode.store(value.has_string_value()
                                     ? ObservedGeometryCache::ParseCaptureMode(value.string_value())
                                     : kCaptureModeCameraFacing);
    });
    listen(kWorkerThreadsKey, [](Values& values, const cfg::Variant& value) {
        // A negative count is kept as it is here; the cache raises it to 0 when it starts its
        // pool.
        values.workerThreads.store(Int32Of(value));
    });
}

cfg::ConfigurationState* ObservedGeometrySettings::GetConfigurationState() const {
    // Null until a state is bound, and again after SetConfigurationState is given null.
    return m_values->bound.load();
}

float ObservedGeometrySettings::GetBlockSize() const {
    // This is the size asked for. The grid goes on with its own until ObservedGeometryCache::Clear
    // or ConfigureBlockSize takes this one over.
    return m_values->blockSize.load();
}

void ObservedGeometrySettings::SetBlockSize(float size) {
    StoreAndWriteBack(m_values->bound, m_values->blockSize, kBlockSizeKey, size);
}

bool ObservedGeometrySettings::GetShowCacheBlocks() const {
    return m_values->showCacheBlocks.load();
}

void ObservedGeometrySettings::SetShowCacheBlocks(bool show) {
    StoreAndWriteBack(m_values->bound, m_values->showCacheBlocks, kShowCacheBlocksKey, show);
}

bool ObservedGeometrySettings::GetShowEmptyCacheBlocks() const {
    return m_values->showEmptyCacheBlocks.load();
}

void ObservedGeometrySettings::SetShowEmptyCacheBlocks(bool show) {
    StoreAndWriteBack(m_values->bound, m_values->showEmptyCacheBlocks, kShowEmptyCacheBlocksKey, show);
}

bool ObservedGeometrySettings::GetShowCacheData() const {
    // ObservedGeometryCache reads this in Update and Render, where it turns on the cache
    // renderer's tick and its drawing.
    return m_values->showCacheData.load();
}

void ObservedGeometrySettings::SetShowCacheData(bool show) {
    StoreAndWriteBack(m_values->bound, m_values->showCacheData, kShowCacheDataKey, show);
}

glm::vec3 ObservedGeometrySettings::GetCleanBlockColor() const {
    return m_values->clean.Load();
}

void ObservedGeometrySettings::SetCleanBlockColor(const glm::vec3& color) {
    StoreAndWriteBack(m_values->bound, m_values->clean, kCleanBlockColorKey, color);
}

glm::vec3 ObservedGeometrySettings::GetDirtyBlockColor() const {
    return m_values->dirty.Load();
}

void ObservedGeometrySettings::SetDirtyBlockColor(const glm::vec3& color) {
    StoreAndWriteBack(m_values->bound, m_values->dirty, kDirtyBlockColorKey, color);
}

glm::vec3 ObservedGeometrySettings::GetEmptyBlockColor() const {
    return m_values->empty.Load();
}

void ObservedGeometrySettings::SetEmptyBlockColor(const glm::vec3& color) {
    StoreAndWriteBack(m_values->bound, m_values->empty, kEmptyBlockColorKey, color);
}

glm::vec3 ObservedGeometrySettings::GetDataColor() const {
    return m_values->data.Load();
}

void ObservedGeometrySettings::SetDataColor(const glm::vec3& color) {
    StoreAndWriteBack(m_values->bound, m_values->data, kDataColorKey, color);
}

int ObservedGeometrySettings::GetCaptureMode() const {
    return m_values->captureMode.load();
}

void ObservedGeometrySettings::SetCaptureMode(int mode) {
    // The mode is an int here but text in the configuration, so it is converted on the way out. A
    // mode with neither full flag is written as CameraFacing, which the listener parses back as
    // camera facing.
    m_values->captureMode.store(mode);
    WriteBack(m_values->bound, [&](cfg::ConfigurationState& state) {
        state.SetString(kCaptureModeKey, ObservedGeometryCache::GetCaptureModeAsString(mode));
    });
}

std::string ObservedGeometrySettings::GetCaptureModeAsString() const {
    return ObservedGeometryCache::GetCaptureModeAsString(GetCaptureMode());
}

int ObservedGeometrySettings::GetWorkerThreads() const {
    return m_values->workerThreads.load();
}

void ObservedGeometrySettings::SetWorkerThreads(int count) {
    // The pool gets the new count at its next start; SubmitJob does not resize a running one.
    StoreAndWriteBack(m_values->bound, m_values->workerThreads, kWorkerThreadsKey, count);
}

bool ObservedGeometrySettings::IsRenderEnabled() const {
    // Asking for empty blocks alone does not turn rendering on; one of these two flags is needed.
    return GetShowCacheBlocks() || GetShowCacheData();
}

}  // namespace qv
