// CoPlanarFeature: construction, growth, merging and the outer planes.
#include <dorvalegeometry/plane/coplanarfeature.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <logging/logger.h>
#include <utils/orientation.h>

#include <dorvalegeometry/plane/coplanarsupport.h>

namespace qv {

namespace {

// The atomic increment gives features made on different threads different IDs. Numbering starts at
// 1, while 0 is the default in Seed; a copy of a feature keeps the ID of its source.
std::atomic<uint64_t> g_nextFeatureId{1};

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr glm::vec3 kFeatureAxisZ{0.0f, 0.0f, 1.0f};

float BoxArea(const AABB& box) {
    return (box.max.x - box.min.x) * (box.max.y - box.min.y);
}

// Distance from p to the segment s0-s1.
float DistanceToSegment(const glm::vec3& p, const glm::vec3& s0, const glm::vec3& s1) {
    const glm::vec3 v = p - s0;
    const glm::vec3 e = s1 - s0;
    // t is compared with ee so that the division can wait. With s0 = (0,0), s1 = (4,0) and p =
    // (1,3), t is 4 and ee is 16, giving sqrt(10 - 16/16) = 3. A segment of length zero has t = 0
    // and returns before the division.
    const float t = glm::dot(v, e);
    if (t <= 0.0f) {
        return glm::length(v);
    }
    const float ee = glm::dot(e, e);
    if (t < ee) {
        return std::sqrt(std::max(0.0f, glm::dot(v, v) - t * t / ee));
    }
    return glm::length(p - s1);
}

// The rectangle's corners in the order the proximity tests use.
std::array<glm::vec3, 4> Corners(const CoPlanarFeature::PlanarData& plane) {
    // a and b are the two half diagonals; adding and subtracting them gives the four corners, with
    // opposite ones next to each other.
    const glm::vec3 a = plane.rotation * glm::vec3(plane.width / 2.0f, plane.height / 2.0f, 0.0f);
    const glm::vec3 b = plane.rotation * glm::vec3(-plane.width / 2.0f, plane.height / 2.0f, 0.0f);
    return {plane.position + a, plane.position - a, plane.position + b, plane.position - b};
}

}  // namespace

// Values derived together from the first face, so that the delegating constructor can use them in
// its initialiser list. The defaults describe a failed seed.
struct CoPlanarFeature::Seed {
    uint64_t id = 0;
    Plane plane;
    int32_t orientation = kPlaneArbitrary;
    glm::quat frame{1.0f, 0.0f, 0.0f, 0.0f};
    uint32_t flags = 0;
    bool valid = false;
    Uuid node;
    uint64_t entry = 0;
    uint32_t face = 0;
};

// Construction.

CoPlanarFeature::Seed CoPlanarFeature::MakeSeed(const CoPlanarSettings& settings, uint32_t face,
                                                const std::shared_ptr<MeshEntry>& entry,
                                                const std::shared_ptr<NodeBase>& sourceNode,
                                                const glm::mat4& worldTransform) {
    Seed seed;
    seed.id = g_nextFeatureId.fetch_add(1);
    glm::vec3 p[3];
    if (!entry || !sourceNode || !plane::FaceCorners(*entry, face, worldTransform, p)) {
        LOG_ERROR("Failed to seed coplanar feature from face %u: no such face", face);
        return seed;
    }
    seed.plane = Plane(p[0], p[1], p[2]);
    // The absolute value treats floors and ceilings alike. d is 0 for an upright wall and 1 for a
    // level floor; with limits of 0.1 and 0.9, a slope with d = 0.6 stays arbitrary.
    const float d = std::abs(glm::dot(seed.plane.normal, kUp));
    if (d <= settings.GetVerticalCosine()) {
        seed.orientation = kPlaneVertical;
    } else if (d >= settings.GetHorizontalCosine()) {
        seed.orientation = kPlaneHorizontal;
    }
    seed.flags = FilterSemanticFlags(seed.orientation, static_cast<uint32_t>(entry->GetSemanticFlags()));
    // Right-handed frame with X along the face's first edge and Z along the normal. Points of the
    // plane share one z in it, so sizes can be read from x and y.
    const glm::vec3 e = glm::normalize(p[1] - p[0]);
    const glm::vec3 b = glm::normalize(glm::cross(seed.plane.normal, e));
    seed.frame = glm::quat_cast(glm::mat3(e, b, seed.plane.normal));
    seed.valid = true;
    seed.node = sourceNode->GetID();
    seed.entry = entry->GetID();
    seed.face = face;
    return seed;
}

// The scene and settings are kept as pointers and read again on later updates, so they have to
// outlive the feature. Null settings select the defaults.
CoPlanarFeature::CoPlanarFeature(Scene* scene, const CoPlanarSettings* settings, uint32_t seedFace,
                                 const std::shared_ptr<MeshEntry>& entry, const std::shared_ptr<NodeBase>& sourceNode,
                                 const glm::mat4& worldTransform)
    : CoPlanarFeature(MakeSeed(settings != nullptr ? *settings : CoPlanarSettings::Defaults(), seedFace, entry,
                               sourceNode, worldTransform),
                      scene, settings) {}

CoPlanarFeature::CoPlanarFeature(const Seed& seed, Scene* scene, const CoPlanarSettings* settings)
    : m_id(seed.id),
      m_scene(scene),
      m_settings(settings),
      m_plane(seed.plane),
      m_orientation(seed.orientation),
      m_frameRotation(seed.frame),
      m_semanticFlags(seed.flags) {
    m_outerPlane.id = m_id;
    m_outerPlane.type = m_orientation;
    m_outerPlane.flags = m_semanticFlags;
    m_outerPlane.rotation = m_frameRotation;
    m_gravityOuterPlane = m_outerPlane;
    // This rotation is later read back by UpdateOuterPlanesLocked as the start of its search.
    m_gravityOuterPlane.rotation = RemoveRoll(m_frameRotation);
    // InsertFaceLocked can run without the mutex here, as no other thread can see the object yet.
    // A failed seed leaves the feature without faces.
    if (seed.valid) {
        InsertFaceLocked(seed.node, seed.entry, seed.face);
    }
}

CoPlanarFeature::CoPlanarFeature(const CoPlanarFeature& other)
    : m_id(other.m_id),
      m_scene(other.m_scene),
      m_settings(other.m_settings),
      m_plane(other.m_plane),
      m_orientation(other.m_orientation),
      m_frameRotation(other.m_frameRotation) {
    // The members in the initialiser list are not changed by the methods here, so they can be read
    // before locking. Those below change even in const calls, through the lazy updates, and need
    // the source's mutex.
    std::lock_guard lock(other.m_mutex);
    m_boundariesDirty.store(other.m_boundariesDirty.load());
    m_outerPlanesDirty.store(other.m_outerPlanesDirty.load());
    m_innerPlanesDirty.store(other.m_innerPlanesDirty.load());
    m_semanticFlags = other.m_semanticFlags;
    m_faces = other.m_faces;
    m_dirtySources = other.m_dirtySources;
    m_boundaries = other.m_boundaries;
    m_outerPlane = other.m_outerPlane;
    m_gravityOuterPlane = other.m_gravityOuterPlane;
    m_innerPlanes = other.m_innerPlanes;
    m_gravityInnerPlanes = other.m_gravityInnerPlanes;
}

CoPlanarFeature::~CoPlanarFeature() = default;

// Expects m_mutex to be held, except during construction. A new face marks its source and the
// three caches as out of date; a repeated one leaves them alone.
void CoPlanarFeature::InsertFaceLocked(const Uuid& node, uint64_t entry, uint32_t face) {
    if (m_faces[node][entry].insert(face).second) {
        m_dirtySources.insert(node);
        m_boundariesDirty.store(true);
        m_outerPlanesDirty.store(true);
        m_innerPlanesDirty.store(true);
    }
}

// Drops the semantics that contradict the orientation: a vertical feature marked wall and floor
// keeps wall, and an arbitrary one loses wall, floor and ceiling. Other bits pass through.
uint32_t CoPlanarFeature::FilterSemanticFlags(int32_t orientation, uint32_t flags) {
    switch (orientation) {
        case kPlaneVertical:
            return flags & ~(kPlaneSemanticCeiling | kPlaneSemanticFloor);
        case kPlaneHorizontal:
            return flags & ~kPlaneSemanticWall;
        default:
            return flags & ~(kPlaneSemanticCeiling | kPlaneSemanticFloor | kPlaneSemanticWall);
    }
}

uint32_t CoPlanarFeature::GetSemanticFlags() const {
    std::lock_guard lock(m_mutex);
    return m_semanticFlags;
}

CoPlanarFeature::FaceMap CoPlanarFeature::GetFaces() const {
    std::lock_guard lock(m_mutex);
    return m_faces;
}

size_t CoPlanarFeature::GetFaceCount() const {
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& [node, entries] : m_faces) {
        for (const auto& [entry, faces] : entries) {
            count += faces.size();
        }
    }
    return count;
}

