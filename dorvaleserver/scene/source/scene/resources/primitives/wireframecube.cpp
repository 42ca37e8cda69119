// WireframeCube: the twelve edges of the unit cube, drawn as lines.
#include <dorvalescene/resources/primitives/wireframecube.h>

#include <glad/gl.h>

#include <dorvalescene/core/meshrenderparams.h>

#include "primitivebuilder.h"

namespace qv {

namespace {

// Lists the end points of a cube's edges in pairs and draws them with GL_LINES, with no index
// list. The table is built once and shared by every instance, and GetMesh shares one mesh per
// scene under a fixed name. Render only switches the draw mode before passing on to Mesh::Render.
PrimitiveGeometry MakeWireframeCube() {
    PrimitiveGeometry g;
    // The squares at z = 0.5 and z = -0.5, then the four edges along Z.
    const float squares[4][2][2] = {
        {{0.5f, 0.5f}, {0.5f, -0.5f}},
        {{0.5f, -0.5f}, {-0.5f, -0.5f}},
        {{-0.5f, -0.5f}, {-0.5f, 0.5f}},
        {{-0.5f, 0.5f}, {0.5f, 0.5f}},
    };
    // Four edges of two points in each square give 16 vertices; the columns add 8, for 24 in all.
    for (float z : {0.5f, -0.5f}) {
        for (const auto& edge : squares) {
            g.positions.emplace_back(edge[0][0], edge[0][1], z);
            g.positions.emplace_back(edge[1][0], edge[1][1], z);
        }
    }
    const float columns[4][2] = {{-0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}};
    for (const auto& column : columns) {
        g.positions.emplace_back(column[0], column[1], 0.5f);
        g.positions.emplace_back(column[0], column[1], -0.5f);
    }
    // Done last, so that the count covers every position.
    g.colors.assign(g.positions.size(), primitivebuilder::kWhite);
    return g;
}

}  // namespace

const std::string WireframeCube::kMeshName = "Primitive WireframeCube";

// This must be the name GetMesh looks up, or each call would miss and build another mesh.
WireframeCube::WireframeCube() : Primitive(kMeshName) {
    BuildEntry(GetGeometry());
}

WireframeCube::~WireframeCube() = default;

std::string WireframeCube::GetPrimitiveName() const {
    return "WireframeCube";
}

const PrimitiveGeometry& WireframeCube::GetGeometry() {
    // Built on the first call, which C++ makes thread-safe for a local static; the returned
    // reference stays valid between calls.
    static const PrimitiveGeometry geometry = MakeWireframeCube();
    return geometry;
}

bool WireframeCube::Render(MeshRenderParams& params) {
    // The line mode is set on a copy, so it does not leak into what the caller draws next.
    MeshRenderParams lines = params;
    lines.drawMode = GL_LINES;
    return Mesh::Render(lines);
}

std::shared_ptr<Mesh> WireframeCube::GetMesh(Scene* scene) {
    return GetSharedMesh(scene, kMeshName, [] { return std::make_shared<WireframeCube>(); });
}

}  // namespace qv
