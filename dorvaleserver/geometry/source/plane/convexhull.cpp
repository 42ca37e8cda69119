// ConvexHull: the monotone-chain hulls of a boundary's loops and the
// inner-rectangle search over a sample grid.
#include <dorvalegeometry/plane/convexhull.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/resources/meshentry.h>
#include <logging/logger.h>
#include <utils/orientation.h>

namespace qv {

namespace {

// Builds convex outlines of a planar boundary and its holes, then looks for a large rectangle
// inside the outer one that avoids the holes. Create turns mesh positions into the hull's frame,
// and the constructor makes the hulls and picks a grid step. The search waits until a getter asks:
// each angle rasterizes the hulls on a turned grid, lists candidates per row and improves one
// shared best result. The angles share one step, so areas counted in samples compare directly
// between them.
constexpr glm::vec3 kZ{0.0f, 0.0f, 1.0f};
constexpr float kSameX = 0.0001f;
constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;

// Which side of A->B r lies on: positive on the left.
float Side(const glm::vec3& a, const glm::vec3& b, const glm::vec3& r) {
    return glm::dot(glm::cross(kZ, b - a), r - a);
}

// The grid-frame box of hull turned by q; empty for an empty hull.
AABB TurnedBounds(const HullData& hull, const glm::quat& q) {
    AABB bounds;
    for (const glm::vec3& v : hull.vertices) {
        bounds.AddPoint(q * v);
    }
    return bounds;
}

// One row's candidate rectangle.
struct RectCandidate {
    uint8_t kind = 0;  // 1 a peak run, 0 the row's full span
    int32_t height = 0;
    int32_t lastColumn = 0;
    int32_t firstColumn = 0;
    int32_t row = 0;
};

// The sample grid of one angle.
class SampleGrid {
public:
    SampleGrid(const AABB& bounds, float step, const glm::quat& toHull)
        : m_bounds(bounds), m_step(step), m_toHull(toHull) {
        // The half step rounds to the nearest count, so float error does not drop the last sample.
        // Extent 1.0 with step 0.25 gives 1.125 / 0.25 = 4.5, cut to 4, plus 1 for the sample at
        // 0: five columns.
        columns = static_cast<int32_t>((bounds.max.x - bounds.min.x + step * 0.5f) / step) + 1;
        rows = static_cast<int32_t>((bounds.max.y - bounds.min.y + step * 0.5f) / step) + 1;
        m_counts.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0);
    }

    int32_t& Count(int32_t row, int32_t column) { return m_counts[static_cast<size_t>(row) * columns + column]; }

    bool Inside(const HullData& hull, int32_t column, int32_t row) const {
        const glm::vec3 sample(m_bounds.min.x + column * m_step, m_bounds.min.y + row * m_step, m_bounds.min.z);
        return hull.Contains(m_toHull * sample);
    }

    // Bisection towards lo (left) or hi (right) from the middle of [lo, hi].
    int32_t FindInsideColumn(const HullData& hull, int32_t row, int32_t lo, int32_t hi, bool left) const {
        while (true) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (mid < columns && Inside(hull, mid, row)) {
                return mid;
            }
            if ((hi - lo) / 2 == 0) {
                return -1;
            }
            if (left) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
    }

    // Binary search for the left edge of the inside span. seed must be inside and the span without
    // gaps, as a row crosses a convex hull in one piece. outsideEnd stays on an outside column (or
    // -1) and insideEnd on an inside one. With seed 4 and first inside column 3 the probes are 0,
    // 2, 3.
    int32_t FindFirstInsideColumn(const HullData& hull, int32_t row, int32_t seed) const {
        int32_t outsideEnd = -1;
        int32_t insideEnd = seed;
        int32_t probe = 0;
        while (true) {
            if (Inside(hull, probe, row)) {
                if (probe == outsideEnd + 1) {
                    return probe;
                }
                insideEnd = probe;
                probe = outsideEnd + 1 + (probe - outsideEnd - 1) / 2;
            } else {
                if (probe == insideEnd - 1) {
                    return insideEnd;
                }
                outsideEnd = probe;
                probe = probe + (insideEnd - probe) / 2;
            }
        }
    }