// Growth and merging.

bool CoPlanarFeature::AddFace(uint32_t face, const std::weak_ptr<MeshEntry>& entry,
                              const std::weak_ptr<NodeBase>& sourceNode, const glm::mat4& worldTransform) {
    std::shared_ptr<MeshEntry> liveEntry = entry.lock();
    std::shared_ptr<NodeBase> liveNode = sourceNode.lock();
    glm::vec3 p[3];
    if (!liveEntry || !liveNode || !plane::FaceCorners(*liveEntry, face, worldTransform, p)) {
        return false;
    }
    // Written so that a NaN (a degenerate face) refuses too.
    const glm::vec3 normal = glm::normalize(glm::cross(p[1] - p[0], p[2] - p[0]));
    // The comparison is signed, so with a positive limit a face in the same plane but facing the
    // other way, with a dot product near -1, is refused.
    if (!(glm::dot(normal, m_plane.normal) >= GetSettings().GetNormalCosine())) {
        return false;
    }
    const float half = GetSettings().GetHalfThicknessThreshold();
    // Distances are taken to the seed's plane, which is not refitted as faces join, so small
    // deviations cannot add up. With a half thickness of 0.02, a corner 0.03 off on either side
    // refuses the face.
    for (const glm::vec3& corner : p) {
        if (!(std::abs(m_plane.SignedDistance(corner)) <= half)) {
            return false;
        }
    }
    // The tests above read members that stay fixed after construction, so the lock can wait until
    // here. A face that is already present also returns true.
    std::lock_guard lock(m_mutex);
    InsertFaceLocked(liveNode->GetID(), liveEntry->GetID(), face);
    m_semanticFlags =
        FilterSemanticFlags(m_orientation, m_semanticFlags | static_cast<uint32_t>(liveEntry->GetSemanticFlags()));
    return true;
}

