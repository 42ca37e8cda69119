// Grid: the line primitive of a square grid of unit cells on the plane y = 0.
#pragma once

#include <memory>
#include <string>

#include <dorvalescene/resources/primitives/primitive.h>

namespace qv {

// Lines one unit apart from -h to h in X and Z, h = size / 2 (truncated):
// first the 2h + 1 lines parallel to Z, then the 2h + 1 parallel to X, as
// pairs of points without indices, normals, texture coordinates or colours.
// Always drawn as lines. Short name "Grid"; no material of its own.
class Grid : public Primitive {
public:
    Grid(const std::string& name, int size);
    ~Grid() override;

    std::string GetPrimitiveName() const override;
    // Draws the entry as lines whatever mode params asks for.
    bool Render(MeshRenderParams& params) override;

    // The scene's grid of that size, named "Primitive Grid" and the size in
    // decimal; each size has its own shared mesh.
    static std::shared_ptr<Mesh> GetMesh(Scene* scene, int size);
    // The points of a grid of that size; none for a negative size.
    static PrimitiveGeometry MakeGeometry(int size);

    static const std::string kMeshNamePrefix;
};

}  // namespace qv
