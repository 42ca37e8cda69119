// Quad: the procedural primitive of a square of edge 1 in the XY plane, centred on the origin, with a front (+Z) and a back face.
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Quad", material "Primitive Quad Material", short name "Quad".
class Quad : public Primitive {
public:
    Quad();
    ~Quad() override;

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
