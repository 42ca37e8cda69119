// Primitive: the one entry from the tables, and the scene-wide sharing of
// meshes and materials by name.
#include <dorvalescene/resources/primitives/primitive.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <logging/logger.h>
#include <utils/constants.h>

namespace qv {

// Turns geometry tables into a mesh entry and hands out one mesh or material per name and scene. A
// shape's constructor passes its tables to BuildEntry, while its GetMesh goes through
// GetSharedMesh, which constructs the shape only when the scene's ResourceManager has no mesh of
// that name.
Primitive::Primitive(const std::string& name) : Mesh(name) {}

Primitive::~Primitive() = default;

// Tables may be left empty: Grid fills only positions, and WireframeCube only positions and
// colors.
void Primitive::BuildEntry(const PrimitiveGeometry& geometry) {
    auto entry = std::make_shared<MeshEntry>();
    // The tables are fixed and consistent; a refusal would be logged there.
    entry->CopyFromIndexedMeshArray(geometry.indices, geometry.positions, geometry.normals, geometry.texCoords,
                                    geometry.colors, IdentityMatrix);
    AddMeshEntries({entry});
}

std::shared_ptr<Mesh> Primitive::GetSharedMesh(Scene* scene, const std::string& name,
                                               const std::function<std::shared_ptr<Mesh>()>& make) {
    if (scene == nullptr) {
        LOG_ERROR("Failed to get primitive mesh %s, no scene given", name.c_str());
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = scene->GetResourceManager();
    // On a hit make is not called, so the name must identify everything that shapes the mesh.
    if (std::shared_ptr<Mesh> found = resources->GetMeshByName(name)) {
        return found;
    }
    std::shared_ptr<Mesh> mesh = make();
    // AddMesh ignores a null pointer, so a null result from make is not registered and goes back
    // to the caller as null.
    resources->AddMesh(mesh);
    return mesh;
}

// Callers that give the same name get the same object, so a change made through one is seen by the
// others.
std::shared_ptr<Material> Primitive::GetSharedMaterial(Scene* scene, const std::string& name) {
    if (scene == nullptr) {
        LOG_ERROR("Failed to get primitive material %s, no scene given", name.c_str());
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = scene->GetResourceManager();
    if (std::shared_ptr<Material> found = resources->GetMaterialByName(name)) {
        return found;
    }
    auto material = std::make_shared<Material>(name);
    resources->AddMaterial(material);
    return material;
}

}  // namespace qv
