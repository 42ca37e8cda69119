// GeometryCacheData: the faces of one mesh entry of one room node that a
// cache block has captured, and CaptureView, the meshing camera's view that a
// capture pass works from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/aabb.h>

namespace qv {

class MeshEntry;
class NodeBase;
struct OverlapRecord;

// Capture-mode flags. 0 captures a face once a pass sees its front;
// FullMesh takes a node whole when it lies inside the meshing frustum;
// FullBlock takes a node whole when it lies inside the block. Both bits may
// be set.
constexpr int kCaptureModeCameraFacing = 0;
constexpr int kCaptureModeFullMesh = 1;
constexpr int kCaptureModeFullBlock = 2;

// A copy of the meshing camera's view, made on the main thread and handed by
// value to every capture job, so that the workers never read the camera.
struct CaptureView {
    glm::vec3 position{0.0f};                  // the camera's world position
    glm::vec3 forward{0.0f, 0.0f, -1.0f};      // its world rotation applied to (0, 0, -1)
    AABB bounds;                               // the meshing frustum's world box
    FrustumPlanes planes{};                    // the meshing frustum's planes, normals inward
    int captureMode = kCaptureModeCameraFacing;  // the mode when the view was taken
};

// A plain value. Face f is the triangle of the entry's index-list positions
// 3f, 3f + 1 and 3f + 2. The face set is shared between copies and never
// changed once a record holds it: an addition makes a new set. Records are
// themselves published in immutable lists (GeometryCacheBlock::GetData), so a
// reader may keep and walk any record it got without a lock.
class GeometryCacheData {
public:
    using FaceSet = std::unordered_set<uint32_t>;
    using FaceSetPtr = std::shared_ptr<const FaceSet>;

    // A pair seen for the first time by a capture pass: the face count is the
    // size of the overlap's face set, and the faces are those the view
    // captures of it (UpdateFaces).
    GeometryCacheData(const OverlapRecord& overlap, const CaptureView& view);
    // The whole entry: every face, complete at once.
    GeometryCacheData(const std::weak_ptr<NodeBase>& source, const std::weak_ptr<MeshEntry>& entry);
    // Explicit faces (session files). Faces the entry does not have (at or
    // past its face count) are left out; see droppedFaces.
    GeometryCacheData(const std::weak_ptr<NodeBase>& source, const std::weak_ptr<MeshEntry>& entry,
                      uint32_t faceCount, const FaceSet& faces, size_t* droppedFaces = nullptr);

    const std::weak_ptr<NodeBase>& GetSource() const { return m_source; }
    const std::weak_ptr<MeshEntry>& GetEntry() const { return m_entry; }
    // The entry's position in its node's mesh when the record was made; 0
    // when either was gone.
    uint32_t GetEntryIndex() const { return m_entryIndex; }
    uint32_t GetFaceCount() const { return m_faceCount; }
    // The source's world transform when the record was made.
    const glm::mat4& GetTransform() const { return m_transform; }
    // Unique in the process, from 1; copies keep it.
    uint64_t GetID() const { return m_id; }
    // Never null.
    FaceSetPtr GetFaces() const { return m_faces; }
    bool IsComplete() const { return m_faces->size() == m_faceCount; }
    // Whether the record names this node and entry (also when they died).
    bool IsOf(const std::weak_ptr<NodeBase>& node, const std::weak_ptr<MeshEntry>& entry) const;
    bool IsOfNode(const std::weak_ptr<NodeBase>& node) const;

    // The union of the current faces and faces (those the entry has); the
    // face count stays. Returns how many were left out as not the entry's.
    size_t AddFaces(const FaceSet& faces);
    // One capture pass over the overlap's faces; true when the face set
    // changed. In a full mode an incomplete record takes the overlap's faces
    // whole. In camera-facing mode a face is added once its centroid lies in
    // front of the camera and its front (counter-clockwise side) faces it.
    bool UpdateFaces(const OverlapRecord& overlap, const CaptureView& view);

private:
    void UpdateTransform();
    void UpdateEntryIndex();
    // The entry's face count now; 0 when it is gone.
    uint32_t EntryFaceCount() const;

    std::weak_ptr<NodeBase> m_source;
    std::weak_ptr<MeshEntry> m_entry;
    uint32_t m_entryIndex = 0;
    uint32_t m_faceCount = 0;
    glm::mat4 m_transform{1.0f};
    uint64_t m_id;
    FaceSetPtr m_faces;
};

}  // namespace qv
