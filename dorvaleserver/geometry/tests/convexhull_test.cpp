// Convex hulls of boundary loops and the inner-rectangle search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include <glm/gtc/constants.hpp>
#include <glm/vec2.hpp>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalegeometry/plane/coplanarsettings.h>

namespace qv {
namespace {

const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// Exact 2D cross product of integer points: positive when r is left of a->b.
int64_t Cross(const glm::ivec2& a, const glm::ivec2& b, const glm::ivec2& r) {
    return static_cast<int64_t>(b.x - a.x) * (r.y - a.y) - static_cast<int64_t>(b.y - a.y) * (r.x - a.x);
}

// Whether p lies in the closed triangle a, b, c (any winding, degenerate
// included).
bool InTriangle(const glm::ivec2& p, const glm::ivec2& a, const glm::ivec2& b, const glm::ivec2& c) {
    const int64_t d1 = Cross(a, b, p);
    const int64_t d2 = Cross(b, c, p);
    const int64_t d3 = Cross(c, a, p);
    const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    if (negative && positive) {
        return false;
    }
    if (Cross(a, b, c) != 0) {
        return true;
    }
    // Degenerate: on one of the three segments.
    auto onSegment = [&p](const glm::ivec2& s, const glm::ivec2& t) {
        return Cross(s, t, p) == 0 && std::min(s.x, t.x) <= p.x && p.x <= std::max(s.x, t.x) &&
               std::min(s.y, t.y) <= p.y && p.y <= std::max(s.y, t.y);
    };
    return onSegment(a, b) || onSegment(b, c) || onSegment(a, c);
}

// The hull's corners by brute force: a point is a corner unless it lies in
// a triangle of three other points.
std::set<std::pair<int, int>> BruteForceCorners(const std::vector<glm::ivec2>& points) {
    std::set<std::pair<int, int>> corners;
    const size_t n = points.size();
    for (size_t p = 0; p < n; ++p) {
        bool covered = false;
        for (size_t i = 0; i < n && !covered; ++i) {
            for (size_t j = i + 1; j < n && !covered; ++j) {
                for (size_t k = j + 1; k < n && !covered; ++k) {
                    if (p != i && p != j && p != k) {
                        covered = InTriangle(points[p], points[i], points[j], points[k]);
                    }
                }
            }
        }
        if (!covered) {
            corners.insert({points[p].x, points[p].y});
        }
    }
    return corners;
}

TEST(ConvexHullTest, RandomPointSetsMatchABruteForceHull) {
    std::mt19937 random(7);
    int mismatches = 0;
    for (int set = 0; set < 150; ++set) {
        const int count = 3 + static_cast<int>(random() % 28);
        // Distinct x values at least 1e-3 apart, so the equal-x rule of the
        // chain never applies; y from a small range, so collinear runs occur.
        std::vector<int> xs(400);
        std::iota(xs.begin(), xs.end(), 0);
        std::shuffle(xs.begin(), xs.end(), random);
        std::vector<glm::ivec2> points;
        std::vector<glm::vec3> hullFrame;
        for (int i = 0; i < count; ++i) {
            points.emplace_back(xs[i], static_cast<int>(random() % 40));
            hullFrame.emplace_back(points.back().x * 1e-3f, points.back().y * 1e-3f, 0.5f);
        }
        const HullData hull = HullData::Build(hullFrame, kIdentity);
        std::set<std::pair<int, int>> built;
        for (const glm::vec3& v : hull.vertices) {
            built.insert({static_cast<int>(std::lround(v.x * 1e3f)), static_cast<int>(std::lround(v.y * 1e3f))});
        }
        const std::set<std::pair<int, int>> expected = BruteForceCorners(points);
        bool ok = built == expected && built.size() == hull.vertices.size() &&
                  hull.edgePlanes.size() == hull.vertices.size();
        // Clockwise from the leftmost point: every turn is to the right, and
        // every input point is inside or on every edge plane.
        const size_t n = hull.vertices.size();
        for (size_t k = 0; ok && n >= 3 && k < n; ++k) {
            const glm::vec3& a = hull.vertices[k];
            const glm::vec3& b = hull.vertices[(k + 1) % n];
            const glm::vec3& c = hull.vertices[(k + 2) % n];
            ok = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0.0f;
        }
        for (const glm::vec3& p : hullFrame) {
            for (const Plane& plane : hull.edgePlanes) {
                ok = ok && plane.SignedDistance(p) <= 1e-6f;
            }
        }
        ok = ok && std::all_of(hull.vertices.begin(), hull.vertices.end(),
                               [&](const glm::vec3& v) { return v.x >= hull.vertices[0].x; });
        mismatches += ok ? 0 : 1;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(ConvexHullTest, ASquareStartsUpperLeftAndRunsClockwise) {
    const glm::vec3 ll(0, 0, 2), lr(1, 0, 2), ur(1, 1, 2), ul(0, 1, 2);
    const std::vector<std::vector<glm::vec3>> orders = {
        {ll, lr, ur, ul}, {ul, ur, lr, ll}, {ur, ll, ul, lr}, {lr, ul, ll, ur},
        // Points on the sides are no corners.
        {ll, {0.5f, 0, 2}, lr, {1, 0.5f, 2}, ur, ul, {0, 0.5f, 2}},
    };
    for (const std::vector<glm::vec3>& points : orders) {
        const HullData hull = HullData::Build(points, kIdentity);
        ASSERT_EQ(hull.vertices.size(), 4u);
        EXPECT_EQ(hull.vertices, (std::vector<glm::vec3>{ul, ur, lr, ll}));
        ASSERT_EQ(hull.edgePlanes.size(), 4u);
        const glm::vec3 outward[] = {{0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {-1, 0, 0}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(glm::distance(hull.edgePlanes[i].normal, outward[i]), 0.0f, 1e-6f) << i;
        }
        EXPECT_TRUE(hull.Contains({0.5f, 0.5f, 2}));
        EXPECT_TRUE(hull.Contains({1, 0.5f, 2})) << "an edge counts as inside";
        EXPECT_FALSE(hull.Contains({1.01f, 0.5f, 2}));
    }
}

TEST(ConvexHullTest, CollinearPointsAndNearlyEqualX) {
    const HullData line = HullData::Build({{0, 0, 0}, {2, 1, 0}, {1, 0.5f, 0}, {3, 1.5f, 0}}, kIdentity);
    ASSERT_EQ(line.vertices.size(), 2u);
    EXPECT_EQ(line.vertices[0], glm::vec3(0, 0, 0));
    EXPECT_EQ(line.vertices[1], glm::vec3(3, 1.5f, 0));
    ASSERT_EQ(line.edgePlanes.size(), 2u);
    EXPECT_NEAR(glm::dot(line.edgePlanes[0].normal, line.edgePlanes[1].normal), -1.0f, 1e-6f);

    // Two leftmost points within 1e-4 in x: the upper chain keeps the higher,
    // and the hull closes with the lower.
    const glm::vec3 low(0, 0, 0), high(0.00005f, 1, 0), right(1, 0.5f, 0);
    const HullData tie = HullData::Build({low, high, right}, kIdentity);
    EXPECT_EQ(tie.vertices, (std::vector<glm::vec3>{high, right, low}));
}

TEST(ConvexHullTest, SmallHolesAreDroppedAndBadHoleIndicesRefused) {
    CoPlanarSettings settings;
    settings.SetMinHoleSize(0.1f);
    const std::vector<glm::vec3> outer = {{0, 0, 0}, {4, 0, 0}, {4, 3, 0}, {0, 3, 0}};
    auto box = [](float x0, float y0, float x1, float y1) {
        return std::vector<glm::vec3>{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    };
    const ConvexHull hull(outer, {box(1, 1, 1.05f, 2), box(2, 1, 3, 2), box(0.5f, 0.5f, 1.5f, 0.55f)}, kIdentity,
                          Plane(), settings);
    ASSERT_EQ(hull.GetHoleCount(), 1u) << "holes thinner than 0.1 on either axis go";
    EXPECT_EQ(hull.GetHoleOrderedHullList(0).size(), 4u);
    EXPECT_TRUE(hull.GetHoleOrderedHullList(1).empty());
    EXPECT_TRUE(hull.GetHoleOrderedHullList(100).empty());
    EXPECT_EQ(hull.GetOrderedHullList().size(), 4u);

    const ConvexHull empty({{0, 0, 0}, {1, 0, 0}}, {}, kIdentity, Plane(), settings);
    EXPECT_TRUE(empty.GetOrderedHullList().empty()) << "fewer than 3 points: no outer hull";
    EXPECT_GT(empty.GetInnerRect().min.x, empty.GetInnerRect().max.x) << "and no rectangle";
}

// The box and rotation of a search turned into the hull frame: centre,
// width, height and the angle of the box's x axis.
struct FoundRect {
    glm::vec3 centre;
    float width;
    float height;
    float angleDegrees;
};

FoundRect Found(const AABB& box, const glm::quat& rotation) {
    const glm::vec3 axis = rotation * glm::vec3(1, 0, 0);
    return {rotation * ((box.min + box.max) * 0.5f), box.max.x - box.min.x, box.max.y - box.min.y,
            glm::degrees(std::atan2(axis.y, axis.x))};
}

std::vector<glm::vec3> Rectangle(float width, float height, float angleDegrees, const glm::vec3& centre) {
    const float a = glm::radians(angleDegrees);
    const glm::vec3 u(std::cos(a), std::sin(a), 0), v(-std::sin(a), std::cos(a), 0);
    std::vector<glm::vec3> corners;
    for (const glm::vec2 s : {glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(1, 1), glm::vec2(-1, 1)}) {
        corners.push_back(centre + s.x * width / 2 * u + s.y * height / 2 * v);
    }
    return corners;
}

TEST(ConvexHullTest, InnerRectanglesFillTheHull) {
    CoPlanarSettings settings;
    const float step = settings.GetSampleStepSize();
    const glm::vec3 centre(1.0f, 2.0f, 0.75f);
    struct Case {
        const char* name;
        float width;
        float height;
        float angle;
        float sizeTolerance;
    };
    // Each side may lose up to two grid steps (a run never starts on the
    // first column, and samples fall inside the edges).
    for (const Case& c : {Case{"2 x 1", 2.0f, 1.0f, 0.0f, 2 * step}, Case{"square at 45", 1.5f, 1.5f, 45.0f, 2 * step},
                          Case{"2 x 1 at 30", 2.0f, 1.0f, 30.0f, 2 * step}}) {
        const ConvexHull hull(Rectangle(c.width, c.height, c.angle, centre), {}, kIdentity, Plane(), settings);
        const FoundRect found = Found(hull.GetInnerRect(), hull.GetInnerRectRotation());
        const float longer = std::max(found.width, found.height);
        const float shorter = std::min(found.width, found.height);
        EXPECT_NEAR(longer, std::max(c.width, c.height), c.sizeTolerance) << c.name;
        EXPECT_NEAR(shorter, std::min(c.width, c.height), c.sizeTolerance) << c.name;
        EXPECT_LE(longer, std::max(c.width, c.height) + 1e-4f) << c.name << ": never larger than the region";
        EXPECT_NEAR(found.centre.x, centre.x, step) << c.name;
        EXPECT_NEAR(found.centre.y, centre.y, step) << c.name;
        EXPECT_NEAR(found.centre.z, centre.z, 1e-4f) << c.name << ": in the plane";
        // The rectangle lines up with the region's sides (modulo 90 degrees)
        // within a rotation step: the grid's phase can favour a neighbour.
        const float off = std::fmod(std::fabs(found.angleDegrees - c.angle) + 2.0f, 90.0f) - 2.0f;
        EXPECT_NEAR(off, 0.0f, 1.0f) << c.name << " found at " << found.angleDegrees;
    }

    // A hole in the middle of a 3 x 3 square leaves a 3 x 1 strip.
    const ConvexHull framed(Rectangle(3, 3, 0, {0, 0, 0}), {Rectangle(1, 1, 0, {0, 0, 0})}, kIdentity, Plane(),
                            settings);
    const FoundRect strip = Found(framed.GetInnerRect(), framed.GetInnerRectRotation());
    EXPECT_NEAR(std::max(strip.width, strip.height), 3.0f, 2 * step);
    EXPECT_NEAR(std::min(strip.width, strip.height), 1.0f, 2 * step);
}

TEST(ConvexHullTest, TheGravityRectangleFollowsUp) {
    CoPlanarSettings settings;
    // A wall facing +z whose hull frame is turned 30 degrees in the plane: the
    // gravity rectangle runs level, the best one along the 2 x 1 region,
    // itself laid along the frame.
    const glm::quat frame = glm::angleAxis(glm::radians(30.0f), glm::vec3(0, 0, 1));
    const ConvexHull hull(Rectangle(2, 1, 0, {0, 0, 0}), {}, frame, Plane(), settings);
    const FoundRect best = Found(hull.GetInnerRect(), hull.GetInnerRectRotation());
    EXPECT_NEAR(std::fmod(best.angleDegrees + 360.0f, 90.0f), 0.0f, 0.5f);
    const glm::quat gravityRotation = frame * hull.GetGravityAlignedInnerRectRotation();
    const glm::vec3 across = gravityRotation * glm::vec3(1, 0, 0);
    EXPECT_NEAR(across.y, 0.0f, 1e-4f) << "the rectangle's width runs level";
    const FoundRect gravity = Found(hull.GetGravityAlignedInnerRect(), hull.GetGravityAlignedInnerRectRotation());
    EXPECT_LT(gravity.width * gravity.height, best.width * best.height);
    EXPECT_GT(gravity.width * gravity.height, 0.5f);
    EXPECT_LT(glm::length(gravity.centre), 1.0f) << "inside the region";

    // Facing up: the gravity rectangle is the best one.
    const glm::quat up = glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0));
    const ConvexHull floor(Rectangle(2, 1, 20, {0, 0, 0}), {}, up, Plane(), settings);
    EXPECT_EQ(floor.GetGravityAlignedInnerRect().min, floor.GetInnerRect().min);
    EXPECT_EQ(floor.GetGravityAlignedInnerRect().max, floor.GetInnerRect().max);
}

TEST(ConvexHullTest, AFineStepOnALargeHullStaysBounded) {
    CoPlanarSettings settings;
    settings.SetSampleStepSize(0.001f);
    settings.SetSampleRotationStepSize(45.0f);
    const ConvexHull hull(Rectangle(100, 50, 0, {0, 0, 0}), {}, kIdentity, Plane(), settings);
    EXPECT_GT(hull.GetSampleStepSize(), 0.0f);
    const FoundRect found = Found(hull.GetInnerRect(), hull.GetInnerRectRotation());
    EXPECT_NEAR(found.width, 100.0f, 1.0f);
    EXPECT_NEAR(found.height, 50.0f, 1.0f);
}

}  // namespace
}  // namespace qv
