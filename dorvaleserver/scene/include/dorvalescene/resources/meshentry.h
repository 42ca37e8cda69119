// MeshEntry: one drawable sub mesh with its vertex arrays, triangle indices,
// box, topology and GL objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/resources/meshtopology.h>

struct aiMesh;

namespace qv {

class TriangleBvh;

// Entries are made with std::make_shared and held by their Mesh (or by the
// sensing code that builds them); they are not resources.
//
// Upload layout, shared with the scene shaders: location 0 position (3
// floats), 1 texture coordinate (2), 2 normal (3), 4 colour (4, linear RGBA);
// each in its own buffer, plus a 32-bit element buffer. An attribute array
// whose length differs from the position count is not uploaded (its location
// stays disabled), so the GPU never reads past a buffer.
//
// Threads. Builders run on loader, device and sensing threads; uploads, draws
// and the destructor run on the GL thread. A thread that rebuilds the arrays
// of an entry that may be drawn clears upload-enabled first and sets it when
// done, and does not write while the entry is drawn. GetTopology is not
// synchronised; its callers serialise their use of one entry.
class MeshEntry {
public:
    // Takes the next id of a process-wide counter that starts at 1.
    MeshEntry();
    // Releases the GL objects (so it belongs on the GL thread once they exist).
    ~MeshEntry();
    MeshEntry(const MeshEntry&) = delete;
    MeshEntry& operator=(const MeshEntry&) = delete;

    // Builders. All append to what the entry holds; transforms apply as a
    // point (w = 1) to positions and as a direction (w = 0) to normals,
    // without renormalising. A refused input is logged and leaves the entry
    // unchanged.

    // A mesh of the model importer: positions, texture set 0, colour set 0
    // (sRGB to linear), normals, triangle faces and the material index. Faces
    // of fewer than three indices (points, lines) and faces naming a vertex
    // the mesh lacks are left out.
    bool CopyFromAssimpMesh(const aiMesh* mesh);

    // Indexed arrays. Every index must name one of the given positions; the
    // normals, texture coordinates and colours are each empty or one per
    // position. Indices are offset by the positions held before the call.
    bool CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                  const std::vector<glm::vec3>& normals, const std::vector<glm::vec2>& texCoords,
                                  const std::vector<glm::vec4>& colors, const glm::mat4& transform);
    bool CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                  const std::vector<glm::vec3>& normals, const std::vector<glm::vec2>& texCoords,
                                  const glm::mat4& transform);
    bool CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                  const std::vector<glm::vec3>& normals, const glm::mat4& transform);

    // The whole of another entry.
    bool CopyFromMeshEntry(const std::shared_ptr<MeshEntry>& other, const glm::mat4& transform);

    // The given triangles of another entry, with its vertices renumbered in
    // order of first use. The colour form then paints every colour the entry
    // holds. Triangle numbers the other entry lacks are refused.
    bool CopyFromPartialMeshEntry(const std::shared_ptr<MeshEntry>& other,
                                  const std::unordered_set<uint32_t>& triangles, const glm::mat4& transform);
    bool CopyFromPartialMeshEntry(const std::shared_ptr<MeshEntry>& other,
                                  const std::unordered_set<uint32_t>& triangles, const glm::mat4& transform,
                                  const glm::vec4& color);

    // The given triangles of another entry as CopyFromPartialMeshEntry takes
    // them, every vertex they add in color whether or not the other entry
    // has colours (the debug views draw room models, which mostly have none).
    bool CopyFromMeshEntryFaces(const std::shared_ptr<MeshEntry>& other, const std::unordered_set<uint32_t>& faces,
                                const glm::mat4& transform, const glm::vec4& color);

    // A closed outline of at least 3 vertices as a triangle fan (0, i + 1, i),
    // one normal per vertex (the normalised sum of its triangles' normals)
    // and the colour per vertex. No texture coordinates.
    bool CopyFromOrderedVertexLoop(const std::vector<glm::vec3>& loop, const glm::mat4& transform,
                                   const glm::vec4& color = glm::vec4(1.0f));

    // At least 2 points, drawn as lines by the callers: positions and the
    // colour per position; no indices or normals.
    bool CopyFromVertexList(const std::vector<glm::vec3>& vertices, const glm::mat4& transform,
                            const glm::vec4& color = glm::vec4(1.0f));

    // A triangle soup (a multiple of 3 vertices). Exactly equal positions are
    // welded into one vertex; each new vertex gets one normal, the normalised
    // sum of the normals of this call's triangles that use it.
    bool CopyFromRawMeshArray(const std::vector<glm::vec3>& vertices, const glm::mat4& transform);

    // Graphics, GL thread.
    bool InitGfx();
    bool UpdateGfx();
    // Draws with the given GL primitive mode; program, uniforms and textures
    // are the caller's.
    bool Render(int drawMode);
    void ReleaseGfx();

    uint64_t GetID() const { return m_id; }
    int32_t GetMaterialIndex() const { return m_materialIndex; }
    void SetMaterialIndex(int32_t index) { m_materialIndex = index; }
    int32_t GetSemanticFlags() const { return m_semanticFlags; }
    void SetSemanticFlags(int32_t flags) { m_semanticFlags = flags; }
    const AABB& GetAABB() const { return m_aabb; }
    const std::vector<glm::vec3>& GetPositions() const { return m_positions; }
    const std::vector<uint32_t>& GetIndices() const { return m_indices; }
    const std::vector<glm::vec3>& GetNormals() const { return m_normals; }
    const std::vector<glm::vec2>& GetTexCoords() const { return m_texCoords; }
    const std::vector<glm::vec4>& GetColors() const { return m_colors; }
    const std::vector<uint32_t>& GetWeldedIndices() const { return m_weldedIndices; }

    // Brings the topology up to date (only triangles added since the last
    // call) and returns it.
    const MeshTopology& GetTopology();

    // The adjacency of the current geometry, built on the first call after a
    // change and shared by every caller: unlike GetTopology it may be asked
    // for from several threads at once (plane finding runs on the planes
    // queue and the coplanar renderer's worker). Like every reader of the
    // arrays, it must not overlap a builder of this entry. Never null.
    std::shared_ptr<const MeshAdjacency> GetAdjacency();

    // Counts the builder calls that changed the arrays: what is derived from
    // the geometry compares it to know it is stale.
    uint64_t GetGeometryGeneration() const { return m_geometryGeneration.load(); }

    // The raycasts' hierarchy over this entry's triangles, kept here so it
    // lives as long as the geometry and is dropped when a builder changes it.
    // Made by build on the first call after a change, on whichever thread
    // asks (main or device thread); m_bvhMutex guards it, so concurrent
    // callers wait for one build and share its result, which stays valid for
    // them even if a later change replaces it. Like every reader of the
    // arrays, build must not overlap a builder of this entry.
    using TriangleBvhBuilder = std::function<std::shared_ptr<const TriangleBvh>(const MeshEntry&)>;
    std::shared_ptr<const TriangleBvh> GetOrBuildTriangleBvh(const TriangleBvhBuilder& build);

    // Sets the removal mark; returns what it was.
    bool MarkForRemoval() { return m_markedForRemoval.exchange(true); }
    bool IsMarkedForRemoval() const { return m_markedForRemoval.load(); }

    void SetUploadEnabled(bool enabled) { m_uploadEnabled.store(enabled); }
    bool IsUploadEnabled() const { return m_uploadEnabled.load(); }
    bool IsGfxCreated() const { return m_vaoCreated.load(); }
    bool IsGpuDirty() const { return m_gpuDirty.load(); }
    bool IsTopologyDirty() const { return m_topologyDirty.load(); }

    // GL names, 0 when none.
    uint32_t GetVAO() const { return m_vao; }
    uint32_t GetPositionBuffer() const { return m_positionBuffer; }
    uint32_t GetTexCoordBuffer() const { return m_texCoordBuffer; }
    uint32_t GetNormalBuffer() const { return m_normalBuffer; }
    uint32_t GetIndexBuffer() const { return m_indexBuffer; }
    uint32_t GetColorBuffer() const { return m_colorBuffer; }

