// MeshTopology: which triangles of a mesh entry share vertices and edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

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

}  // namespace qv
