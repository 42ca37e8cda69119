// DorvalePlanesCommandHandler: the server's answers to the platform's planes
// calls: the one planes tracker, and planes queries (a query tracker and its
// volume gizmo) registered with the planes device until their planes are
// published.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <planessparsedevice/planescommandhandler.h>

namespace qv {

class GizmoPool;
class Scene;
class TrackerManager;

// Built by the server for the manifest's planes device, owned by that device
// and destroyed on its thread; every command runs on that thread. Query
// trackers live in the scene's TrackerManager (at most
// TrackerManager::kMaxPlanesQueryTrackers); the handler remembers which of
// them it made, and removes only those, and owns the pool of PlanesVolume
// gizmos that show and drive them. It takes no lock of its own.
//
// Result codes of the replies: 0 done; 4 refused, with the reason in the
// query reply's error message.
class DorvalePlanesCommandHandler : public sd::PlanesCommandHandler {
public:
    static constexpr int32_t kResultOk = 0;
    static constexpr int32_t kResultFailed = 4;
    // The device's one planes tracker.
    static constexpr int64_t kTrackerHandle = 7;

    // scene is not owned and outlives the handler (the server's scene); its
    // tracker manager is shared. Without a scene the handler keeps trackers
    // of its own.
    explicit DorvalePlanesCommandHandler(Scene* scene);
    // Removes the planes query trackers it made and releases the pool's
    // volumes (the device, being destroyed, is not touched).
    ~DorvalePlanesCommandHandler() override;

    // The application has gone: Reset.
    void OnShimUnregistered() override;
    // No tracker on the device, every planes query tracker this handler made
    // removed and every volume back in the pool (the device drops the
    // queries on its next pass).
    void Reset();

    // Sets the device's tracker handle; answers kTrackerHandle (the all-ones
    // handle and result 4 without a device).
    bool OnQVPlanesCreate(const sd::QVPlanesCreate& request) override;
    // A query tracker with its volume, registered with the device under the
    // tracker's handle. Refused (result 4, the all-ones handle, the reason in
    // the error message) without a device, before QVPlanesCreate, or while
    // the tracker limit is reached.
    bool OnQVPlanesQueryBegin(const sd::QVPlanesQueryBegin& request) override;
    // Reset; the request's tracker handle is not read. Always result 0.
    bool OnQVPlanesDestroy(const sd::QVPlanesDestroy& request) override;

    std::shared_ptr<GizmoPool> GetGizmoPool() const { return m_gizmoPool; }

private:
    // Removes the query trackers in m_queryHandles from the manager.
    void RemoveOwnQueryTrackers();

    const std::shared_ptr<TrackerManager> m_trackers;
    std::shared_ptr<GizmoPool> m_gizmoPool;
    // Handles of the query trackers this handler made; those the serializer
    // already removed are dropped at the next query.
    std::set<uint64_t> m_queryHandles;
};

}  // namespace qv
