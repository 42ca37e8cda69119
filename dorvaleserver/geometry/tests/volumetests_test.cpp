// Oriented-box overlap tests: tables of touching, inside and separated cases,
// randomised cases against an exact clipping reference, and the node and face
// queries.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <utils/constants.h>

namespace qv {
namespace {

glm::quat VolumeAxisAngle(float degrees, const glm::vec3& axis) {
    return glm::angleAxis(glm::radians(degrees), glm::normalize(axis));
}

OBB Box(const glm::vec3& center, const glm::vec3& half, const glm::quat& rotation = glm::quat(1, 0, 0, 0)) {
    return OBB::FromPose(center, half * 2.0f, rotation);
}

AABB VolumeAABB(const glm::vec3& min, const glm::vec3& max) {
    AABB box;
    box.SetFromCorners(min, max);
    return box;
}

// The exact reference: convex polygons clipped in double precision.
using DVec = glm::dvec3;
using Polygon = std::vector<DVec>;

// Keeps the part of the polygon where dot(n, p) <= d.
Polygon Clip(const Polygon& polygon, const DVec& n, double d) {
    Polygon out;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const DVec& p = polygon[i];
        const DVec& q = polygon[(i + 1) % polygon.size()];
        const double dp = glm::dot(n, p) - d;
        const double dq = glm::dot(n, q) - d;
        if (dp <= 0.0) {
            out.push_back(p);
        }
        if ((dp < 0.0 && dq > 0.0) || (dp > 0.0 && dq < 0.0)) {
            out.push_back(p + (q - p) * (dp / (dp - dq)));
        }
    }
    return out;
}

// Whether any part of the polygon lies in the axis-aligned box [lo, hi].
bool PolygonTouchesBox(Polygon polygon, const DVec& lo, const DVec& hi) {
    for (int axis = 0; axis < 3 && !polygon.empty(); ++axis) {
        DVec n(0.0);
        n[axis] = 1.0;
        polygon = Clip(polygon, n, hi[axis]);
        polygon = Clip(polygon, -n, -lo[axis]);
    }
    return !polygon.empty();
}

struct Frame {
    glm::dmat3 rotation;  // columns: the box's axes in world space
    DVec center;
    DVec half;
    DVec ToLocal(const DVec& p) const { return glm::transpose(rotation) * (p - center); }
    DVec ToWorld(const DVec& l) const { return center + rotation * l; }
};

Frame FrameOf(const OBB& box, double grow) {
    const glm::dquat q(box.rotation.w, box.rotation.x, box.rotation.y, box.rotation.z);
    return Frame{glm::mat3_cast(glm::normalize(q)), DVec(box.center), DVec(box.halfExtents) + grow};
}

bool ReferencePointIn(const glm::vec3& point, const OBB& box, double grow) {
    const Frame f = FrameOf(box, grow);
    const DVec l = f.ToLocal(DVec(point));
    return std::abs(l.x) <= f.half.x && std::abs(l.y) <= f.half.y && std::abs(l.z) <= f.half.z;
}

bool ReferenceAABBOverlaps(const AABB& aabb, const OBB& box, double grow) {
    const Frame f = FrameOf(box, grow);
    const DVec lo = DVec(aabb.min) - grow;
    const DVec hi = DVec(aabb.max) + grow;
    // Two convex solids meet when a face of one meets the other, or the
    // other lies wholly inside the one.
    static const int kFaces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    std::array<DVec, 8> corners;
    for (int c = 0; c < 8; ++c) {
        corners[c] = f.ToWorld(DVec((c & 1) ? f.half.x : -f.half.x, (c & 2) ? f.half.y : -f.half.y,
                                    (c & 4) ? f.half.z : -f.half.z));
    }
    for (const auto& face : kFaces) {
        if (PolygonTouchesBox({corners[face[0]], corners[face[1]], corners[face[2]], corners[face[3]]}, lo, hi)) {
            return true;
        }
    }
    const DVec l = f.ToLocal((lo + hi) * 0.5);
    return std::abs(l.x) <= f.half.x && std::abs(l.y) <= f.half.y && std::abs(l.z) <= f.half.z;
}

bool ReferenceTriangleOverlaps(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const OBB& box,
                               double grow) {
    const Frame f = FrameOf(box, grow);
    return PolygonTouchesBox({f.ToLocal(DVec(a)), f.ToLocal(DVec(b)), f.ToLocal(DVec(c))}, -f.half, f.half);
}

bool ReferencePlaneOverlaps(const Plane& plane, const OBB& box, double grow) {
    const Frame f = FrameOf(box, grow);
    double lo = 1e300;
    double hi = -1e300;
    for (int c = 0; c < 8; ++c) {
        const DVec p = f.ToWorld(DVec((c & 1) ? f.half.x : -f.half.x, (c & 2) ? f.half.y : -f.half.y,
                                      (c & 4) ? f.half.z : -f.half.z));
        const double s = glm::dot(DVec(plane.normal), p) - plane.distance;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    return lo <= 0.0 && hi >= 0.0;
}

// Random boxes, triangles and planes of sizes around one unit.
class Random {
public:
    explicit Random(uint32_t seed) : m_engine(seed) {}
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(m_engine); }
    glm::vec3 Vec(float lo, float hi) { return {Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi)}; }
    glm::quat Rotation() {
        std::normal_distribution<float> normal;
        return glm::normalize(glm::quat(normal(m_engine), normal(m_engine), normal(m_engine), normal(m_engine)));
    }
    OBB Obb() { return Box(Vec(-1.5f, 1.5f), Vec(0.05f, 1.2f), Rotation()); }
    AABB Aabb() {
        const glm::vec3 min = Vec(-2.5f, 1.5f);
        return VolumeAABB(min, min + Vec(0.05f, 2.0f));
    }

private:
    std::mt19937 m_engine;
};

