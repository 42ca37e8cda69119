// GeometryCacheData: construction and the capture of faces.
#include <dorvalesensing/nodes/geometrycachedata.h>

#include <glm/geometric.hpp>

#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>

namespace qv {

namespace {

// Remembers which faces of one mesh entry on one node have been captured. A record names its node
// and entry by weak pointers, so it keeps neither alive. Construction copies the node's world
// transform and finds the entry's place in its mesh; UpdateFaces then takes in faces from an
// overlap, using that transform for its camera test. The face set is replaced by a new one rather
// than edited, so a holder of the old set sees no change.
std::atomic<uint64_t> g_nextRecordId{1};

bool SameOwner(const std::weak_ptr<NodeBase>& a, const std::weak_ptr<NodeBase>& b) {
    // Compares control blocks without locking, so a node can still be matched after it has
    // expired; comparing locked pointers would make two expired nodes look equal.
    return !a.owner_before(b) && !b.owner_before(a);
}

// The members of faces below faceCount; counts the others in dropped.
std::shared_ptr<GeometryCacheData::FaceSet> FacesBelow(const GeometryCacheData::FaceSet& faces, uint32_t faceCount,
                                                       size_t& dropped) {
    auto kept = std::make_shared<GeometryCacheData::FaceSet>();
    kept->reserve(faces.size());
    for (uint32_t face : faces) {
        if (face < faceCount) {
            kept->insert(face);
        } else {
            ++dropped;
        }
    }
    return kept;
}

}  // namespace

GeometryCacheData::GeometryCacheData(const OverlapRecord& overlap, const CaptureView& view)
    : m_source(overlap.sourceNode),
      m_entry(overlap.meshEntry),
      m_faceCount(overlap.faces ? static_cast<uint32_t>(overlap.faces->size()) : 0),
      m_id(g_nextRecordId.fetch_add(1)),
      m_faces(std::make_shared<const FaceSet>()) {
    // The transform must come before the faces, because UpdateFaces places the triangles in the
    // world with it.
    UpdateTransform();
    UpdateEntryIndex();
    UpdateFaces(overlap, view);
}

GeometryCacheData::GeometryCacheData(const std::weak_ptr<NodeBase>& source, const std::weak_ptr<MeshEntry>& entry)
    : m_source(source), m_entry(entry), m_id(g_nextRecordId.fetch_add(1)) {
    m_faceCount = EntryFaceCount();
    auto all = std::make_shared<FaceSet>();
    all->reserve(m_faceCount);
    for (uint32_t face = 0; face < m_faceCount; ++face) {
        all->insert(face);
    }
    m_faces = std::move(all);
    UpdateTransform();
    UpdateEntryIndex();
}

GeometryCacheData::GeometryCacheData(const std::weak_ptr<NodeBase>& source, const std::weak_ptr<MeshEntry>& entry,
                                     uint32_t faceCount, const FaceSet& faces, size_t* droppedFaces)
    : m_source(source), m_entry(entry), m_faceCount(faceCount), m_id(g_nextRecordId.fetch_add(1)) {
    size_t dropped = 0;
    // The ids are checked against the entry's present face count, while m_faceCount keeps the
    // number passed in. An expired entry counts 0 faces, so all the ids are dropped.
    m_faces = FacesBelow(faces, EntryFaceCount(), dropped);
    if (droppedFaces != nullptr) {
        *droppedFaces = dropped;
    }
    UpdateTransform();
    UpdateEntryIndex();
}

bool GeometryCacheData::IsOf(const std::weak_ptr<NodeBase>& node, const std::weak_ptr<MeshEntry>& entry) const {
    return SameOwner(m_source, node) && !m_entry.owner_before(entry) && !entry.owner_before(m_entry);
}

bool GeometryCacheData::IsOfNode(const std::weak_ptr<NodeBase>& node) const {
    return SameOwner(m_source, node);
}

uint32_t GeometryCacheData::EntryFaceCount() const {
    std::shared_ptr<MeshEntry> entry = m_entry.lock();
    // Three indices make one face and a remainder is ignored: 10 indices count as 3 faces.
    return entry ? static_cast<uint32_t>(entry->GetIndices().size() / 3) : 0;
}

void GeometryCacheData::UpdateTransform() {
    std::shared_ptr<NodeBase> source = m_source.lock();
    m_transform = source ? source->GetWorldTransform() : glm::mat4(1.0f);
}

void GeometryCacheData::UpdateEntryIndex() {
    // 0 is the first entry's index and also the result when none is found, as when the node or
    // entry is gone or the mesh no longer lists the entry.
    m_entryIndex = 0;
    auto source = std::dynamic_pointer_cast<MeshNode>(m_source.lock());
    std::shared_ptr<MeshEntry> entry = m_entry.lock();
    if (!source || !entry) {
        return;
    }
    std::shared_ptr<Mesh> mesh = source->GetMesh();
    if (!mesh) {
        return;
    }
    const Mesh::EntryList entries = mesh->GetMeshEntries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == entry) {
            m_entryIndex = static_cast<uint32_t>(i);
            return;
        }
    }
}