// Takes over the other's faces if the two are parallel, close together and at the same offset.
// This feature keeps its ID, plane and frame, and the other keeps its faces.
bool CoPlanarFeature::Merge(const CoPlanarFeature& other) {
    if (&other == this) {
        return true;
    }
    if (!(glm::dot(m_plane.normal, other.m_plane.normal) >= GetSettings().GetNormalCosine())) {
        return false;
    }
    // scoped_lock takes both mutexes with deadlock avoidance, so a.Merge(b) and b.Merge(a) may run
    // at the same time. The self test above is needed because one mutex must not be passed twice.
    std::scoped_lock lock(m_mutex, other.m_mutex);
    UpdateOuterPlanesLocked();
    other.UpdateOuterPlanesLocked();
    const float threshold = GetSettings().GetDistanceThreshold();
    const glm::vec3& c = m_gravityOuterPlane.position;
    const glm::vec3& otherCentre = other.m_gravityOuterPlane.position;
    // One of the three is enough: near centres, touching rectangles or near edges. The negated
    // comparisons make a NaN count as not near.
    if (!(glm::length(otherCentre - c) <= threshold) && !OuterPlanesTouchLocked(other) &&
        !(OuterPlaneDistanceLocked(other) <= threshold)) {
        return false;
    }
    // Parallel and close does not yet mean coplanar: two shelves a little apart can pass both
    // tests. The other's centre also has to lie within the thickness of this plane.
    if (!(std::abs(m_plane.SignedDistance(otherCentre)) <= GetSettings().GetHalfThicknessThreshold())) {
        return false;
    }
    for (const auto& [node, entries] : other.m_faces) {
        EntryFaces& target = m_faces[node];
        for (const auto& [entry, faces] : entries) {
            FaceSet& set = target[entry];
            const size_t before = set.size();
            set.reserve(before + faces.size());
            set.insert(faces.begin(), faces.end());
            // A larger set shows that at least one face was new. If the other brings nothing new,
            // the caches stay valid.
            if (set.size() != before) {
                m_dirtySources.insert(node);
                m_boundariesDirty.store(true);
            }
        }
    }
    if (m_boundariesDirty.load()) {
        m_outerPlanesDirty.store(true);
        m_innerPlanesDirty.store(true);
    }
    m_semanticFlags |= other.m_semanticFlags;
    return true;
}

