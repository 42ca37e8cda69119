// MeshTopology: which triangles of a mesh entry share vertices and edges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

// An edge between two welded vertex indices, the smaller first.
struct MeshEdge {
    MeshEdge() = default;
    MeshEdge(uint32_t a, uint32_t b) : first(a < b ? a : b), second(a < b ? b : a) {}

    bool operator==(const MeshEdge& other) const { return first == other.first && second == other.second; }

    uint32_t first = 0;
    uint32_t second = 0;
};

struct MeshEdgeHash {
    size_t operator()(const MeshEdge& edge) const noexcept {
        return std::hash<uint64_t>()((static_cast<uint64_t>(edge.first) << 32) | edge.second);
    }
};

// Vertices are welded: coincident positions count as the lowest index that
// holds them. Triangle t covers indices 3t, 3t + 1 and 3t + 2 of the entry.
struct MeshTopology {
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> vertexTriangles;
    std::unordered_map<uint32_t, std::unordered_set<MeshEdge, MeshEdgeHash>> vertexEdges;
    std::unordered_map<uint32_t, std::unordered_set<MeshEdge, MeshEdgeHash>> triangleEdges;
    std::unordered_map<MeshEdge, std::unordered_set<uint32_t>, MeshEdgeHash> edgeTriangles;
    // Indices of the entry already taken into the maps above.
    uint32_t processedIndexCount = 0;
};

// Which faces share which edges, welded as above; immutable once built, so
// any thread may read it (MeshEntry::GetAdjacency hands it out shared).
struct MeshAdjacency {
    // Per face index, its edges (corners 0-1, 1-2, 0-2); empty for a face that
    // names a vertex the entry lacks.
    std::vector<std::vector<MeshEdge>> faceEdges;
    std::unordered_map<MeshEdge, std::vector<uint32_t>, MeshEdgeHash> edgeFaces;

    // Null when face is not a face of the entry.
    const std::vector<MeshEdge>* EdgesOf(uint32_t face) const {
        return face < faceEdges.size() ? &faceEdges[face] : nullptr;
    }
    // The faces that use edge, in face order; null when none does.
    const std::vector<uint32_t>* FacesOf(const MeshEdge& edge) const {
        auto found = edgeFaces.find(edge);
        return found != edgeFaces.end() ? &found->second : nullptr;
    }
};

}  // namespace qv