    // Mirrors FindFirstInsideColumn, with columns as the outside mark past the right edge and the
    // same demands on seed.
    int32_t FindLastInsideColumn(const HullData& hull, int32_t row, int32_t seed) const {
        int32_t outsideEnd = columns;
        int32_t insideEnd = seed;
        int32_t probe = columns - 1;
        while (true) {
            if (Inside(hull, probe, row)) {
                if (probe == outsideEnd - 1) {
                    return probe;
                }
                insideEnd = probe;
                probe = outsideEnd - (outsideEnd - probe - 1) / 2 - 1;
            } else {
                if (probe == insideEnd + 1) {
                    return insideEnd;
                }
                outsideEnd = probe;
                probe = insideEnd + (probe - insideEnd) / 2;
            }
        }
    }

    // Counts consecutive inside samples ending at each row; a hole resets
    // them and the runs above it restart.
    void Rasterize(const HullData& hull, bool hole) {
        // Rows must rise, since each count builds on the row below. The outer hull has to go in
        // before the holes, because a hole only cuts runs that are already there.
        for (int32_t r = 0; r < rows; ++r) {
            int32_t seed = columns / 2;
            if (!Inside(hull, seed, r)) {
                seed = FindInsideColumn(hull, r, 0, columns / 2, true);
                if (seed < 0) {
                    seed = FindInsideColumn(hull, r, columns / 2 + 1, columns, false);
                }
                if (seed < 0) {
                    continue;
                }
            }
            const int32_t first = FindFirstInsideColumn(hull, r, seed);
            const int32_t last = FindLastInsideColumn(hull, r, seed);
            if (first == last) {
                continue;
            }
            for (int32_t c = first; c <= last; ++c) {
                if (!hole) {
                    Count(r, c) = r == 0 ? 1 : Count(r - 1, c) + 1;
                    continue;
                }
                Count(r, c) = 0;
                // Counts 1, 2, 3, 4, 5 up a column with a hole sample at row 2 become 1, 2, 0, 1,
                // 2. The walk stops at a zero because the runs beyond it already start from there.
                for (int32_t above = r + 1; above < rows && Count(above, c) > 0; ++above) {
                    Count(above, c) = Count(above - 1, c) + 1;
                }
            }
        }
    }

    // The candidates of rows firstRow on, in emission order.
    std::vector<RectCandidate> Candidates(int32_t firstRow) {
        std::vector<RectCandidate> out;
        for (int32_t m = std::max(0, firstRow); m < rows; ++m) {
            int32_t firstColumn = 0;
            int32_t minHeight = 0;
            int32_t runStart = 0;
            int32_t peak = 0;
            int32_t previous = 0;
            int32_t runEnd = 0;
            bool descending = false;
            bool sawGap = false;
            auto closeRun = [&] {
                out.push_back({1, peak, runEnd, runStart, m});
                runStart = 0;
                peak = 0;
                previous = 0;
                descending = false;
            };
            for (int32_t c = 0; c < columns; ++c) {
                const int32_t d = Count(m, c);
                if (d <= 0) {
                    if (firstColumn != 0) {
                        sawGap = true;
                    }
                    if (runStart != 0) {
                        closeRun();
                    }
                    continue;
                }
                if (firstColumn == 0) {
                    firstColumn = c;
                    minHeight = d;
                }
                if (runStart == 0) {
                    runStart = c;
                    peak = previous = d;
                    descending = false;
                }
                minHeight = (sawGap && firstColumn != 0) ? 0 : std::min(minHeight, d);
                if (!descending) {
                    if (d > previous) {
                        peak = previous = d;
                    } else if (d < previous) {
                        descending = true;
                        previous = d;
                    }
                } else if (d < previous) {
                    previous = d;
                } else if (d > previous) {
                    closeRun();
                    runStart = c;
                    peak = previous = d;
                }
                runEnd = c;
            }
            if (firstColumn != 0 && minHeight != 0) {
                out.push_back({0, minHeight, runEnd, firstColumn, m});
            }
            if (runStart != 0) {
                closeRun();
            }
        }
        return out;
    }

private:
    const AABB m_bounds;
    const float m_step;
    const glm::quat m_toHull;
    std::vector<int32_t> m_counts;

public:
    int32_t columns = 0;
    int32_t rows = 0;
};

// The widest extent any turned grid of hull can have.
float LargestExtent(const HullData& hull) {
    if (hull.vertices.empty()) {
        return 0.0f;
    }
    const glm::vec3 size = hull.hullBounds.max - hull.hullBounds.min;
    return std::sqrt(size.x * size.x + size.y * size.y);
}

}  // namespace

