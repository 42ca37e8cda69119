// RaycastTracker: one raycast query of the platform API, cast against the
// observed geometry and kept until its result is collected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <glm/vec3.hpp>

namespace qv {

namespace sd {
class QVRaycastQuery;
class QVRaycastGetResult_Reply;
}

class Camera;
class Scene;

// A query casts one ray, or a fan of columns x rows rays spread over its
// horizontal field of view, from its origin into the blocks of the scene's
// observed-geometry cache that hold data; only observed geometry is hit.
//
// Fan: with columns > 1 the angular step is fov / (columns - 1) and the
// columns span -fov/2 .. +fov/2; with columns <= 1 (and rows >= 2) the step
// is the whole fov and there are two columns, at -fov/2 and +fov/2. Rows are
// spaced by the same step around the central ray (rows 0 counts as 1).
// Angles are computed from the ray's index, so any count ends. At most
// kMaxRays rays are cast: a larger fan keeps its angular extent with fewer
// columns and rows (logged once per query).
//
// Threads: made by the tracker manager on the raycast device's thread and
// cast there; m_mutex guards the result members, so GetResult may run on any
// thread. The cache is read through its snapshots, so casts run while the
// capture workers fill it.
class RaycastTracker {
public:
    static constexpr uint64_t kMaxRays = 4096;

    // Takes the next handle of a process-wide counter starting at 1 and
    // copies the query; pending until the cast ran.
    explicit RaycastTracker(const sd::QVRaycastQuery& query);
    ~RaycastTracker();
    RaycastTracker(const RaycastTracker&) = delete;
    RaycastTracker& operator=(const RaycastTracker&) = delete;

    uint64_t GetHandle() const { return m_handle; }
    const sd::QVRaycastQuery& GetQuery() const { return *m_query; }
    bool IsPending() const;

    // How many rays query asks for: 1 for a single ray, columns x rows of
    // the fan otherwise (as the fan counts them, before the kMaxRays cap).
    static uint64_t CountRays(const sd::QVRaycastQuery& query);

    // Casts once; nothing once done. camera (may be null) gives the up
    // direction when the query's is (0, 0, 0).
    void UpdateTracker(Scene& scene, const std::shared_ptr<Camera>& camera);
    // While pending: result 4 and state -1 with zero hit point, normal and
    // confidence (every field is filled, so the result can be sent). Then
    // result 0 with state (2 hit, 0 none), hit point, normal and confidence.
    void GetResult(sd::QVRaycastGetResult_Reply& reply) const;

private:
    const uint64_t m_handle;
    const std::unique_ptr<const sd::QVRaycastQuery> m_query;
    mutable std::mutex m_mutex;  // guards the members below
    bool m_pending = true;
    int32_t m_resultState = 0;
    glm::vec3 m_hitPosition{0.0f};
    glm::vec3 m_hitNormal{0.0f};
    float m_confidence = 0.0f;
};

}  // namespace qv
