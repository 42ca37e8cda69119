// ObservedGeometrySettings: the observed-geometry cache's settings of one
// scene: its grid, capture, worker pool and the display of its blocks.
#pragma once

#include <memory>
#include <string>

#include <glm/vec3.hpp>

namespace qv {

namespace cfg {
class ConfigurationState;
}

// Mirrored from the server device's configuration state by listeners that
// run once at binding and after every change; zero (false, black) until
// then. Setters store the value and write it back to the bound state. Each
// scene owns one (SceneSensing::GetObservedGeometrySettings), read by its cache and
// the cache's blocks.
//
// Threads: any thread gets and sets; the flags and numbers are atomics, the
// colours sit under a mutex. Listeners left on a state after unbinding or
// after this object is gone do nothing.
class ObservedGeometrySettings {
public:
    ObservedGeometrySettings();
    ~ObservedGeometrySettings();
    ObservedGeometrySettings(const ObservedGeometrySettings&) = delete;
    ObservedGeometrySettings& operator=(const ObservedGeometrySettings&) = delete;

    // Binds state (not owned; null unbinds) and adds one listener per
    // setting. A state outlives its listeners.
    void SetConfigurationState(cfg::ConfigurationState* state);
    void ClearConfigurationState() { SetConfigurationState(nullptr); }
    cfg::ConfigurationState* GetConfigurationState() const;

    // "ObservedGeometryCacheBlockSize": adopted at the cache's next Clear.
    float GetBlockSize() const;
    void SetBlockSize(float size);
    // "ObservedGeometryShowCacheBlocks" and "ObservedGeometryShowEmptyCacheBlocks".
    bool GetShowCacheBlocks() const;
    void SetShowCacheBlocks(bool show);
    bool GetShowEmptyCacheBlocks() const;
    void SetShowEmptyCacheBlocks(bool show);
    // "ObservedGeometryShowCacheData": the data renderer is ticked and drawn.
    bool GetShowCacheData() const;
    void SetShowCacheData(bool show);
    // Colours (RGB): "ObservedGeometryCacheCleanBlockColor", "...DirtyBlockColor",
    // "...EmptyBlockColor" and "ObservedGeometryCacheDataColor".
    glm::vec3 GetCleanBlockColor() const;
    void SetCleanBlockColor(const glm::vec3& color);
    glm::vec3 GetDirtyBlockColor() const;
    void SetDirtyBlockColor(const glm::vec3& color);
    glm::vec3 GetEmptyBlockColor() const;
    void SetEmptyBlockColor(const glm::vec3& color);
    glm::vec3 GetDataColor() const;
    void SetDataColor(const glm::vec3& color);
    // "ObservedGeometryCacheCaptureMode", a text parsed into mode flags
    // (ObservedGeometryCache::ParseCaptureMode).
    int GetCaptureMode() const;
    void SetCaptureMode(int mode);
    std::string GetCaptureModeAsString() const;
    // "GeometryCacheBlockWorkerThreads": the pool's requested size when it
    // starts (0: half the hardware threads).
    int GetWorkerThreads() const;
    void SetWorkerThreads(int count);
    // Show cache blocks or show cache data.
    bool IsRenderEnabled() const;

private:
    struct Values;
    // Shared with the listeners, which hold it weakly.
    std::shared_ptr<Values> m_values;
};

}  // namespace qv
