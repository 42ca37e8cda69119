// CoPlanarFeature: one planar patch of the observed geometry, its boundary
// fragments, and the plane rectangles derived from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/plane.h>
#include <dorvalescene/resources/meshtopology.h>
#include <utils/uuid.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class ConvexHull;
class CoPlanarSettings;
class MeshEntry;
class NodeBase;
class Scene;

// Orientation and semantic bits of plane results; the values of the planes
// query flags.
constexpr int32_t kPlaneVertical = 0x1;
constexpr int32_t kPlaneHorizontal = 0x2;
constexpr int32_t kPlaneArbitrary = 0x4;
constexpr uint32_t kPlaneSemanticCeiling = 0x40;
constexpr uint32_t kPlaneSemanticFloor = 0x80;
constexpr uint32_t kPlaneSemanticWall = 0x100;

// A rim edge: two welded vertex indices of a mesh entry, the lower first.
using BoundaryEdge = MeshEdge;
using BoundaryEdgeSet = std::unordered_set<BoundaryEdge, MeshEdgeHash>;

// One connected fragment of a feature's faces in one mesh entry.
//
// Threads. The growth fields (node, entry, edges, faces, bounds) are written
// only while the feature that makes the record builds it, before any other
// thread can see it; afterwards they never change, so any thread reads them
// without a lock. The loops and the hull are added once, by finalisation,
// under the record's own mutex (a record is shared by a feature, its copies
// and their plane results, which may live on different threads); read them
// through the accessors.
class BoundaryData {
public:
    std::weak_ptr<NodeBase> sourceNode;  // the MeshNode
    std::weak_ptr<MeshEntry> meshEntry;
    BoundaryEdgeSet edges;               // every rim edge
    std::unordered_set<uint32_t> faces;  // the fragment's faces
    AABB bounds;                         // world box of the rim edges' end points

    // Empty until finalised.
    BoundaryEdgeSet GetOuterLoop() const;
    std::vector<BoundaryEdgeSet> GetHoles() const;
    // Null until finalised.
    std::shared_ptr<const ConvexHull> GetHull() const;
    bool HasHull() const { return GetHull() != nullptr; }

private:
    friend class CoPlanarFeature;

    mutable std::mutex m_mutex;  // guards the three below
    bool m_sorted = false;
    BoundaryEdgeSet m_outerLoop;
    std::vector<BoundaryEdgeSet> m_holes;
    std::shared_ptr<const ConvexHull> m_hull;
};

using BoundaryList = std::vector<std::shared_ptr<BoundaryData>>;

// A set of triangles, possibly from several nodes and mesh entries, whose
// normals agree within "CoPlanarNormalThreshold" and whose corners lie
// within "CoPlanarHalfThicknessThreshold" of one plane (the plane of the seed
// face). Its boundaries, outer planes and inner planes are derived on demand,
// each behind its own dirty flag.
//
// Threads. Every member takes the feature's mutex, so a feature may be read
// from any number of threads. Growth (AddFace, Merge into it) is for the
// feature's owner: a cache block builds its features and then publishes them
// as const (GeometryCacheBlock::GetCoPlanarFeatures); whoever wants to merge
// published features takes copies (the copy constructor) and merges into
// those. The derived data of a published feature is computed once, by the
// first caller, under the mutex, and copies share its boundary records, whose
// finalisation is serialised by the record's own mutex. Merge locks both
// features (deadlock-free whatever the order of two concurrent merges).
// Getters return copies, so nothing handed out changes afterwards.
class CoPlanarFeature {
public:
    using FaceSet = std::unordered_set<uint32_t>;
    using EntryFaces = std::unordered_map<uint64_t, FaceSet>;  // mesh entry id -> faces
    using FaceMap = std::unordered_map<Uuid, EntryFaces>;       // source node id -> entries

    // One plane result: a rectangle in world space.
    struct PlanarData {
        uint64_t id = 0;  // the feature's identifier
        bool valid = false;
        int32_t type = kPlaneArbitrary;  // orientation
        uint32_t flags = 0;              // semantic bits
        glm::vec3 position{0.0f};        // centre
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // local +Z is the normal
        float width = 0.0f;   // along local X
        float height = 0.0f;  // along local Y
        AABB bounds;
        BoundaryList boundaries;
    };

    // A feature from face seedFace of entry, placed by worldTransform (the
    // record's transform), whose source nodes are looked up in scene and
    // which is tested with settings (the scene's sensing settings; neither
    // owned, both may be null, the defaults then). Takes the next identifier
    // (process-wide, from 1).
    CoPlanarFeature(Scene* scene, const CoPlanarSettings* settings, uint32_t seedFace,
                    const std::shared_ptr<MeshEntry>& entry, const std::shared_ptr<NodeBase>& sourceNode,
                    const glm::mat4& worldTransform);
    // Keeps the identifier and everything derived; shares the boundary
    // records.
    CoPlanarFeature(const CoPlanarFeature& other);
    CoPlanarFeature& operator=(const CoPlanarFeature&) = delete;
    virtual ~CoPlanarFeature();