bool CoPlanarFeature::OuterPlanesTouch(const CoPlanarFeature& other) const {
    if (&other == this) {
        return true;
    }
    std::scoped_lock lock(m_mutex, other.m_mutex);
    UpdateOuterPlanesLocked();
    other.UpdateOuterPlanesLocked();
    return OuterPlanesTouchLocked(other);
}

// Expects both mutexes to be held and both outer planes to be current. The other's centre and
// corners are tested against this rectangle, which gets a depth of 0.02 so that points slightly
// off the plane still count.
bool CoPlanarFeature::OuterPlanesTouchLocked(const CoPlanarFeature& other) const {
    const PlanarData& mine = m_gravityOuterPlane;
    const PlanarData& theirs = other.m_gravityOuterPlane;
    const OBB box = OBB::FromPose(mine.position, glm::vec3(mine.width, mine.height, 0.02f), mine.rotation);
    if (PointInOBB(theirs.position, box)) {
        return true;
    }
    for (const glm::vec3& corner : Corners(theirs)) {
        if (PointInOBB(corner, box)) {
            return true;
        }
    }
    return false;
}

float CoPlanarFeature::GetOuterPlaneDistance(const CoPlanarFeature& other) const {
    if (&other == this) {
        return 0.0f;
    }
    std::scoped_lock lock(m_mutex, other.m_mutex);
    UpdateOuterPlanesLocked();
    other.UpdateOuterPlanesLocked();
    return OuterPlaneDistanceLocked(other);
}

// Finds the two closest corner pairs and measures from a corner to the edge they span. If this is
// a 2 x 2 square at the origin and the other spans x 2 to 3 and y -0.5 to 0.5, the closest corners
// are 1.118 apart but the result is 1. Overlap is not detected, so Merge also asks
// OuterPlanesTouchLocked.
float CoPlanarFeature::OuterPlaneDistanceLocked(const CoPlanarFeature& other) const {
    const std::array<glm::vec3, 4> mine = Corners(m_gravityOuterPlane);
    const std::array<glm::vec3, 4> theirs = Corners(other.m_gravityOuterPlane);
    constexpr float kFar = std::numeric_limits<float>::max();
    float best = kFar;
    float second = kFar;
    glm::vec3 a1(0.0f), b1(0.0f), a2(0.0f), b2(0.0f);
    for (const glm::vec3& a : mine) {
        for (const glm::vec3& b : theirs) {
            const float distance = glm::length(a - b);
            if (distance < best) {
                // The old best pair moves to second place; without this the runner-up would be
                // lost whenever a closer pair turns up.
                second = best;
                a2 = a1;
                b2 = b1;
                best = distance;
                a1 = a;
                b1 = b;
            } else if (distance < second) {
                second = distance;
                a2 = a;
                b2 = b;
            }
        }
    }
    // A rectangle of zero size has coinciding corners and can give the same pair twice, which
    // leaves no edge to measure to.
    if (a1 == a2 && b1 == b2) {
        return best;
    }
    if (a1 == a2) {
        return DistanceToSegment(a1, b1, b2);
    }
    return DistanceToSegment(b1, a1, a2);
}

// Outer planes.

const CoPlanarSettings& CoPlanarFeature::GetSettings() const {
    return m_settings != nullptr ? *m_settings : CoPlanarSettings::Defaults();
}

CoPlanarFeature::PlanarData CoPlanarFeature::GetOuterPlane(bool gravityAligned) const {
    std::lock_guard lock(m_mutex);
    UpdateOuterPlanesLocked();
    return gravityAligned ? m_gravityOuterPlane : m_outerPlane;
}