// Runs kernel against reference on count random cases. A case is decided
// when the reference gives the same answer with both boxes shrunk and grown
// by the margin; the kernels work in single precision (and the box test
// widens its axes by 0.0001), so cases closer than that to touching are
// counted apart and not compared.
struct RandomRun {
    int mismatches = 0;
    int overlapping = 0;
    int separated = 0;
    int undecided = 0;
};

constexpr double kMargin = 0.002;
constexpr int kRandomCases = 100000;

RandomRun Compare(int count, const std::function<bool(double grow, bool& kernel)>& sample) {
    RandomRun run;
    for (int i = 0; i < count; ++i) {
        bool kernel = false;
        const bool shrunk = sample(-kMargin, kernel);
        bool unused = false;
        const bool grown = sample(kMargin, unused);
        if (shrunk != grown) {
            ++run.undecided;
            continue;
        }
        (shrunk ? run.overlapping : run.separated)++;
        if (kernel != shrunk) {
            ++run.mismatches;
        }
    }
    return run;
}

void ExpectAgreement(const RandomRun& run, const char* kernel) {
    EXPECT_EQ(run.mismatches, 0) << kernel;
    // Both answers well represented, and few cases left undecided.
    EXPECT_GT(run.overlapping, kRandomCases / 10) << kernel;
    EXPECT_GT(run.separated, kRandomCases / 10) << kernel;
    EXPECT_LT(run.undecided, kRandomCases / 50) << kernel;
}

TEST(VolumeTestsTest, PointInOBB) {
    const OBB unit = Box({0, 0, 0}, {1, 2, 3});
    const OBB turned = Box({5, 0, 0}, {2, 0.5f, 0.5f}, VolumeAxisAngle(90, {0, 0, 1}));  // long along world y
    struct Case {
        glm::vec3 point;
        const OBB* box;
        bool inside;
    };
    for (const Case& c : {Case{{0, 0, 0}, &unit, true}, Case{{1, 2, 3}, &unit, true},  // a corner
                          Case{{1, 0, 0}, &unit, true},                                 // on a face
                          Case{{1.001f, 0, 0}, &unit, false}, Case{{0, 0, -3.01f}, &unit, false},
                          Case{{5, 1.9f, 0}, &turned, true}, Case{{6.9f, 0, 0}, &turned, false}}) {
        EXPECT_EQ(PointInOBB(c.point, *c.box), c.inside) << c.point.x << "," << c.point.y << "," << c.point.z;
    }
}