    // The growth test: adds face when its normal (signed) is within the normal
    // threshold and its corners within the half thickness of the plane.
    // False when refused or when entry or node is gone.
    bool AddFace(uint32_t face, const std::weak_ptr<MeshEntry>& entry, const std::weak_ptr<NodeBase>& sourceNode,
                 const glm::mat4& worldTransform);
    // Absorbs other's faces when the two are coplanar and close (centres
    // within "CoPlanarDistanceThreshold", rectangles touching, or a corner
    // within the threshold of the other's edge). other is left unchanged.
    bool Merge(const CoPlanarFeature& other);

    uint64_t GetID() const { return m_id; }
    Scene* GetScene() const { return m_scene; }
    const Plane& GetPlane() const { return m_plane; }
    int32_t GetOrientation() const { return m_orientation; }
    uint32_t GetSemanticFlags() const;
    const glm::quat& GetFrameRotation() const { return m_frameRotation; }
    FaceMap GetFaces() const;
    size_t GetFaceCount() const;

    // The least-area rectangle over the sampled rotations, or with gravity
    // the one whose +Y is as close to world up as the plane allows (for a
    // horizontal feature the least-area one too).
    PlanarData GetOuterPlane(bool gravityAligned) const;
    // One rectangle per finalised boundary fragment, largest first. Only
    // fragments that had a hull when the list was made yield one: finalise
    // first.
    std::vector<PlanarData> GetInnerPlanes(bool gravityAligned) const;
    // The connected fragments, rebuilt for the sources whose faces changed.
    BoundaryList GetBoundaries() const;
    // Rebuilds the fragments, then sorts the rim of each fragment that has no
    // hull yet into loops and builds its convex hull.
    void FinalizeBoundaries() const;

    // Proximity of the two gravity outer rectangles.
    float GetOuterPlaneDistance(const CoPlanarFeature& other) const;
    bool OuterPlanesTouch(const CoPlanarFeature& other) const;

    // flags without the semantic bits the orientation rules out: vertical
    // drops floor and ceiling, horizontal drops wall, arbitrary drops all
    // three.
    static uint32_t FilterSemanticFlags(int32_t orientation, uint32_t flags);

    // The settings it was made with; the defaults without any.
    const CoPlanarSettings& GetSettings() const;

private:
    // Under m_mutex.
    void InsertFaceLocked(const Uuid& node, uint64_t entry, uint32_t face);
    void UpdateOuterPlanesLocked() const;
    void UpdateBoundariesLocked() const;
    void UpdateInnerPlanesLocked() const;
    float OuterPlaneDistanceLocked(const CoPlanarFeature& other) const;
    bool OuterPlanesTouchLocked(const CoPlanarFeature& other) const;
    bool AddFaceToBoundary(uint32_t seed, const FaceSet& featureFaces, const MeshAdjacency& adjacency,
                           BoundaryData& record, FaceSet& visited) const;
    // Under record.m_mutex.
    bool SortBoundaryEdgesLocked(BoundaryData& record) const;
    void CreateInnerPlaneFromBoundary(const std::shared_ptr<BoundaryData>& record,
                                      std::vector<PlanarData>& list) const;
    void CreateGravityInnerPlaneFromBoundary(const std::shared_ptr<BoundaryData>& record,
                                             std::vector<PlanarData>& list) const;
    PlanarData MakeInnerPlane(const std::shared_ptr<BoundaryData>& record, const AABB& box,
                              const glm::quat& rectRotation) const;

    const uint64_t m_id;
    Scene* const m_scene;  // not owned: where source nodes are looked up
    const CoPlanarSettings* const m_settings;  // not owned; may be null
    const Plane m_plane;
    const int32_t m_orientation;
    const glm::quat m_frameRotation;

    mutable std::mutex m_mutex;
    mutable std::atomic<bool> m_boundariesDirty{true};
    mutable std::atomic<bool> m_outerPlanesDirty{true};
    mutable std::atomic<bool> m_innerPlanesDirty{true};
    uint32_t m_semanticFlags = 0;
    FaceMap m_faces;
    mutable std::unordered_set<Uuid> m_dirtySources;
    mutable BoundaryList m_boundaries;
    mutable PlanarData m_outerPlane;
    mutable PlanarData m_gravityOuterPlane;
    mutable std::vector<PlanarData> m_innerPlanes;
    mutable std::vector<PlanarData> m_gravityInnerPlanes;

    struct Seed;
    static Seed MakeSeed(const CoPlanarSettings& settings, uint32_t face, const std::shared_ptr<MeshEntry>& entry,
                         const std::shared_ptr<NodeBase>& sourceNode, const glm::mat4& worldTransform);
    CoPlanarFeature(const Seed& seed, Scene* scene, const CoPlanarSettings* settings);
};

using CoPlanarFeaturePtr = std::shared_ptr<CoPlanarFeature>;
using CoPlanarFeatureList = std::vector<std::shared_ptr<const CoPlanarFeature>>;

}  // namespace qv
