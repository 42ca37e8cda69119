// GeometryCacheBlock: capture passes, record removal and merging, drawing,
// and the block queries.
#include <dorvalesensing/nodes/geometrycacheblock.h>

#include <algorithm>
#include <chrono>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/geometryepoch.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalescene/renderers/bvcube.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <logging/logger.h>
#include <utils/testpoint.h>

#include <dorvalegeometry/plane/coplanarsupport.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

namespace {

// Keeps, for one cube of space, the mesh faces observed in it, and answers queries from them.
// Records live in an immutable list behind a shared pointer: writers take the block's mutex, edit
// a copy and publish it, while readers go on with the list they fetched. Capture passes, merges of
// given faces and object removal are the three writers. Each raises a flag that makes the next
// plane request rebuild the coplanar features from the records. Drawing and the free query
// functions at the end only read the blocks.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The record of node and entry in list; null when none.
GeometryCacheData* FindRecord(GeometryCacheBlock::RecordList& list, const std::weak_ptr<NodeBase>& node,
                              const std::weak_ptr<MeshEntry>& entry) {
    for (GeometryCacheData& record : list) {
        if (record.IsOf(node, entry)) {
            return &record;
        }
    }
    return nullptr;
}

// The cast is sound because the other overload only reads the list, and its result leaves here as
// a pointer to const.
const GeometryCacheData* FindRecord(const GeometryCacheBlock::RecordList& list, const std::weak_ptr<NodeBase>& node,
                                    const std::weak_ptr<MeshEntry>& entry) {
    return FindRecord(const_cast<GeometryCacheBlock::RecordList&>(list), node, entry);
}

// Whether list holds a record of node and every record of node is complete.
bool HasOnlyCompleteRecordsOf(const GeometryCacheBlock::RecordList& list, const std::weak_ptr<NodeBase>& node) {
    // Stays false for a node without records, so a node met for the first time is not mistaken for
    // a finished one.
    bool found = false;
    for (const GeometryCacheData& record : list) {
        if (record.IsOfNode(node)) {
            if (!record.IsComplete()) {
                return false;
            }
            found = true;
        }
    }
    return found;
}

}  // namespace

std::string Vec3ToString(const glm::vec3& value) {
    return std::to_string(value.x) + ", " + std::to_string(value.y) + ", " + std::to_string(value.z);
}

// The key counts in whole blocks and names the centre: key (1, 0, -1) with block size 2 puts the
// centre at (2, 0, -2). Both lists start out empty rather than null, so readers can dereference
// them before the first capture.
GeometryCacheBlock::GeometryCacheBlock(Scene* scene, float blockSize, const glm::vec3& key)
    : NodeBase(scene, "GeometryCacheBlock(" + Vec3ToString(key), Uuid()),
      m_key(key),
      m_box(OBB::FromPose(key * blockSize, glm::vec3(blockSize), glm::quat(1.0f, 0.0f, 0.0f, 0.0f))),
      m_records(std::make_shared<const RecordList>()),
      m_features(std::make_shared<const CoPlanarFeatureList>()) {
    SetNodeType(NodeType::GeometryCacheBlock);
    SetSelectable(false);
    SetScalable(false);
    SetLocalScale(glm::vec3(blockSize));
    SetLocalPosition(key * blockSize);
}

GeometryCacheBlock::~GeometryCacheBlock() = default;

// Copies the records themselves, not just the pointer, so the caller may edit the result while
// others still read the published list.
std::shared_ptr<GeometryCacheBlock::RecordList> GeometryCacheBlock::CopyData() const {
    return std::make_shared<RecordList>(*GetData());
}

// A block also counts as dirty while one of its records is incomplete, even when the node itself
// has nothing to update. A block without records depends on the node's own flag alone.
bool GeometryCacheBlock::IsDirty() {
    if (NodeBase::IsDirty()) {
        return true;
    }
    RecordListPtr records = GetData();
    for (const GeometryCacheData& record : *records) {
        if (!record.IsComplete()) {
            return true;
        }
    }
    return false;
}

// Anything that dirties the node also invalidates its features, since they are built from the same
// records.
void GeometryCacheBlock::MarkDirty() {
    NodeBase::MarkDirty();
    m_featuresDirty.store(true);
}