private:
    // After a builder changed the arrays: mark for upload and topology, and
    // upload at once when the GL objects exist.
    void MarkChanged();
    // Normalised sum of the triangle normals per vertex, for the triangles of
    // m_indices from firstIndex on; vertices from firstVertex on get one.
    void AppendVertexNormals(size_t firstIndex, size_t firstVertex);
    // The lowest position index that holds the same coordinates as position
    // index; index itself when none compares equal (a NaN).
    uint32_t Weld(uint32_t index);

    uint64_t m_id;
    std::atomic<uint64_t> m_geometryGeneration{0};
    std::mutex m_bvhMutex;
    std::shared_ptr<const TriangleBvh> m_bvh;  // guarded by m_bvhMutex
    uint64_t m_bvhGeneration = 0;              // guarded by m_bvhMutex: the generation m_bvh was built from
    std::mutex m_adjacencyMutex;
    std::shared_ptr<const MeshAdjacency> m_adjacency;  // guarded by m_adjacencyMutex
    uint64_t m_adjacencyGeneration = 0;                // guarded by m_adjacencyMutex
    std::atomic<bool> m_vaoCreated{false};
    std::atomic<bool> m_gpuDirty{true};
    std::atomic<bool> m_topologyDirty{true};
    std::atomic<bool> m_uploadEnabled{true};
    std::atomic<bool> m_markedForRemoval{false};

    uint32_t m_vao = 0;
    uint32_t m_positionBuffer = 0;
    uint32_t m_texCoordBuffer = 0;
    uint32_t m_normalBuffer = 0;
    uint32_t m_indexBuffer = 0;
    uint32_t m_colorBuffer = 0;
    // What the buffers hold, which is what a draw may read.
    size_t m_uploadedVertexCount = 0;
    size_t m_uploadedIndexCount = 0;

    std::vector<glm::vec3> m_positions;
    std::vector<uint32_t> m_indices;
    std::vector<glm::vec3> m_normals;
    std::vector<glm::vec2> m_texCoords;
    std::vector<glm::vec4> m_colors;
    int32_t m_semanticFlags = 0;
    std::vector<uint32_t> m_weldedIndices;
    MeshTopology m_topology;
    int32_t m_materialIndex = 0;
    AABB m_aabb;

    // Welding: the lowest index of each distinct position among the first
    // m_weldedPositionCount positions.
    struct PositionHash {
        size_t operator()(const glm::vec3& p) const noexcept;
    };
    std::unordered_map<glm::vec3, uint32_t, PositionHash> m_lowestIndexOfPosition;
    size_t m_weldedPositionCount = 0;
};

}  // namespace qv