// Expects m_mutex to be held. Measures the face corners in several frames spun about the normal
// and keeps the one whose box has the smallest area, next to a box in the gravity rotation.
void CoPlanarFeature::UpdateOuterPlanesLocked() const {
    if (!m_outerPlanesDirty.load()) {
        return;
    }
    const CoPlanarSettings& settings = GetSettings();
    const float step = std::clamp(settings.GetSampleRotationStepSize(), 1.0f, 90.0f);
    const int count = settings.GetOuterPlaneSampleCount();
    // For a horizontal feature the last update stored its best rotation here, so the new search
    // starts from that one.
    const glm::quat g = m_gravityOuterPlane.rotation;
    std::vector<glm::quat> rotations(count);
    std::vector<glm::quat> inverses(count);
    for (int k = 0; k < count; ++k) {
        // A quaternion takes half the angle: with a step of 15, k = 2 turns by 30 degrees and
        // gives cos 15 = 0.966 and sin 15 = 0.259. Multiplying on the right of g spins about the
        // local Z axis, so the normal is kept; k = 0 is g itself.
        const float half = glm::radians(k * step) * 0.5f;
        rotations[k] = g * glm::quat(std::cos(half), 0.0f, 0.0f, std::sin(half));
        inverses[k] = glm::conjugate(rotations[k]) / glm::dot(rotations[k], rotations[k]);
    }
    const glm::quat inverseG = glm::conjugate(g) / glm::dot(g, g);
    std::vector<AABB> boxes(count);
    AABB gravityBox;
    bool any = false;
    plane::ForEachFaceCorners(m_scene, m_faces, [&](const glm::vec3 (&corners)[3]) {
        for (const glm::vec3& v : corners) {
            for (int k = 0; k < count; ++k) {
                boxes[k].AddPoint(inverses[k] * v);
            }
            gravityBox.AddPoint(inverseG * v);
        }
        any = true;
    });
    // fill stores m_boundaries in both planes, so the fragments have to be current before it runs.
    UpdateBoundariesLocked();
    if (!any) {
        // No live source: the planes keep their sizes of zero, invalid.
        m_outerPlane.valid = false;
        m_gravityOuterPlane.valid = false;
        m_outerPlanesDirty.store(false);
        return;
    }
    int bestK = 0;
    for (int k = 1; k < count; ++k) {
        // The strict comparison keeps the lowest k on a tie, the smallest turn from g. boxes[0] is
        // the starting candidate, so the sample count has to be at least 1.
        if (BoxArea(boxes[k]) < BoxArea(boxes[bestK])) {
            bestK = k;
        }
    }
    glm::quat outerRotation = rotations[bestK];
    AABB outerBox = boxes[bestK];
    glm::quat gravityRotation = g;
    AABB gravityOuterBox = gravityBox;
    if (BoxArea(boxes[bestK]) > BoxArea(gravityBox)) {
        outerRotation = g;
        // In a horizontal plane gravity prefers no direction, so the tightest rectangle serves as
        // the gravity aligned one too.
        outerBox = gravityBox;
    } else if (m_gravityOuterPlane.type == kPlaneHorizontal) {
        gravityRotation = rotations[bestK];
        gravityOuterBox.SetFromCorners(boxes[bestK].min, boxes[bestK].max);
    }
    auto fill = [this](PlanarData& record, const glm::quat& rotation, const AABB& box) {
        record.height = box.max.y - box.min.y;
        record.width = box.max.x - box.min.x;
        const glm::vec3 centre = (box.min + box.max) * 0.5f;
        record.rotation = rotation;
        // x and y come from the box but z from the seed's plane, which puts the centre on that
        // plane. For corners with z from 1.99 to 2.03 and a distance of 2, z is 2 and not the
        // box's middle of 2.01.
        record.position = rotation * glm::vec3(centre.x, centre.y, m_plane.distance);
        // The record lives on between updates and AddPoint extends the box, so the old extent has
        // to go first.
        record.bounds.Reset();
        for (const glm::vec3& corner : AABBCorners(box)) {
            record.bounds.AddPoint(rotation * corner);
        }
        record.valid = record.width * record.height >= GetSettings().GetMinOuterPlaneArea();
        record.flags = m_semanticFlags;
        record.boundaries = m_boundaries;
    };
    fill(m_outerPlane, outerRotation, outerBox);
    fill(m_gravityOuterPlane, gravityRotation, gravityOuterBox);
    m_outerPlanesDirty.store(false);
}

}  // namespace qv
