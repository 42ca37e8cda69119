// ObservedGeometryCache: the calls the scene makes on it.
#include <dorvaleserver/sceneutils/observedgeometrycache.h>

namespace qv {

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
