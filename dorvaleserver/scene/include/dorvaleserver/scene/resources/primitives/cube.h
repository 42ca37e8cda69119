// Cube: the procedural primitive of a cube of edge 1 centred on the origin, six flat faces.
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Cube", material "Primitive Cube Material", short name "Cube".
class Cube : public Primitive {
public:
    Cube();
    ~Cube() override;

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