TEST(VolumeTestsTest, AABBInAndOverlappingOBB) {
    const OBB box = Box({0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    const OBB diamond = Box({0, 0, 0}, {1, 1, 1}, VolumeAxisAngle(45, {0, 0, 1}));
    struct Case {
        AABB aabb;
        const OBB* box;
        bool inside;
        bool overlaps;
    };
    const float s = std::sqrt(2.0f);
    for (const Case& c : {
             Case{VolumeAABB({0.2f, 0.2f, 0.2f}, {0.8f, 0.8f, 0.8f}), &box, true, true},
             Case{VolumeAABB({0, 0, 0}, {1, 1, 1}), &box, true, true},           // the same box
             Case{VolumeAABB({1, 0, 0}, {2, 1, 1}), &box, false, true},          // face on face
             Case{VolumeAABB({1, 1, 1}, {2, 2, 2}), &box, false, true},          // corner on corner
             Case{VolumeAABB({1.01f, 0, 0}, {2, 1, 1}), &box, false, false},     // a gap along x
             Case{VolumeAABB({-1, -1, -1}, {2, 2, 2}), &box, false, true},       // encloses the OBB
             Case{VolumeAABB({s - 0.01f, -0.1f, -0.1f}, {3, 0.1f, 0.1f}), &diamond, false, true},
             Case{VolumeAABB({s + 0.01f, -0.1f, -0.1f}, {3, 0.1f, 0.1f}), &diamond, false, false},
             // Beside the diamond's slanted face: the world axes do not
             // separate it, the diamond's own axis does.
             Case{VolumeAABB({0.75f, 0.75f, -0.1f}, {1.5f, 1.5f, 0.1f}), &diamond, false, false},
             Case{VolumeAABB({0.65f, 0.65f, -0.1f}, {1.5f, 1.5f, 0.1f}), &diamond, false, true},
         }) {
        EXPECT_EQ(AABBInOBB(c.aabb, *c.box), c.inside) << c.aabb.min.x << " " << c.aabb.max.x;
        EXPECT_EQ(AABBOverlapsOBB(c.aabb, *c.box), c.overlaps) << c.aabb.min.x << " " << c.aabb.max.x;
    }
}

TEST(VolumeTestsTest, ParallelBoxesAreDecidedByTheirFaceAxes) {
    // Nearly the same orientation: the cross products of parallel edges are
    // near-zero axes, which must not separate boxes that overlap along every
    // face axis.
    const AABB aabb = VolumeAABB({-1, -1, -1}, {1, 1, 1});
    const glm::quat almost = VolumeAxisAngle(0.001f, {1, 2, 3});
    for (float offset : {0.0f, 1.0f, 1.9f, 1.999f}) {
        EXPECT_TRUE(AABBOverlapsOBB(aabb, Box({offset, offset * 0.7f, -offset * 0.3f}, {1, 1, 1}, almost))) << offset;
    }
    EXPECT_FALSE(AABBOverlapsOBB(aabb, Box({2.01f, 1.4f, -0.6f}, {1, 1, 1}, almost)));
}

TEST(VolumeTestsTest, PlaneOverlapsOBB) {
    const OBB box = Box({0, 0, 0}, {1, 1, 1}, VolumeAxisAngle(45, {0, 0, 1}));
    const float corner = std::sqrt(2.0f);  // the box reaches this far along x
    struct Case {
        Plane plane;
        bool overlaps;
    };
    for (const Case& c : {Case{Plane({1, 0, 0}, {0, 0, 0}), true}, Case{Plane({1, 0, 0}, {corner - 0.001f, 0, 0}), true},
                          Case{Plane({1, 0, 0}, {corner + 0.001f, 0, 0}), false},
                          Case{Plane({0, 0, 1}, {0, 0, 1}), true},  // on the top face
                          Case{Plane({0, 0, -1}, {0, 0, 1.01f}), false}}) {
        EXPECT_EQ(PlaneOverlapsOBB(c.plane, box), c.overlaps) << c.plane.distance;
    }
}

TEST(VolumeTestsTest, TriangleOverlapsOBB) {
    const OBB box = Box({0, 0, 0}, {1, 1, 1});
    const OBB turned = Box({0, 0, 0}, {1, 1, 1}, VolumeAxisAngle(45, {0, 0, 1}));
    struct Case {
        glm::vec3 a, b, c;
        const OBB* box;
        bool overlaps;
    };
    for (const Case& t : {
             Case{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0, 0.5f, 0}, &box, true},    // inside
             Case{{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, &box, true},                      // a corner on a face
             Case{{1.01f, 0, 0}, {2, 0, 0}, {2, 1, 0}, &box, false},                 // just off
             Case{{-5, -5, 0.5f}, {5, -5, 0.5f}, {0, 5, 0.5f}, &box, true},          // corners all outside
             Case{{-5, -5, 1.5f}, {5, -5, 1.5f}, {0, 5, 1.5f}, &box, false},         // above the box
             // Its plane misses the box corner though its extent does not.
             Case{{3, 0, 0}, {0, 3, 0}, {0, 0, 3.01f}, &box, false},
             Case{{2.9f, 0, 0}, {0, 2.9f, 0}, {0, 0, 2.9f}, &box, true},
             // Beyond the turned box's slanted side.
             Case{{1.2f, 1.2f, -3}, {1.2f, 1.2f, 3}, {3, 3, 0}, &turned, false},
             // Zero area inside the box: never overlaps.
             Case{{0, 0, 0}, {0.5f, 0, 0}, {0.25f, 0, 0}, &box, false},
             Case{{0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}, &box, false},
         }) {
        EXPECT_EQ(TriangleOverlapsOBB(t.a, t.b, t.c, *t.box), t.overlaps)
            << t.a.x << "," << t.a.y << "," << t.a.z << " / " << t.c.x << "," << t.c.y << "," << t.c.z;
    }
}

TEST(VolumeTestsTest, RandomCasesAgreeWithClipping) {
    Random random(20261213);
    ExpectAgreement(Compare(kRandomCases,
                            [&, box = OBB(), point = glm::vec3()](double grow, bool& kernel) mutable {
                                if (grow < 0.0) {
                                    box = random.Obb();
                                    point = box.center + random.Vec(-1.0f, 1.0f);
                                    kernel = PointInOBB(point, box);
                                }
                                return ReferencePointIn(point, box, grow);
                            }),
                    "PointInOBB");
    ExpectAgreement(Compare(kRandomCases,
                            [&, box = OBB(), aabb = AABB()](double grow, bool& kernel) mutable {
                                if (grow < 0.0) {
                                    box = random.Obb();
                                    aabb = random.Aabb();
                                    kernel = AABBOverlapsOBB(aabb, box);
                                }
                                return ReferenceAABBOverlaps(aabb, box, grow);
                            }),
                    "AABBOverlapsOBB");
    ExpectAgreement(Compare(kRandomCases,
                            [&, box = OBB(), plane = Plane()](double grow, bool& kernel) mutable {
                                if (grow < 0.0) {
                                    box = random.Obb();
                                    plane = Plane(random.Vec(-1, 1) + glm::vec3(0.01f, 0, 0), random.Vec(-2.5f, 2.5f));
                                    kernel = PlaneOverlapsOBB(plane, box);
                                }
                                return ReferencePlaneOverlaps(plane, box, grow);
                            }),
                    "PlaneOverlapsOBB");
    ExpectAgreement(Compare(kRandomCases,
                            [&, box = OBB(), tri = std::array<glm::vec3, 3>()](double grow, bool& kernel) mutable {
                                if (grow < 0.0) {
                                    box = random.Obb();
                                    // Triangles of about a box's size, none of
                                    // them (nearly) without area.
                                    do {
                                        const glm::vec3 at = box.center + random.Vec(-2.0f, 2.0f);
                                        tri = {at, at + random.Vec(-1.5f, 1.5f), at + random.Vec(-1.5f, 1.5f)};
                                    } while (glm::length(glm::cross(tri[1] - tri[0], tri[2] - tri[0])) < 0.05f);
                                    kernel = TriangleOverlapsOBB(tri[0], tri[1], tri[2], box);
                                }
                                return ReferenceTriangleOverlaps(tri[0], tri[1], tri[2], box, grow);
                            }),
                    "TriangleOverlapsOBB");
}

TEST(VolumeTestsTest, TransformsOfBoxesAndPoints) {
    const glm::mat4 m = glm::rotate(glm::translate(IdentityMatrix, glm::vec3(10, 0, 0)), glm::radians(90.0f),
                                    glm::vec3(0, 0, 1));
    const glm::vec3 p = TransformPoint(m, 1, 0, 0);
    EXPECT_NEAR(p.x, 10, 1e-5);
    EXPECT_NEAR(p.y, 1, 1e-5);
    // No division by w.
    glm::mat4 projective(1.0f);
    projective[3][3] = 2.0f;
    EXPECT_EQ(TransformPoint(projective, glm::vec3(1, 2, 3)), glm::vec3(1, 2, 3));

    const AABB box = TransformAABB(VolumeAABB({0, 0, 0}, {2, 1, 1}), m);
    EXPECT_NEAR(box.min.x, 9, 1e-5);
    EXPECT_NEAR(box.max.x, 10, 1e-5);
    EXPECT_NEAR(box.min.y, 0, 1e-5);
    EXPECT_NEAR(box.max.y, 2, 1e-5);
    EXPECT_NEAR(box.center.y, 1, 1e-5);
}

// Node and face queries on a small scene.
class VolumeQueryTest : public ::testing::Test {
protected:
    // A mesh node of one entry: a unit quad of two triangles in the z = 0
    // plane, from (0, 0) to (1, 1), placed at position.
    std::shared_ptr<MeshNode> Quad(const std::string& name, const glm::vec3& position) {
        auto entry = std::make_shared<MeshEntry>();
        entry->CopyFromIndexedMeshArray({0, 1, 2, 0, 2, 3}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {},
                                        IdentityMatrix);
        auto mesh = std::make_shared<Mesh>(name, Mesh::EntryList{entry});
        auto node = std::make_shared<MeshNode>(&m_scene, name, mesh, std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetLocalPosition(position);
        return node;
    }

    static std::vector<std::string> Names(const std::vector<VolumeQueryResult>& results) {
        std::vector<std::string> names;
        for (const VolumeQueryResult& result : results) {
            names.push_back(result.node.lock()->GetName());
        }
        return names;
    }

    Scene m_scene;
};

TEST_F(VolumeQueryTest, NodesInABoxByFilter) {
    auto room = std::make_shared<NodeBase>(&m_scene, "room", Uuid());
    auto near = Quad("near", {0, 0, 0});
    auto far = Quad("far", {10, 0, 0});
    auto off = Quad("off", {0.2f, 0, 0});
    ASSERT_TRUE(room->AddChild(near, false));
    ASSERT_TRUE(room->AddChild(far, false));
    ASSERT_TRUE(room->AddChild(off, false));
    off->SetEnabled(false);
    auto hidden = Quad("hidden", {0, 0.2f, 0});
    hidden->SetPartOfObservedGeometry(false);
    ASSERT_TRUE(room->AddChild(hidden, false));
    const NodeList top{room};
    const OBB box = Box({0.5f, 0.5f, 0}, {1, 1, 1});

    // Filter 1: the room itself fails (not a mesh) but its children are
    // searched; disabled and unobserved meshes are left out.
    EXPECT_EQ(Names(QueryNodesInOBB(top, box, kVolumeFilterObservableMeshes)), std::vector<std::string>{"near"});
    // Filter 0: every enabled node, descendants before their parent.
    EXPECT_EQ(Names(QueryNodesInOBB(top, box, kVolumeFilterAll)),
              (std::vector<std::string>{"near", "hidden", "room"}));
    EXPECT_TRUE(QueryNodesInOBB(top, box, 2).empty());

    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(room));
    EXPECT_EQ(Names(QuerySceneInOBB(m_scene, box, kVolumeFilterObservableMeshes)), std::vector<std::string>{"near"});
}

TEST_F(VolumeQueryTest, FacesOfMeshNodesInABox) {
    auto node = Quad("quad", {0, 0, 0});
    const std::vector<std::weak_ptr<MeshNode>> nodes{node};

    // The whole entry inside: every face, taken whole.
    std::vector<NodeOverlap> all = QueryMeshNodeFacesInOBB(nodes, Box({0.5f, 0.5f, 0}, {2, 2, 2}), 1);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].records.size(), 1u);
    EXPECT_EQ(*all[0].records[0].faces, (std::unordered_set<uint32_t>{0, 1}));
    EXPECT_EQ(all[0].records[0].sourceNode.lock(), node);

    // A small box near (1, 0) touches only the first triangle (0, 1, 2).
    std::vector<NodeOverlap> one = QueryMeshNodeFacesInOBB(nodes, Box({0.9f, 0.05f, 0}, {0.05f, 0.04f, 0.1f}), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(*one[0].records[0].faces, std::unordered_set<uint32_t>{0});

    // Filter 0 takes nothing; a box away from the quad yields no record.
    EXPECT_TRUE(QueryMeshNodeFacesInOBB(nodes, Box({0.5f, 0.5f, 0}, {2, 2, 2}), 0).empty());
    EXPECT_TRUE(QueryMeshNodeFacesInOBB(nodes, Box({5, 5, 5}, {1, 1, 1}), 1).empty());

    // A face set limits the answer even where other faces overlap.
    const std::shared_ptr<MeshEntry> entry = node->GetMesh()->GetMeshEntries()[0];
    const std::unordered_set<uint32_t> only{1};
    OverlapRecord limited = GetEntryFacesInOBB(entry, IdentityMatrix, Box({0.5f, 0.5f, 0}, {2, 2, 2}), &only);
    EXPECT_EQ(*limited.faces, only);

    // Fewer than three indices: no face, an empty record with its set.
    auto partial = std::make_shared<MeshEntry>();
    partial->CopyFromVertexList({{0, 0, 0}, {1, 0, 0}}, IdentityMatrix);
    OverlapRecord none = GetAllEntryFaces(partial);
    ASSERT_TRUE(none.faces);
    EXPECT_TRUE(none.IsEmpty());
}

}  // namespace
}  // namespace qv
