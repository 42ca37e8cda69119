// Arrow: the procedural primitive of an arrow along +Z from the origin to 0.525: an elliptic shaft and a cone head.
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/resources/primitives/primitive.h>

namespace qv {

// Mesh "Primitive Arrow", material "Primitive Arrow Material", short name "Arrow".
class Arrow : public Primitive {
public:
    Arrow();
    ~Arrow() override;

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