// Plane finding.

std::shared_ptr<const CoPlanarFeatureList> GeometryCacheBlock::GetCoPlanarFeatures() {
    // Rebuilds on the caller's thread when needed, so the first request after a change pays for
    // it. The list returned stays valid for the caller even if a later rebuild replaces it.
    UpdateCoPlanarFeatures();
    return m_features.Load();
}

void GeometryCacheBlock::UpdateCoPlanarFeatures() {
    // Lets one rebuild run at a time. A second caller waits here and then normally finds the flag
    // cleared. This is not the mutex of the record writers, so a long rebuild does not hold up a
    // capture.
    std::lock_guard lock(m_featuresMutex);
    // The base class is asked on purpose. The block's own IsDirty is true as long as a record is
    // incomplete, which would force a rebuild on each request until all faces had been seen.
    if (!m_featuresDirty.load() && !NodeBase::IsDirty()) {
        return;
    }
    // Cleared before the records are read: a capture that lands during the
    // rebuild raises it again, and the next request builds once more.
    m_featuresDirty.store(false);
    std::vector<std::shared_ptr<CoPlanarFeature>> list;
    const CoPlanarSettings& settings = SceneSensing::CoPlanarSettingsOf(GetScene());
    const float minArea = settings.GetMinFragmentArea();
    const RecordListPtr records = GetData();
    for (const GeometryCacheData& record : *records) {
        std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
        std::shared_ptr<NodeBase> source = record.GetSource().lock();
        if (!entry || !source) {
            continue;
        }
        // Shared with GrowFeature, which adds the faces it takes. Each face of the record
        // therefore ends up in at most one feature and seeds none after it has been taken. The set
        // is per record, as face indices mean something only within one mesh entry.
        std::unordered_set<uint32_t> visited;
        const GeometryCacheData::FaceSetPtr faces = record.GetFaces();
        for (uint32_t face : *faces) {
            if (!visited.insert(face).second) {
                continue;
            }
            // A face without area has no plane to seed.
            glm::vec3 corners[3];
            // The cross product's length is twice the triangle's area. The negated comparison also
            // turns away NaN, which a plain test for <= 0 would let through.
            if (!plane::FaceCorners(*entry, face, record.GetTransform(), corners) ||
                !(glm::length(glm::cross(corners[1] - corners[0], corners[2] - corners[0])) > 0.0f)) {
                continue;
            }
            auto feature = std::make_shared<CoPlanarFeature>(GetScene(), &settings, face, entry, source,
                                                             record.GetTransform());
            GrowFeature(record, visited, *faces, *feature, face);
            bool absorbed = false;
            // Growth stops at the borders of a record, so coplanar patches from different entries
            // or unconnected parts meet only here. The first existing feature that accepts the
            // patch takes it, and the patch is not listed separately.
            for (const std::shared_ptr<CoPlanarFeature>& existing : list) {
                if (existing->Merge(*feature)) {
                    absorbed = true;
                    break;
                }
            }
            if (!absorbed) {
                const CoPlanarFeature::PlanarData outer = feature->GetOuterPlane(false);
                // The limit applies to the outer rectangle, not to the summed triangles, and only
                // to a patch that no listed feature absorbed. With a minimum of 0.01, a patch of
                // 0.05 by 0.1 has 0.005 and is left out.
                if (outer.width * outer.height >= minArea) {
                    list.push_back(std::move(feature));
                }
            }
        }
    }
    std::vector<std::pair<float, std::shared_ptr<CoPlanarFeature>>> byArea;
    byArea.reserve(list.size());
    for (std::shared_ptr<CoPlanarFeature>& feature : list) {
        // Measured again because a feature may have grown through merges since it was listed.
        // Storing the area beside the feature spares the sort from computing it at each
        // comparison.
        const CoPlanarFeature::PlanarData outer = feature->GetOuterPlane(false);
        byArea.emplace_back(outer.width * outer.height, std::move(feature));
    }
    // Largest first. The order of features with equal area is not fixed.
    std::sort(byArea.begin(), byArea.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto published = std::make_shared<CoPlanarFeatureList>();
    published->reserve(byArea.size());
    for (auto& [area, feature] : byArea) {
        published->push_back(std::move(feature));
    }
    // The finished list goes out in one step, so a reader sees either the old features or all of
    // the new ones.
    m_features.Store(std::move(published));
}

// Flood fill from the seed across shared edges, with an explicit stack so that a large flat mesh
// cannot exhaust the call stack. The feature already holds the seed, and the caller has marked it
// visited. Only faces in the given set take part, so growth does not leave what has been observed.
void GeometryCacheBlock::GrowFeature(const GeometryCacheData& record, std::unordered_set<uint32_t>& visited,
                                     const std::unordered_set<uint32_t>& faces, CoPlanarFeature& feature,
                                     uint32_t seed) {
    std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
    std::shared_ptr<NodeBase> source = record.GetSource().lock();
    if (!entry || !source) {
        return;
    }
    const std::shared_ptr<const MeshAdjacency> adjacency = entry->GetAdjacency();
    std::vector<uint32_t> stack{seed};
    while (!stack.empty()) {
        const uint32_t face = stack.back();
        stack.pop_back();
        const std::vector<MeshEdge>* edges = adjacency->EdgesOf(face);
        if (edges == nullptr) {
            continue;
        }
        for (const MeshEdge& edge : *edges) {
            const std::vector<uint32_t>* users = adjacency->FacesOf(edge);
            if (users == nullptr) {
                continue;
            }
            for (uint32_t next : *users) {
                // The two set lookups come first because AddFace changes the feature when it
                // accepts. A rejected face is not marked: it may be offered again from another
                // neighbour, or seed a feature of its own later.
                if (faces.count(next) != 0 && visited.count(next) == 0 &&
                    feature.AddFace(next, entry, source, record.GetTransform())) {
                    visited.insert(next);
                    stack.push_back(next);
                }
            }
        }
    }
}

void GeometryCacheBlock::RecalculateAABB() {
    // The scale is the full edge length, hence the half: centre (2, 0, -2) and scale 2 give the
    // corners (1, -1, -3) and (3, 1, -1). Blocks whose keys differ by one along an axis share a
    // face.
    RecalculateAABBWith([this] {
        const glm::vec3 position = GetLocalPosition();
        const glm::vec3 half = GetLocalScale() * 0.5f;
        AABB own;
        own.SetFromCorners(position - half, position + half);
        return own;
    });
}

// The caller must hold m_mutex. The list may not be changed after this call, since readers use it
// without a lock. The epoch moves on only once the new list is in place.
void GeometryCacheBlock::PublishLocked(std::shared_ptr<const RecordList> records) {
    m_records.Store(std::move(records));
    GeometryEpoch::Bump();
}

// Separate from publishing because a capture can have a change to report without a new list. The
// time is wall-clock milliseconds, so it can jump when the system clock is set.
void GeometryCacheBlock::StampChangeLocked() {
    m_featuresDirty.store(true);
    m_lastChangeTimeMs.store(NowMs());
}

// One capture pass. Meshes that the mode allows to be taken whole get complete records at once;
// the rest go through a face query limited to the block. A new list is published only if something
// changed, so a pass over a finished block causes no rebuild.
void GeometryCacheBlock::CaptureGeometry(const CaptureView& view) {
    const RecordListPtr base = GetData();
    std::vector<std::shared_ptr<MeshNode>> candidates;
    if (Scene* scene = GetScene()) {
        if (std::shared_ptr<SceneGraph> room = scene->GetRoomSceneGraph()) {
            for (const VolumeQueryResult& found : QuerySceneGraphInOBB(*room, m_box, kVolumeFilterObservableMeshes)) {
                if (auto node = std::dynamic_pointer_cast<MeshNode>(found.node.lock())) {
                    candidates.push_back(std::move(node));
                }
            }
        }
    }

    std::lock_guard lock(m_mutex);
    std::shared_ptr<RecordList> working;
    bool changed = false;
    // Copies on first need, so a pass that finds nothing to add does not pay for a copy of all the
    // records.
    auto ensureWorking = [&] {
        if (!working) {
            working = std::make_shared<RecordList>(*base);
        }
    };
    std::vector<std::weak_ptr<MeshNode>> faceList;
    for (const std::shared_ptr<MeshNode>& node : candidates) {
        const AABB nodeBox = node->GetAABB();
        // Two independent reasons to take a mesh whole: its box lies within the block, or its box
        // lies within the view frustum. Each counts only when its bit is set in the capture mode.
        const bool whole = ((view.captureMode & kCaptureModeFullBlock) != 0 && AABBInOBB(nodeBox, m_box)) ||
                           ((view.captureMode & kCaptureModeFullMesh) != 0 && AABBInFrustum(nodeBox, view.planes));
        if (whole) {
            ensureWorking();
            // The call stands on the left of the || so that it runs for each such node. The other
            // way round, the first change would short-circuit it and later meshes would be
            // skipped.
            changed = AddWholeMeshes(node, *working) || changed;
        } else if (!HasOnlyCompleteRecordsOf(*base, node)) {
            // Nodes whose records are all complete are left out here, which spares them the face
            // query.
            faceList.push_back(node);
        }
    }
    if (!faceList.empty()) {
        for (const NodeOverlap& overlap : QueryMeshNodeFacesInOBB(faceList, m_box, kVolumeFilterObservableMeshes)) {
            for (const OverlapRecord& record : overlap.records) {
                if (record.sourceNode.expired() || record.meshEntry.expired()) {
                    continue;
                }
                // Looks in the working copy once there is one, so records added earlier in this
                // pass are found and not added twice.
                const RecordList& list = working ? *working : *base;
                const GeometryCacheData* found = FindRecord(list, record.sourceNode, record.meshEntry);
                if (found != nullptr && found->IsComplete()) {
                    continue;
                }
                if (found != nullptr) {
                    // Published records never change: the pass works on a copy.
                    GeometryCacheData updated = *found;
                    if (updated.UpdateFaces(record, view)) {
                        ensureWorking();
                        *FindRecord(*working, record.sourceNode, record.meshEntry) = std::move(updated);
                        changed = true;
                    }
                } else {
                    ensureWorking();
                    // Starts a record from the overlap and the view; later passes extend it
                    // through UpdateFaces until it is complete.
                    working->emplace_back(record, view);
                    changed = true;
                }
            }
        }
    }
    // Reads and clears the flag in one step, so a removal is reported by one pass and a request
    // raised afterwards is kept for the next.
    if (m_forceChanged.exchange(false)) {
        changed = true;
    }
    if (changed) {
        // Empty when only the forced flag caused the change. The published list then stays, and
        // just the time and the feature flag are renewed.
        if (working) {
            PublishLocked(std::move(working));
        }
        StampChangeLocked();
    }
    UpdateIfDirty();
}

// Gives each entry of the node's mesh a complete record in the list, which must be the caller's
// private copy. Returns true if at least one was added, and false for a node that is gone, is no
// mesh node or has no mesh.
bool GeometryCacheBlock::AddWholeMeshes(const std::weak_ptr<NodeBase>& weakNode, RecordList& list) {
    auto node = std::dynamic_pointer_cast<MeshNode>(weakNode.lock());
    std::shared_ptr<Mesh> mesh = node ? node->GetMesh() : nullptr;
    if (!mesh) {
        return false;
    }
    bool added = false;
    const std::weak_ptr<NodeBase> source = node;
    for (const std::shared_ptr<MeshEntry>& entry : mesh->GetMeshEntries()) {
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const GeometryCacheData& record) { return record.IsOf(source, entry); });
        if (found != list.end()) {
            if (found->IsComplete()) {
                continue;
            }
            // A partial record is replaced, not extended. Erasing it first keeps to one record per
            // node and entry, which the lookups rely on because they stop at the first match.
            list.erase(found);
        }
        list.emplace_back(source, entry);
        added = true;
    }
    return added;
}

