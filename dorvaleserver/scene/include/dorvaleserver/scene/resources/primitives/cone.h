// Cone: the procedural primitive of a cone of radius 0.5 on the plane y = 0 with its apex at (0, 1, 0).
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Cone", material "Primitive Cone Material", short name "Cone".
class Cone : public Primitive {
public:
    Cone();
    ~Cone() override;

    std::string GetPrimitiveName() const override;

    // The scene's shared instance, built and registered on first use.
    static std::shared_ptr<Mesh> GetMesh(Scene* scene);
    // The scene's shared material of the kind, with the material defaults.
    static std::shared_ptr<Material> GetMaterial(Scene* scene);
    // The kind's tables, built once per process.
    static const PrimitiveGeometry& GetGeometry();

    static const std::string kMeshName;
    static const std::string kMaterialName;
};

}  // namespace qv
