// Primitive: the base of the procedural meshes, built from fixed geometry
// tables instead of model files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/resources/mesh.h>

namespace qv {

class Material;
class Scene;

// The arrays of one kind: three indices per triangle (or none, for lines),
// and one position, normal, texture coordinate and colour per vertex (the
// last three may be empty).
struct PrimitiveGeometry {
    std::vector<uint32_t> indices;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> texCoords;
    std::vector<glm::vec4> colors;
};

// One mesh with one entry. A scene shares one instance per kind (per name)
// through its resource manager: users ask the kind's static GetMesh, which
// finds the mesh by name or builds and registers it. Construction makes no
// GL call, so any thread may build; the entry's buffers are made at the
// first draw on the GL thread.
class Primitive : public Mesh {
public:
    explicit Primitive(const std::string& name);
    ~Primitive() override;

    // The kind's short name, which sessions store for nodes made from it.
    virtual std::string GetPrimitiveName() const = 0;

protected:
    // Fills the one entry with the tables, unchanged.
    void BuildEntry(const PrimitiveGeometry& geometry);

    // The scene's mesh of that name, or the one make builds, registered.
    // Empty (logged) without a scene.
    static std::shared_ptr<Mesh> GetSharedMesh(Scene* scene, const std::string& name,
                                               const std::function<std::shared_ptr<Mesh>()>& make);
    // The scene's material of that name, or a new one with the defaults,
    // registered. Empty (logged) without a scene.
    static std::shared_ptr<Material> GetSharedMaterial(Scene* scene, const std::string& name);
};

// A solid kind with a material of its own, one shared mesh per scene. Kind
// derives from PrimitiveKind<Kind> and gives kMeshName, kMaterialName,
// kShortName (GetPrimitiveName's answer) and MakeGeometry().
template <typename Kind>
class PrimitiveKind : public Primitive {
public:
    PrimitiveKind() : Primitive(Kind::kMeshName) { BuildEntry(GetGeometry()); }

    std::string GetPrimitiveName() const override { return Kind::kShortName; }

    // The scene's shared instance, built and registered on first use.
    static std::shared_ptr<Mesh> GetMesh(Scene* scene) {
        return GetSharedMesh(scene, Kind::kMeshName, [] { return std::make_shared<Kind>(); });
    }
    // The scene's shared material of the kind, with the material defaults.
    static std::shared_ptr<Material> GetMaterial(Scene* scene) {
        return GetSharedMaterial(scene, Kind::kMaterialName);
    }
    // The kind's tables, built once per process.
    static const PrimitiveGeometry& GetGeometry() {
        static const PrimitiveGeometry geometry = Kind::MakeGeometry();
        return geometry;
    }
};

}  // namespace qv