// Drops all records of the node, one for each mesh entry it had here. With force, the block is
// published and marked dirty even when it held none.
void GeometryCacheBlock::RemoveObject(const std::weak_ptr<NodeBase>& node, bool force) {
    std::lock_guard lock(m_mutex);
    const RecordListPtr current = GetData();
    auto kept = std::make_shared<RecordList>();
    kept->reserve(current->size());
    bool erased = false;
    for (const GeometryCacheData& record : *current) {
        if (record.IsOfNode(node)) {
            if (SceneSensing* sensing = SceneSensing::Of(GetScene())) {
                // The renderer keeps its own data under the record's id, so it has to be told
                // while the id is still at hand.
                sensing->GetObservedGeometryCacheRenderer().RemoveCacheData(record.GetID());
            }
            erased = true;
        } else {
            kept->push_back(record);
        }
    }
    if (erased || force) {
        PublishLocked(std::move(kept));
        // The change time is not set here. The flag makes the next capture set it, even if that
        // pass finds nothing new.
        m_forceChanged.store(true);
        MarkDirty();
    }
}

// Adds listed faces to the record of node and entry, or creates that record. Returns false if the
// node, its mesh or the entry index does not fit; the edited copy is then thrown away and the
// published list stays as it was.
bool GeometryCacheBlock::AddFacesToCache(const std::shared_ptr<NodeBase>& node, uint32_t meshEntryIndex,
                                         const std::unordered_set<uint32_t>& faces) {
    std::lock_guard lock(m_mutex);
    auto records = CopyData();
    // Under the block's lock: another merge into the block waits until this
    // one's list is published, so neither makes a second record of the same
    // entry or loses the other's faces.
    ReachTestPoint("block.records-copied", this);
    size_t dropped = 0;
    bool merged = false;
    for (GeometryCacheData& record : *records) {
        std::shared_ptr<NodeBase> source = record.GetSource().lock();
        // The null check matters: without it, a record whose source is gone would match a null
        // node.
        if (source && source == node && record.GetEntryIndex() == meshEntryIndex) {
            dropped = record.AddFaces(faces);
            merged = true;
            break;
        }
    }
    if (!merged) {
        auto meshNode = std::dynamic_pointer_cast<MeshNode>(node);
        const bool meshType = node && (node->GetNodeType() == NodeType::MeshNode || node->GetNodeType() == NodeType::Primitive);
        if (!meshType || !meshNode) {
            LOG_ERROR("Invalid node type for source object of Geometry Cache Block");
            return false;
        }
        std::shared_ptr<Mesh> mesh = meshNode->GetMesh();
        if (!mesh) {
            LOG_ERROR("No mesh found for source object of Geometry Cache Block");
            return false;
        }
        const Mesh::EntryList entries = mesh->GetMeshEntries();
        // The index comes from the caller, so it is checked before it is used on the entry list.
        if (meshEntryIndex >= entries.size()) {
            LOG_ERROR("Invalid mesh entry index for source object of Geometry Cache Block");
            return false;
        }
        const std::shared_ptr<MeshEntry>& entry = entries[meshEntryIndex];
        // The record is complete once it holds every face of the entry that
        // overlaps the block, and every face the file lists: a record saved
        // whole (faces beyond the block) is complete again when loaded.
        GeometryCacheData::FaceSet expected = faces;
        for (const NodeOverlap& overlap : QueryMeshNodeFacesInOBB({meshNode}, m_box, kVolumeFilterObservableMeshes)) {
            for (const OverlapRecord& record : overlap.records) {
                if (record.meshEntry.lock() == entry && record.faces) {
                    expected.insert(record.faces->begin(), record.faces->end());
                }
            }
        }
        const uint32_t entryFaces = static_cast<uint32_t>(entry->GetIndices().size() / 3);
        uint32_t faceCount = 0;
        for (uint32_t face : expected) {
            // Indices past the end must not count, or the record would wait for faces that cannot
            // arrive. An entry with 36 indices has 12 faces; if faces 0, 5 and 14 are expected,
            // the count is 2.
            faceCount += face < entryFaces ? 1 : 0;
        }
        records->emplace_back(std::weak_ptr<NodeBase>(node), entry, faceCount, faces, &dropped);
    }
    if (dropped > 0) {
        LOG_WARNING("AddFacesToCache left out %zu face indices past the mesh entry's faces in %s", dropped,
                    GetName().c_str());
    }
    // Runs even when the faces were already present, so a successful call always sets the change
    // time and causes a feature rebuild.
    PublishLocked(std::move(records));
    StampChangeLocked();
    return true;
}

