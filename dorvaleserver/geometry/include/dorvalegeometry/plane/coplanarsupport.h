// Helpers shared by the plane-finding sources: face corners and the source
// nodes of a feature's face map.
#pragma once

#include <memory>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>

namespace qv::plane {

// The three corners of face placed by world; false when the entry has no
// such face (or it names a vertex the entry lacks).
inline bool FaceCorners(const MeshEntry& entry, uint32_t face, const glm::mat4& world, glm::vec3 (&out)[3]) {
    const std::vector<uint32_t>& indices = entry.GetIndices();
    const std::vector<glm::vec3>& positions = entry.GetPositions();
    const size_t first = static_cast<size_t>(face) * 3;
    if (first + 2 >= indices.size()) {
        return false;
    }
    for (size_t corner = 0; corner < 3; ++corner) {
        const uint32_t index = indices[first + corner];
        if (index >= positions.size()) {
            return false;
        }
        out[corner] = TransformPoint(world, positions[index]);
    }
    return true;
}

// The live mesh node of id in the scene's room graph, with its mesh; null
// when it is gone, is no mesh node or has no mesh.
inline std::pair<std::shared_ptr<MeshNode>, std::shared_ptr<Mesh>> FindMeshNode(Scene* scene, const Uuid& id) {
    if (scene == nullptr) {
        return {};
    }
    std::shared_ptr<SceneGraph> room = scene->GetRoomSceneGraph();
    if (!room) {
        return {};
    }
    auto node = std::dynamic_pointer_cast<MeshNode>(room->GetNode(id).lock());
    std::shared_ptr<Mesh> mesh = node ? node->GetMesh() : nullptr;
    if (!mesh) {
        return {};
    }
    return {std::move(node), std::move(mesh)};
}

// Calls visit with the world corners of every face of faces whose node and
// entry are still there.
template <typename Visit>
void ForEachFaceCorners(Scene* scene, const CoPlanarFeature::FaceMap& faces, Visit&& visit) {
    for (const auto& [nodeId, entries] : faces) {
        auto [node, mesh] = FindMeshNode(scene, nodeId);
        if (!node) {
            continue;
        }
        const glm::mat4 world = node->GetWorldTransform();
        for (const auto& [entryId, set] : entries) {
            std::shared_ptr<MeshEntry> entry = mesh->GetMeshEntryByID(entryId);
            if (!entry) {
                continue;
            }
            glm::vec3 corners[3];
            for (uint32_t face : set) {
                if (FaceCorners(*entry, face, world, corners)) {
                    visit(corners);
                }
            }
        }
    }
}

}  // namespace qv::plane
