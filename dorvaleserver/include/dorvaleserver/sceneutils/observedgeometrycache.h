// ObservedGeometryCache: the simulated sensors' store of the room geometry
// they have observed.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class Camera;
class MeshNode;
class Scene;
struct RenderContext;

// So far the calls the scene makes on it; capture, blocks and settings come
// with the sensor simulation. Each call here does nothing yet.
class ObservedGeometryCache {
public:
    // scene is not owned.
    explicit ObservedGeometryCache(Scene* scene);
    ~ObservedGeometryCache();
    ObservedGeometryCache(const ObservedGeometryCache&) = delete;
    ObservedGeometryCache& operator=(const ObservedGeometryCache&) = delete;

    // The server device's settings (not owned), bound by the server at its
    // initialisation and cleared at its shutdown; the show-cache-blocks and
    // show-empty-blocks switches follow their settings meanwhile. Any thread.
    // So far only those settings; the cache's others come with the sensor
    // simulation.
    static void SetConfigurationState(cfg::ConfigurationState* state);
    static void ClearConfigurationState();
    // Whether the cache draws its blocks, process-wide; the setter also
    // writes "ObservedGeometryShowCacheBlocks" while a state is bound.
    static void SetShowCacheBlocks(bool show);
    static bool GetShowCacheBlocks();
    // Whether the drawn blocks include the empty ones, process-wide; the
    // setter also writes "ObservedGeometryShowEmptyCacheBlocks" while a state
    // is bound.
    static void SetShowEmptyCacheBlocks(bool show);
    static bool GetShowEmptyCacheBlocks();

    // Drops every cached block; the scene calls it when it is cleared.
    void Clear();
    // The per-frame capture step for the device camera (main thread).
    void Update(int64_t frameTimeMs, std::shared_ptr<Camera> deviceCamera);
    // A room mesh node moved: its previous and current boxes need refreshing.
    void UpdateCacheForMovedObject(std::shared_ptr<MeshNode> node);
    // A room mesh node left the scene: its geometry leaves the blocks.
    void UpdateCacheForRemovedObject(std::shared_ptr<MeshNode> node);
    // Draws the cache's debug view; true while there is nothing to draw.
    // Main thread.
    bool Render(const RenderContext& context);

private:
    Scene* m_scene;  // not owned
};

}  // namespace qv
