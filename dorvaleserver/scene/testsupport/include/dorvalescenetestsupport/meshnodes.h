// Test helpers for geometry on the scene: small mesh nodes made by hand
// (rectangles, boxes, walls of many triangles) and a meshing camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/shaders/shader.h>
#include <utils/constants.h>

namespace qv::test {

// A mesh node of one entry per index list, all over the same positions.
inline std::shared_ptr<MeshNode> MakeMeshNode(Scene* scene, const std::string& name,
                                              const std::vector<glm::vec3>& positions,
                                              const std::vector<std::vector<uint32_t>>& entries) {
    Mesh::EntryList list;
    for (const std::vector<uint32_t>& indices : entries) {
        auto entry = std::make_shared<MeshEntry>();
        entry->CopyFromIndexedMeshArray(indices, positions, {}, IdentityMatrix);
        list.push_back(entry);
    }
    auto mesh = std::make_shared<Mesh>(name, list);
    return std::make_shared<MeshNode>(scene, name, mesh, std::vector<std::shared_ptr<Material>>{},
                                      std::vector<std::shared_ptr<Shader>>{}, Uuid());
}

// A mesh node of triangles over positions, one entry, with semantic flags.
inline std::shared_ptr<MeshNode> MakeSurface(Scene* scene, const std::string& name,
                                             const std::vector<glm::vec3>& positions,
                                             const std::vector<uint32_t>& triangles, uint32_t flags = 0) {
    std::shared_ptr<MeshNode> node = MakeMeshNode(scene, name, positions, {triangles});
    node->GetMesh()->GetMeshEntries()[0]->SetSemanticFlags(static_cast<int32_t>(flags));
    return node;
}

// The rectangle a, b, c, d (counter-clockwise seen from its front) as two
// triangles a-b-c and a-c-d.
inline std::shared_ptr<MeshNode> MakeQuad(Scene* scene, const std::string& name, const glm::vec3& a,
                                          const glm::vec3& b, const glm::vec3& c, const glm::vec3& d,
                                          uint32_t flags = 0) {
    return MakeSurface(scene, name, {a, b, c, d}, {0, 1, 2, 0, 2, 3}, flags);
}

// A floor rectangle facing up over x in [x0, x1], z in [z0, z1] at height y.
inline std::shared_ptr<MeshNode> MakeFloorQuad(Scene* scene, const std::string& name, float x0, float z0,
                                               float x1, float z1, float y = 0.0f, uint32_t flags = 0) {
    return MakeQuad(scene, name, {x0, y, z0}, {x0, y, z1}, {x1, y, z1}, {x1, y, z0}, flags);
}

// A closed box from min to max, its twelve triangles facing outwards, as
// two entries (the six faces split three and three).
inline std::shared_ptr<MeshNode> MakeBoxNode(Scene* scene, const std::string& name, const glm::vec3& min,
                                             const glm::vec3& max) {
    const std::vector<glm::vec3> p = {{min.x, min.y, min.z}, {max.x, min.y, min.z}, {max.x, max.y, min.z},
                                      {min.x, max.y, min.z}, {min.x, min.y, max.z}, {max.x, min.y, max.z},
                                      {max.x, max.y, max.z}, {min.x, max.y, max.z}};
    return MakeMeshNode(scene, name, p,
                        {{0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4},
                         {3, 6, 2, 3, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5}});
}

// A wall in the plane x = x0 from (y0, z0) to (y1, z1), its front facing -x,
// split into a grid of columns x rows quads (two triangles each).
inline std::shared_ptr<MeshNode> MakeWallX(Scene* scene, const std::string& name, float x0, float y0, float z0,
                                           float y1, float z1, int columns, int rows) {
    std::vector<glm::vec3> positions;
    std::vector<uint32_t> indices;
    for (int r = 0; r <= rows; ++r) {
        for (int c = 0; c <= columns; ++c) {
            positions.emplace_back(x0, y0 + (y1 - y0) * r / rows, z0 + (z1 - z0) * c / columns);
        }
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const uint32_t a = r * (columns + 1) + c;
            const uint32_t b = a + 1;
            const uint32_t d = a + columns + 1;
            const uint32_t e = d + 1;
            // Seen from -x: +z to the left, +y up; counter-clockwise from there.
            indices.insert(indices.end(), {a, b, e, a, e, d});
        }
    }
    return MakeMeshNode(scene, name, positions, {indices});
}

// The server's device-view camera with its sensor frustum (near 0.3, far 4).
inline std::shared_ptr<MeshingCamera> MakeMeshingCamera(Scene* scene) {
    auto camera = std::make_shared<MeshingCamera>(scene, "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f, 224, 172,
                                                  45.0f, 0.3f, 4.0f);
    camera->InitChildren();
    return camera;
}

}  // namespace qv::test