size_t GeometryCacheData::AddFaces(const FaceSet& faces) {
    size_t dropped = 0;
    // The incoming faces are checked against the entry; those already held are kept as they are.
    std::shared_ptr<FaceSet> merged = FacesBelow(faces, EntryFaceCount(), dropped);
    merged->insert(m_faces->begin(), m_faces->end());
    m_faces = std::move(merged);
    return dropped;
}

bool GeometryCacheData::UpdateFaces(const OverlapRecord& overlap, const CaptureView& view) {
    std::shared_ptr<MeshEntry> entry = overlap.meshEntry.lock();
    if (!entry || !overlap.faces) {
        return false;
    }
    if ((view.captureMode & (kCaptureModeFullMesh | kCaptureModeFullBlock)) != 0) {
        // A record built from an overlap of 12 faces goes from 0 to 12 here in its constructor,
        // and a later call finds 12 == 12 and leaves the set alone.
        if (m_faces->size() == m_faceCount) {
            return false;
        }
        m_faces = std::make_shared<const FaceSet>(*overlap.faces);
        return true;
    }
    const std::vector<glm::vec3>& positions = entry->GetPositions();
    const std::vector<uint32_t>& indices = entry->GetIndices();
    const size_t faceCount = indices.size() / 3;
    std::shared_ptr<FaceSet> working;
    for (uint32_t face : *overlap.faces) {
        if (m_faces->count(face) != 0 || (working && working->count(face) != 0) || face >= faceCount) {
            continue;
        }
        const uint32_t i0 = indices[3 * face];
        const uint32_t i1 = indices[3 * face + 1];
        const uint32_t i2 = indices[3 * face + 2];
        if (i0 >= positions.size() || i1 >= positions.size() || i2 >= positions.size()) {
            continue;
        }
        const glm::vec3 p0 = TransformPoint(m_transform, positions[i0]);
        const glm::vec3 p1 = TransformPoint(m_transform, positions[i1]);
        const glm::vec3 p2 = TransformPoint(m_transform, positions[i2]);
        const glm::vec3 centroid = (p0 + p1 + p2) / 3.0f;
        const bool inFront = glm::dot(centroid - view.position, view.forward) >= 0.0f;
        // The cross product points to the side from which the corners run counterclockwise.
        // Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1); with forward (0,0,-1) the dot is -1, so
        // the face counts as facing. A face without area gives 0 and is left out.
        const bool facing = glm::dot(glm::cross(p1 - p0, p2 - p0), view.forward) < 0.0f;
        if (inFront && facing) {
            if (!working) {
                // The set is copied at the first new face, so a call that finds none copies
                // nothing and returns false.
                working = std::make_shared<FaceSet>(*m_faces);
            }
            working->insert(face);
        }
    }
    if (!working) {
        return false;
    }
    m_faces = std::move(working);
    return true;
}

}  // namespace qv
