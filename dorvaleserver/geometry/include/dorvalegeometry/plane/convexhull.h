// ConvexHull: the convex outline of one boundary fragment of a coplanar
// feature, with its holes, and the largest rectangles that fit inside.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/plane.h>

namespace qv {

// One convex polygon in the hull frame (the feature's frame: +Z is the plane
// normal).
struct HullData {
    // Clockwise seen from +Z, starting at the leftmost point (the upper one
    // of two within 1e-4 in x); the first vertex is not repeated.
    std::vector<glm::vec3> vertices;
    // Outward plane of the edge from vertex i to i + 1 (the last closes).
    std::vector<Plane> edgePlanes;
    AABB worldBounds;  // the vertices turned back into world space
    AABB hullBounds;   // the vertices in the hull frame

    // Inside or on the edge; a hull without planes holds every point.
    bool Contains(const glm::vec3& point) const;

    // Andrew's monotone chain over points (hull frame) taken in the order
    // given: sorted by x, equal x keeping that order; collinear points are
    // dropped. rotation turns the hull frame into world space.
    static HullData Build(const std::vector<glm::vec3>& points, const glm::quat& rotation);
};

// Immutable once built, except the two rectangles, which are computed once
// on first use (under a once flag: any number of threads may ask).
class ConvexHull {
public:
    // The largest rectangle search may not sample more points per angle than
    // this; a finer step on a large hull is widened to fit (logged).
    static constexpr int64_t kMaxGridSamples = 1 << 22;

    // From hull-frame loops: the outer loop (fewer than 3 points leaves the
    // outer hull empty) and the holes, each kept only when its hull measures
    // at least "CoPlanarMinHoleSize" on both axes. The sample steps are the
    // current values of settings (read here only).
    ConvexHull(const std::vector<glm::vec3>& outer, const std::vector<std::vector<glm::vec3>>& holes,
               const glm::quat& rotation, const Plane& plane, const CoPlanarSettings& settings);
    ConvexHull(const ConvexHull&) = delete;
    ConvexHull& operator=(const ConvexHull&) = delete;

    // The hull of a sorted boundary: the vertices of its loops placed by the
    // source node's world transform and turned into the frame. Null (logged)
    // when the boundary has fewer than 3 edges or its mesh entry is gone, so
    // a node removed meanwhile only skips the fragment for this pass.
    static std::shared_ptr<const ConvexHull> Create(const BoundaryData& boundary, const BoundaryEdgeSet& outerLoop,
                                                    const std::vector<BoundaryEdgeSet>& holes,
                                                    const glm::quat& rotation, const Plane& plane,
                                                    const CoPlanarSettings& settings);

    const std::vector<glm::vec3>& GetOrderedHullList() const { return m_outer.vertices; }
    const HullData& GetOuterHull() const { return m_outer; }
    size_t GetHoleCount() const { return m_holes.size(); }
    // An index at or past the hole count logs "Invalid hole index" and gives
    // an empty list.
    const std::vector<glm::vec3>& GetHoleOrderedHullList(size_t index) const;
    const glm::quat& GetRotation() const { return m_rotation; }
    const Plane& GetPlane() const { return m_plane; }
    float GetSampleStepSize() const { return m_sampleStep; }
    float GetSampleRotationStepSize() const { return m_rotationStep; }

    // The largest rectangle of grid samples inside the outer hull and outside
    // the holes over the sampled angles, as a box in its grid frame and the
    // rotation that turns that frame into the hull frame. Empty box and
    // identity when none was found.
    const AABB& GetInnerRect() const;
    const glm::quat& GetInnerRectRotation() const;
    // The same at the one angle that lines the rectangle up with gravity
    // (every sampled angle when the plane faces up or down).
    const AABB& GetGravityAlignedInnerRect() const;
    const glm::quat& GetGravityAlignedInnerRectRotation() const;

    // The state of one search, carried across the sampled angles.
    struct RectSearchResult {
        glm::quat gridRotation{1.0f, 0.0f, 0.0f, 0.0f};  // grid frame to hull frame
        AABB gridBounds;
        int32_t firstColumn = 0;
        int32_t lastColumn = 0;
        int32_t topRow = 0;
        int32_t height = 0;  // rows
        int32_t area = 0;    // samples
        int32_t rowCount = -1;
    };
    void SearchInnerRectAtAngle(RectSearchResult& best, float angleDegrees) const;

private:
    struct Rect {
        AABB box;
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    };
    void UpdateInnerRect() const;
    void UpdateGravityAlignedInnerRect() const;
    Rect ToRect(const RectSearchResult& result) const;

    const Plane m_plane;
    const glm::quat m_rotation;
    const float m_sampleStep;
    const float m_rotationStep;
    float m_gridStep = 0.0f;  // the sample step, widened when it is too fine for the hull
    HullData m_outer;
    std::vector<HullData> m_holes;

    mutable std::once_flag m_innerOnce;
    mutable Rect m_inner;
    mutable std::once_flag m_gravityOnce;
    mutable Rect m_gravity;
};

}  // namespace qv