// HullData.

bool HullData::Contains(const glm::vec3& point) const {
    for (const Plane& plane : edgePlanes) {
        if (glm::dot(plane.normal, point) - plane.distance > 0.0f) {
            return false;
        }
    }
    return true;
}

// Sweeps the points by rising x, growing an upper and a lower chain, then joins them into one
// clockwise loop. The unit square gives (0, 1), (1, 1), (1, 0), (0, 0). Points on a straight edge
// are dropped.
HullData HullData::Build(const std::vector<glm::vec3>& points, const glm::quat& rotation) {
    std::vector<glm::vec3> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), [](const glm::vec3& a, const glm::vec3& b) { return a.x < b.x; });

    std::vector<glm::vec3> upper;
    std::vector<glm::vec3> lower;
    for (const glm::vec3& r : sorted) {
        if (!upper.empty() && r.x < upper.back().x + kSameX && r.y > upper.back().y) {
            upper.pop_back();
        }
        // The last point goes when r is on or left of the line leading to it, as it then no longer
        // bulges upwards. From (0, 0) and (1, 1) to (2, 3) Side is 1, so (1, 1) is popped.
        while (upper.size() >= 2 && Side(upper[upper.size() - 2], upper.back(), r) >= 0.0f) {
            upper.pop_back();
        }
        upper.push_back(r);

        if (!lower.empty() && r.x < lower.back().x + kSameX && lower.back().y > r.y) {
            lower.pop_back();
        }
        while (lower.size() >= 2 && Side(lower[lower.size() - 2], lower.back(), r) <= 0.0f) {
            lower.pop_back();
        }
        lower.push_back(r);
    }

    HullData hull;
    hull.vertices = upper;
    if (!lower.empty()) {
        if (upper.empty() || lower.back() != upper.back()) {
            hull.vertices.push_back(lower.back());
        }
        // Walks the lower chain right to left without its two ends: the right one is shared with
        // the upper chain, and the left one is added below only if it differs from the upper's.
        for (size_t i = lower.size() >= 2 ? lower.size() - 2 : 0; i >= 1 && i < lower.size(); --i) {
            hull.vertices.push_back(lower[i]);
        }
        if (lower.size() >= 2 && (upper.empty() || lower.front() != upper.front())) {
            hull.vertices.push_back(lower.front());
        }
    }

    const size_t n = hull.vertices.size();
    for (size_t k = 0; k < n; ++k) {
        const glm::vec3& v = hull.vertices[k];
        hull.hullBounds.AddPoint(v);
        hull.worldBounds.AddPoint(rotation * v);
        if (n >= 2) {
            const glm::vec3& next = hull.vertices[(k + 1) % n];
            hull.edgePlanes.emplace_back(glm::normalize(glm::cross(kZ, next - v)), v);
        }
    }
    return hull;
}

// ConvexHull.