// Draws the block's box for inspection. Returns true on each path, so having nothing to draw is
// not reported as a failure.
bool GeometryCacheBlock::Render(const RenderContext& context) {
    if (!IsEnabled()) {
        return true;
    }
    const bool empty = IsEmpty();
    const SceneSensing* sensing = SceneSensing::Of(GetScene());
    if (sensing == nullptr) {
        return true;
    }
    const ObservedGeometrySettings& settings = sensing->GetObservedGeometrySettings();
    // Hiding the blocks wins over showing empty ones: an empty block is drawn only with both
    // settings on.
    if ((!settings.GetShowEmptyCacheBlocks() && empty) || !settings.GetShowCacheBlocks()) {
        return true;
    }
    if (context.boundingBoxCube == nullptr) {
        return true;
    }
    BVCube& cube = *context.boundingBoxCube;
    const glm::vec4 previous = cube.GetColor();
    // The colour for an empty block overrides the other two, whether or not the block is dirty.
    glm::vec3 color = IsDirty() ? settings.GetDirtyBlockColor() : settings.GetCleanBlockColor();
    if (empty) {
        color = settings.GetEmptyBlockColor();
    }
    cube.SetColor(glm::vec4(color, 1.0f));
    cube.RenderAABB(context, GetAABB());
    // The cube belongs to the context, not to this block, so its colour is put back for whoever
    // draws with it next.
    cube.SetColor(previous);
    return true;
}

