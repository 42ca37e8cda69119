// Grid: lines one unit apart on the plane y = 0, drawn as lines.
#include <dorvalescene/resources/primitives/grid.h>

#include <glad/gl.h>

#include <dorvalescene/core/meshrenderparams.h>

namespace qv {

// Builds a square grid as pairs of line end points and shares it per size within a scene. GetMesh
// makes the Grid on a miss, the constructor fills the mesh from MakeGeometry, and Render draws it
// with GL_LINES.
const std::string Grid::kMeshNamePrefix = "Primitive Grid";

Grid::Grid(const std::string& name, int size) : Primitive(name) {
    BuildEntry(MakeGeometry(size));
}

Grid::~Grid() = default;

std::string Grid::GetPrimitiveName() const {
    return "Grid";
}

PrimitiveGeometry Grid::MakeGeometry(int size) {
    PrimitiveGeometry g;
    // A negative size has no lines; -1 would otherwise truncate to h = 0.
    if (size < 0) {
        return g;
    }
    // Odd sizes round down: 5 gives h = 2, so five lines each way and 20 vertices, the same as
    // size 4.
    const int h = size / 2;
    const auto extent = static_cast<float>(h);
    for (int j = -h; j <= h; ++j) {
        g.positions.emplace_back(static_cast<float>(j), 0.0f, -extent);
        g.positions.emplace_back(static_cast<float>(j), 0.0f, extent);
    }
    for (int i = -h; i <= h; ++i) {
        g.positions.emplace_back(-extent, 0.0f, static_cast<float>(i));
        g.positions.emplace_back(extent, 0.0f, static_cast<float>(i));
    }
    return g;
}

bool Grid::Render(MeshRenderParams& params) {
    // Working on a copy leaves the caller's drawMode as it was.
    MeshRenderParams lines = params;
    lines.drawMode = GL_LINES;
    return Mesh::Render(lines);
}

std::shared_ptr<Mesh> Grid::GetMesh(Scene* scene, int size) {
    // The size is part of the name, so grids of different sizes are separate shared meshes.
    const std::string name = kMeshNamePrefix + std::to_string(size);
    return GetSharedMesh(scene, name, [&] { return std::make_shared<Grid>(name, size); });
}

}  // namespace qv