ConvexHull::ConvexHull(const std::vector<glm::vec3>& outer, const std::vector<std::vector<glm::vec3>>& holes,
                       const glm::quat& rotation, const Plane& plane, const CoPlanarSettings& settings)
    : m_plane(plane),
      m_rotation(rotation),
      m_sampleStep(settings.GetSampleStepSize()),
      m_rotationStep(std::clamp(settings.GetSampleRotationStepSize(), 1.0f, 90.0f)) {
    // With fewer than three points m_outer stays empty, and the searches then return without a
    // rectangle.
    if (outer.size() >= 3) {
        m_outer = HullData::Build(outer, rotation);
    }
    const float minHole = settings.GetMinHoleSize();
    for (const std::vector<glm::vec3>& loop : holes) {
        HullData hole = HullData::Build(loop, rotation);
        if (hole.vertices.empty()) {
            continue;
        }
        const glm::vec3 size = hole.hullBounds.max - hole.hullBounds.min;
        if (size.x >= minHole && size.y >= minHole) {
            m_holes.push_back(std::move(hole));
        }
    }
    // A step too fine for the hull's size would make a grid without bound:
    // widen it so every turned grid stays within kMaxGridSamples.
    m_gridStep = m_sampleStep;
    const float extent = LargestExtent(m_outer);
    // A grid side has at most extent / step + 1.5 samples, so taking 2 off the root keeps the
    // product under the maximum. For a maximum of 1000000 the limit would be 998 and a side at
    // most 999 samples.
    const float limit = std::sqrt(static_cast<float>(kMaxGridSamples)) - 2.0f;
    if (!std::isfinite(extent)) {
        m_gridStep = 0.0f;  // nothing to search
    } else if (extent / m_gridStep > limit) {
        m_gridStep = extent / limit;
        LOG_WARNING("Inner rectangle search: sample step %f is too fine for a hull %f wide, using %f", m_sampleStep,
                    extent, m_gridStep);
    }
}

std::shared_ptr<const ConvexHull> ConvexHull::Create(const BoundaryData& boundary, const BoundaryEdgeSet& outerLoop,
                                                     const std::vector<BoundaryEdgeSet>& holes,
                                                     const glm::quat& rotation, const Plane& plane,
                                                     const CoPlanarSettings& settings) {
    if (boundary.edges.size() < 3) {
        LOG_ERROR("Failed to generate convex hull, edge set fewer than 3");
        return nullptr;
    }
    std::shared_ptr<MeshEntry> entry = boundary.meshEntry.lock();
    if (!entry) {
        // The node went while plane finding ran: this fragment waits for the
        // next pass instead of ending the process.
        LOG_WARNING("Failed to generate convex hull, invalid mesh entry");
        return nullptr;
    }
    glm::mat4 world(1.0f);
    if (std::shared_ptr<NodeBase> node = boundary.sourceNode.lock()) {
        world = node->GetWorldTransform();
    }
    const glm::quat inverse = glm::conjugate(rotation) / glm::dot(rotation, rotation);
    const std::vector<glm::vec3>& positions = entry->GetPositions();
    auto loopPoints = [&](const BoundaryEdgeSet& loop) {
        std::vector<glm::vec3> points;
        std::unordered_set<uint32_t> seen;
        for (const BoundaryEdge& edge : loop) {
            for (uint32_t index : {edge.first, edge.second}) {
                // Neighbouring edges share an index, so each index is taken once; one past the
                // positions is skipped. Their order does not matter because Build sorts.
                if (index < positions.size() && seen.insert(index).second) {
                    points.push_back(inverse * TransformPoint(world, positions[index]));
                }
            }
        }
        return points;
    };
    std::vector<glm::vec3> outer;
    if (outerLoop.size() > 2) {
        outer = loopPoints(outerLoop);
    }
    std::vector<std::vector<glm::vec3>> holePoints;
    for (const BoundaryEdgeSet& hole : holes) {
        holePoints.push_back(loopPoints(hole));
    }
    return std::make_shared<const ConvexHull>(outer, holePoints, rotation, plane, settings);
}