// A coarse query that compares boxes only. A block overlapping the box is returned even if none of
// its faces lies inside.
std::vector<VolumeQueryResult> QueryBlocksInOBB(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                                const OBB& box) {
    std::vector<VolumeQueryResult> results;
    for (const std::weak_ptr<GeometryCacheBlock>& weak : blocks) {
        std::shared_ptr<GeometryCacheBlock> block = weak.lock();
        if (block && AABBOverlapsOBB(block->GetAABB(), box)) {
            results.push_back(VolumeQueryResult{{}, block});
        }
    }
    return results;
}

// The fine query: for each block that touches the box, the observed faces in it, grouped by
// record. Blocks that contribute no face are left out of the result.
std::vector<NodeOverlap> QueryBlockFacesInOBB(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                              const OBB& box) {
    std::vector<NodeOverlap> results;
    for (const std::weak_ptr<GeometryCacheBlock>& weak : blocks) {
        std::shared_ptr<GeometryCacheBlock> block = weak.lock();
        if (!block) {
            continue;
        }
        const AABB blockBox = block->GetAABB();
        if (!AABBOverlapsOBB(blockBox, box)) {
            continue;
        }
        // When the whole block lies in the box, its faces are taken without testing them one by
        // one. That includes faces of meshes captured whole which reach beyond the block.
        const bool inside = AABBInOBB(blockBox, box);
        NodeOverlap overlap;
        const auto records = block->GetData();
        for (const GeometryCacheData& record : *records) {
            const GeometryCacheData::FaceSetPtr faces = record.GetFaces();
            if (inside) {
                if (!faces->empty()) {
                    OverlapRecord taken;
                    taken.sourceNode = record.GetSource();
                    taken.meshEntry = record.GetEntry();
                    // A copy of its own, so the caller may change the result without touching the
                    // set that the published record shares.
                    taken.faces = std::make_shared<std::unordered_set<uint32_t>>(*faces);
                    taken.worldTransform = record.GetTransform();
                    overlap.records.push_back(std::move(taken));
                }
                continue;
            }
            // Held as shared pointers for the rest of the step, so neither the node nor the entry
            // can vanish during the face test.
            std::shared_ptr<NodeBase> source = record.GetSource().lock();
            std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
            if (!source || !entry) {
                continue;
            }
            // The record's faces are passed along as a filter: a face that lies in the box but has
            // not been observed is not reported.
            OverlapRecord found = GetEntryFacesInOBB(entry, record.GetTransform(), box, faces.get());
            if (!found.faces->empty()) {
                found.sourceNode = source;
                overlap.records.push_back(std::move(found));
            }
        }
        if (!overlap.records.empty()) {
            overlap.node = block;
            results.push_back(std::move(overlap));
        }
    }
    return results;
}

}  // namespace qv
