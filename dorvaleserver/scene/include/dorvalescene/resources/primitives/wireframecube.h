// WireframeCube: the line primitive of the twelve edges of the unit cube.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// The cube of edge 1 centred on the origin: 24 points, one pair per edge,
// each white, without indices, normals or texture coordinates. Always drawn
// as lines. Mesh "Primitive WireframeCube", short name "WireframeCube"; no
// material of its own.
class WireframeCube : public Primitive {
public:
    WireframeCube();
    ~WireframeCube() override;

    std::string GetPrimitiveName() const override;
    // Draws the entry as lines whatever mode params asks for.
    bool Render(MeshRenderParams& params) override;

    static std::shared_ptr<Mesh> GetMesh(Scene* scene);
    static const PrimitiveGeometry& GetGeometry();

    static const std::string kMeshName;
};

}  // namespace qv