const std::vector<glm::vec3>& ConvexHull::GetHoleOrderedHullList(size_t index) const {
    static const std::vector<glm::vec3> kEmpty;
    if (index >= m_holes.size()) {
        LOG_ERROR("Invalid hole index");
        return kEmpty;
    }
    return m_holes[index].vertices;
}

const AABB& ConvexHull::GetInnerRect() const {
    // Both getters of this rectangle share m_innerOnce, so whichever comes first does the search
    // and concurrent callers wait for it. The gravity-aligned pair has its own flag.
    std::call_once(m_innerOnce, [this] { UpdateInnerRect(); });
    return m_inner.box;
}

const glm::quat& ConvexHull::GetInnerRectRotation() const {
    std::call_once(m_innerOnce, [this] { UpdateInnerRect(); });
    return m_inner.rotation;
}

const AABB& ConvexHull::GetGravityAlignedInnerRect() const {
    std::call_once(m_gravityOnce, [this] { UpdateGravityAlignedInnerRect(); });
    return m_gravity.box;
}

const glm::quat& ConvexHull::GetGravityAlignedInnerRectRotation() const {
    std::call_once(m_gravityOnce, [this] { UpdateGravityAlignedInnerRect(); });
    return m_gravity.rotation;
}

// Changes best only for a strictly larger area, so on a tie the earlier find stays. q turns the
// hull into the grid's frame and invQ turns samples back.
void ConvexHull::SearchInnerRectAtAngle(RectSearchResult& best, float angleDegrees) const {
    if (m_outer.vertices.empty() || !(m_gridStep > 0.0f)) {
        return;
    }
    const float half = angleDegrees * kDegreesToRadians * 0.5f;
    const glm::quat q(std::cos(half), 0.0f, 0.0f, std::sin(half));
    const glm::quat invQ = glm::conjugate(q) / glm::dot(q, q);
    const AABB bounds = TurnedBounds(m_outer, q);

    const float step = m_gridStep;
    SampleGrid grid(bounds, step, invQ);
    grid.Rasterize(m_outer, false);
    for (const HullData& hole : m_holes) {
        grid.Rasterize(hole, true);
    }

    // A rectangle topped at row m has at most (m + 1) x columns samples, so rows below this start
    // cannot win. With a best of 50 and 10 columns the scan starts at row 5, as row 4 reaches 50
    // at most.
    const std::vector<RectCandidate> candidates = grid.Candidates(best.area / grid.columns);
    auto record = [&](int32_t first, int32_t last, int32_t height, int32_t row) {
        best.area = (last - first + 1) * height;
        best.firstColumn = first;
        best.lastColumn = last;
        best.topRow = row;
        best.height = height;
        best.rowCount = grid.rows;
        best.gridRotation = invQ;
        best.gridBounds = bounds;
    };
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const RectCandidate& candidate = *it;
        const int32_t area = (candidate.lastColumn - candidate.firstColumn + 1) * candidate.height;
        if (candidate.kind == 0) {
            if (candidate.row * grid.columns < best.area) {
                break;
            }
            if (area > best.area) {
                record(candidate.firstColumn, candidate.lastColumn, candidate.height, candidate.row);
            }
            continue;
        }
        if (area <= best.area || candidate.firstColumn > candidate.lastColumn) {
            continue;
        }
        int32_t right = candidate.lastColumn;
        int32_t previousJ = 0;
        // Heights in a run rise and then fall, so the lowest column between j and k is one of the
        // two ends, and min(hj, hk) is the height that fits. For heights 2, 3, 1 in columns 1 to 3
        // and no best yet, left edge 1 records 3 samples with k at 3, then 4 with k at 2; left
        // edge 2 offers at most 1 x 3 and is skipped.
        for (int32_t j = candidate.firstColumn; j <= right; ++j) {
            const int32_t hj = grid.Count(candidate.row, j);
            if (hj == 0) {
                continue;
            }
            // Past the peak a later left edge only gives up width: the peak column allows the same
            // heights with more columns.
            if (previousJ != 0 && hj < previousJ) {
                break;
            }
            previousJ = hj;
            if (!((right - j + 1) * hj > best.area)) {
                continue;
            }
            int32_t previousK = 0;
            int32_t k = right;
            for (; k >= j; --k) {
                const int32_t hk = grid.Count(candidate.row, k);
                if (hk == 0) {
                    continue;
                }
                if (previousK != 0 && hk < previousK) {
                    break;
                }
                previousK = hk;
                const int32_t h = std::min(hj, hk);
                if ((k - j + 1) * h > best.area) {
                    record(j, k, h, candidate.row);
                }
                if (h == hj) {
                    break;
                }
            }
            // Columns right of k are lower than hj, and later left edges are no lower until the
            // peak, so trying them again would only lose width.
            right = k;
            if (hj == candidate.height) {
                break;
            }
        }
    }
}

ConvexHull::Rect ConvexHull::ToRect(const RectSearchResult& result) const {
    Rect rect;
    if (result.rowCount == -1) {
        return rect;
    }
    const float step = m_gridStep;
    const glm::vec3& min = result.gridBounds.min;
    // The sides run through sample points: top row 4 and height 3 start at row 2 and span two
    // steps. The box is in the grid's frame and needs rotation to be placed in the hull's.
    rect.box.SetFromCorners(
        glm::vec3(min.x + result.firstColumn * step, min.y + (result.topRow - result.height + 1) * step, min.z),
        glm::vec3(min.x + result.lastColumn * step, min.y + result.topRow * step, min.z));
    rect.rotation = result.gridRotation;
    return rect;
}

void ConvexHull::UpdateInnerRect() const {
    RectSearchResult best;
    // A quarter turn only swaps a rectangle's sides, so angles from 90 on would repeat the work.
    // The step is at least 1 degree, which limits this to 90 passes.
    for (float angle = 0.0f; angle < 90.0f; angle += m_rotationStep) {
        SearchInnerRectAtAngle(best, angle);
    }
    m_inner = ToRect(best);
}

void ConvexHull::UpdateGravityAlignedInnerRect() const {
    const glm::quat g = RemoveRoll(m_rotation);
    RectSearchResult best;
    // When the normal is along world y the plane is level and has no upward direction within it,
    // so the angles are searched as in UpdateInnerRect.
    if (std::abs(glm::dot(g * kZ, glm::vec3(0.0f, 1.0f, 0.0f))) > 0.99999f) {
        for (float angle = 0.0f; angle < 90.0f; angle += m_rotationStep) {
            SearchInnerRectAtAngle(best, angle);
        }
    } else {
        const glm::vec3 a = glm::normalize(m_rotation * glm::vec3(0.0f, 1.0f, 0.0f));
        const glm::vec3 b = glm::normalize(m_rotation * glm::vec3(1.0f, 0.0f, 0.0f));
        const glm::vec3 c = glm::normalize(g * glm::vec3(0.0f, 1.0f, 0.0f));
        // The clamp keeps rounding from pushing the dot product past 1, where acos gives NaN. acos
        // has no sign, so b supplies it: with c along b the angle is +90 degrees, and the search's
        // turn takes hull x onto grid y.
        float angle = std::acos(std::clamp(glm::dot(c, a), -1.0f, 1.0f));
        if (glm::dot(c, b) <= 0.0f) {
            angle = -angle;
        }
        SearchInnerRectAtAngle(best, angle * kRadiansToDegrees);
    }
    m_gravity = ToRect(best);
}

}  // namespace qv
