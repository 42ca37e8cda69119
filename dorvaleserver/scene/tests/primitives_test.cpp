// Tests of the procedural primitives without graphics: counts, boxes and
// names of every kind, windings, closed solids, texture orientation, the
// line kinds' points and the sharing through a scene.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <glm/geometric.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/arrow.h>
#include <dorvalescene/resources/primitives/cone.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/grid.h>
#include <dorvalescene/resources/primitives/icosphere.h>
#include <dorvalescene/resources/primitives/quad.h>
#include <dorvalescene/resources/primitives/wireframecube.h>
#include <dorvalescene/resources/resourcemanager.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// The expected figures of one solid primitive; several tests below walk the same table, so a new
// kind added to it is covered by them too.
struct KindCase {
    const char* shortName;
    // Builds a fresh mesh on each call, without a scene, so the tests share no geometry.
    std::function<std::shared_ptr<Primitive>()> make;
    std::string meshName;
    size_t vertices;
    size_t indices;
    glm::vec3 min;
    glm::vec3 max;
};

// The cosine of 18 degrees: the sphere's vertices reach 1 along y and z but only this far along x,
// so its box is narrower than the unit sphere.
const float kCos18 = 0.951057f;

// Indices come three to a triangle, so 36 means 12 triangles for the cube and 240 means 80 for the
// sphere. The vertex counts are higher than the number of distinct corners because faces do not
// share vertices: the cube has 24, four for each of its six sides.
std::vector<KindCase> SolidKinds() {
    return {
        {"Cube", [] { return std::make_shared<Cube>(); }, "Primitive Cube", 24, 36, {-0.5f, -0.5f, -0.5f},
         {0.5f, 0.5f, 0.5f}},
        {"Quad", [] { return std::make_shared<Quad>(); }, "Primitive Quad", 8, 12, {-0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}},
        {"Arrow", [] { return std::make_shared<Arrow>(); }, "Primitive Arrow", 320, 558,
         {-0.100768f, -0.104034f, 0}, {0.100768f, 0.104034f, 0.525f}},
        {"Cone", [] { return std::make_shared<Cone>(); }, "Primitive Cone", 128, 186, {-0.5f, 0, -0.5f},
         {0.5f, 1, 0.5f}},
        {"IcoSphere", [] { return std::make_shared<IcoSphere>(); }, "Primitive IcoSphere", 240, 240,
         {-kCos18, -1, -1}, {kCos18, 1, 1}},
    };
}

// A mesh without entries records a failure and yields null, so callers that go on have to test the
// result. The shared pointer keeps the entry alive after the mesh is gone, which lets callers pass
// a temporary such as Arrow().
std::shared_ptr<MeshEntry> OnlyEntry(const Mesh& mesh) {
    const Mesh::EntryList entries = mesh.GetMeshEntries();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? nullptr : entries[0];
}

// The cross product of two sides from the first corner follows the right-hand rule: (0,0,0),
// (1,0,0), (0,1,0) gives (0,0,1). The triangle must have an area, since normalizing a zero vector
// gives no usable direction.
glm::vec3 TriangleNormal(const MeshEntry& entry, size_t triangle) {
    const auto& p = entry.GetPositions();
    const auto& i = entry.GetIndices();
    return glm::normalize(
        glm::cross(p[i[3 * triangle + 1]] - p[i[3 * triangle]], p[i[3 * triangle + 2]] - p[i[3 * triangle]]));
}

// Signed area of the triangle in texture space: positive when the image
// runs the same way round as the corners.
float TexCoordArea(const MeshEntry& entry, size_t triangle) {
    const auto& t = entry.GetTexCoords();
    const auto& i = entry.GetIndices();
    const glm::vec2 a = t[i[3 * triangle + 1]] - t[i[3 * triangle]];
    const glm::vec2 b = t[i[3 * triangle + 2]] - t[i[3 * triangle]];
    // The product is twice the triangle's area: (0,0), (1,0), (0,1) gives 1. Callers depend on the
    // sign alone.
    return a.x * b.y - a.y * b.x;
}

TEST(PrimitiveTest, EveryKindHasItsCountsBoxNamesAndOneEntry) {
    for (const KindCase& kind : SolidKinds()) {
        SCOPED_TRACE(kind.shortName);
        std::shared_ptr<Primitive> mesh = kind.make();
        EXPECT_EQ(mesh->GetName(), kind.meshName);
        EXPECT_EQ(mesh->GetPrimitiveName(), kind.shortName);
        std::shared_ptr<MeshEntry> entry = OnlyEntry(*mesh);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->GetPositions().size(), kind.vertices);
        EXPECT_EQ(entry->GetIndices().size(), kind.indices);
        EXPECT_EQ(entry->GetNormals().size(), kind.vertices);
        EXPECT_EQ(entry->GetTexCoords().size(), kind.vertices);
        // The colour check runs over the entry's own list, so without this size check an empty
        // list would pass unnoticed.
        ASSERT_EQ(entry->GetColors().size(), kind.vertices);
        for (const glm::vec4& color : entry->GetColors()) {
            EXPECT_EQ(color, glm::vec4(1.0f));
        }
        // The expected corners are rounded to six decimals, so the comparison needs a tolerance.
        EXPECT_TRUE(Near(mesh->GetAABB().min, kind.min, 1e-5f));
        EXPECT_TRUE(Near(mesh->GetAABB().max, kind.max, 1e-5f));
        EXPECT_EQ(entry->GetMaterialIndex(), 0);
    }
}

TEST(PrimitiveTest, EveryTriangleWindsTowardsItsStoredNormals) {
    for (const KindCase& kind : SolidKinds()) {
        SCOPED_TRACE(kind.shortName);
        std::shared_ptr<MeshEntry> entry = OnlyEntry(*kind.make());
        ASSERT_NE(entry, nullptr);
        const size_t triangles = entry->GetIndices().size() / 3;
        // Flat shading: no vertex is shared between faces, so each one is
        // used by one face only.
        std::vector<int> uses(entry->GetPositions().size(), 0);
        for (size_t t = 0; t < triangles; ++t) {
            const glm::vec3 face = TriangleNormal(*entry, t);
            for (int corner = 0; corner < 3; ++corner) {
                const uint32_t index = entry->GetIndices()[3 * t + corner];
                // Both vectors have unit length, so their dot product is 1 only when they point
                // the same way. A reversed winding would give -1, and a normal smoothed across
                // faces less than 1.
                EXPECT_NEAR(glm::dot(face, entry->GetNormals()[index]), 1.0f, 1e-4f) << "triangle " << t;
                EXPECT_NEAR(glm::length(entry->GetNormals()[index]), 1.0f, 1e-4f);
                ++uses[index];
            }
        }
        for (int count : uses) {
            // A count of 0 would be a stray vertex that no triangle uses. Counts above 1 are
            // right: two triangles of a cube side share its diagonal corners, which is how 36
            // indices fit 24 vertices.
            EXPECT_GE(count, 1);
        }
    }
}

TEST(PrimitiveTest, SolidsAreClosedAndFaceOutwards) {
    // Arrow head, arrow shaft, cone and sphere: every edge (by position) is
    // shared by exactly two triangles of its part, and the normals point
    // away from the part's centre line.
    using Key = std::tuple<float, float, float>;
    // Vertices are duplicated between faces, so shared edges can only be recognised by position.
    // The floats are compared exactly, so copies of one corner must hold equal coordinates.
    auto key = [](const glm::vec3& p) { return Key(p.x, p.y, p.z); };
    struct Part {
        const char* name;
        std::shared_ptr<MeshEntry> entry;
        std::function<bool(const glm::vec3&)> holds;  // decides by a triangle's corner
        glm::vec3 inside;                             // a point within the convex part
    };
    // The distance from the z axis, along which the arrow runs.
    auto radius = [](const glm::vec3& p) { return std::hypot(p.x, p.y); };
    // The arrow is one entry, so its two parts are told apart by position: beyond z = 0.41 or
    // wider than 0.05 is head, the rest is shaft. Each part is convex by itself, while the whole
    // arrow is not, and the outward check below needs a convex part.
    const std::vector<Part> parts = {
        {"arrow head", OnlyEntry(Arrow()), [&](const glm::vec3& p) { return p.z > 0.41f || radius(p) > 0.05f; },
         {0, 0, 0.4f}},
        {"arrow shaft", OnlyEntry(Arrow()), [&](const glm::vec3& p) { return p.z <= 0.41f && radius(p) < 0.05f; },
         {0, 0, 0.2f}},
        {"cone", OnlyEntry(Cone()), [](const glm::vec3&) { return true; }, {0, 0.25f, 0}},
        {"icosphere", OnlyEntry(IcoSphere()), [](const glm::vec3&) { return true; }, {0, 0, 0}},
        {"cube", OnlyEntry(Cube()), [](const glm::vec3&) { return true; }, {0, 0, 0}},
    };
    for (const Part& part : parts) {
        SCOPED_TRACE(part.name);
        const auto& positions = part.entry->GetPositions();
        const auto& indices = part.entry->GetIndices();
        std::map<std::pair<Key, Key>, int> edges;
        size_t triangles = 0;
        for (size_t t = 0; t < indices.size() / 3; ++t) {
            glm::vec3 corners[3] = {positions[indices[3 * t]], positions[indices[3 * t + 1]],
                                    positions[indices[3 * t + 2]]};
            // A triangle belongs to the part when all its corners do, and
            // to the head when any does (the tip and the wide ring).
            const bool head = std::string(part.name) == "arrow head";
            bool any = false;
            bool all = true;
            for (const glm::vec3& c : corners) {
                any = any || part.holds(c);
                all = all && part.holds(c);
            }
            if (!(head ? any : all)) {
                continue;
            }
            ++triangles;
            const glm::vec3 centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
            // In a convex solid the way from an inner point to a face agrees with that face's
            // outward normal, so a positive product means the triangle faces out.
            EXPECT_GT(glm::dot(TriangleNormal(*part.entry, t), centroid - part.inside), 0.0f) << "triangle " << t;
            for (int e = 0; e < 3; ++e) {
                Key a = key(corners[e]);
                Key b = key(corners[(e + 1) % 3]);
                // Neighbouring triangles run along their common edge in opposite directions, so
                // the smaller end is put first to count both under one key.
                ++edges[a < b ? std::make_pair(a, b) : std::make_pair(b, a)];
            }
        }
        // Without this, a part whose test matched nothing would pass with no edge examined.
        EXPECT_GT(triangles, 0u);
        for (const auto& [edge, count] : edges) {
            // One use would be an open edge, a hole in the surface; three or more would mean
            // surplus faces on the same edge.
            EXPECT_EQ(count, 2);
        }
    }
    EXPECT_EQ(OnlyEntry(Arrow())->GetIndices().size() / 3, 186u);
}

TEST(PrimitiveTest, ImagesReadCorrectlyFromOutside) {
    // Positive texture area means unmirrored for a triangle seen from the
    // side its corners wind round.
    std::shared_ptr<MeshEntry> cube = OnlyEntry(Cube());
    for (size_t t = 0; t < 12; ++t) {
        EXPECT_GT(TexCoordArea(*cube, t), 0.0f) << "cube triangle " << t;
    }
    std::shared_ptr<MeshEntry> quad = OnlyEntry(Quad());
    EXPECT_GT(TexCoordArea(*quad, 0), 0.0f);
    EXPECT_GT(TexCoordArea(*quad, 1), 0.0f);
    // Triangles 0 and 1 form the front and 2 and 3 the back. Both sides take their coordinates
    // from the same x and y, so turning the winding round for the back makes the area negative.
    EXPECT_LT(TexCoordArea(*quad, 2), 0.0f);  // the back shows the image mirrored
    EXPECT_LT(TexCoordArea(*quad, 3), 0.0f);
    for (size_t v = 0; v < 8; ++v) {
        const glm::vec3 p = quad->GetPositions()[v];
        // The position maps straight to the image: the corner (-0.5, -0.5) gets (0, 0) and (0.5,
        // 0.5) gets (1, 1).
        EXPECT_EQ(quad->GetTexCoords()[v], glm::vec2(p.x + 0.5f, p.y + 0.5f));
    }
    // Side faces are upright: v grows with y. On the top v grows towards -Z,
    // on the bottom towards +Z.
    for (size_t v = 0; v < 24; ++v) {
        const glm::vec3 n = cube->GetNormals()[v];
        const glm::vec3 p = cube->GetPositions()[v];
        const float texV = cube->GetTexCoords()[v].y;
        // A cube normal has a y of 1, 0 or -1, so the 0.5 bounds separate top, sides and bottom.
        // On the top z = -0.5 gives 1; on the bottom z = 0.5 does.
        const float expected = n.y > 0.5f ? 0.5f - p.z : n.y < -0.5f ? p.z + 0.5f : p.y + 0.5f;
        EXPECT_FLOAT_EQ(texV, expected) << "vertex " << v;
    }
}

TEST(PrimitiveTest, ConeTexturesAndArrowCoordinates) {
    std::shared_ptr<MeshEntry> cone = OnlyEntry(Cone());
    for (size_t v = 0; v < 128; ++v) {
        const glm::vec3 p = cone->GetPositions()[v];
        const glm::vec2 t = cone->GetTexCoords()[v];
        // The ring's positions occur both on the side and on the base, so only the normal tells
        // which of the two a vertex belongs to.
        const bool base = cone->GetNormals()[v] == glm::vec3(0, -1, 0);
        // The side and the base each fill a disc of radius 0.24 in the image. Around 0.25 and 0.75
        // these span 0.01 to 0.49 and 0.51 to 0.99 in u, so they do not touch.
        const glm::vec2 center(base ? 0.75f : 0.25f, 0.25f);
        // The apex lies at y = 1 and the ring at y = 0, so any bound between them separates the
        // two.
        if (p.y > 0.5f) {
            EXPECT_EQ(t, center);  // the apex
        } else {
            // The ring point's angle carries over: x/0.5 = sin, -z/0.5 = cos.
            EXPECT_NEAR(t.x, center.x + 0.24f * p.x / 0.5f, 1e-5f);
            // For the side, the ring point (0.5, 0, 0) lands on (0.49, 0.25), and (0, 0, -0.5) on
            // (0.25, 0.49).
            EXPECT_NEAR(t.y, center.y + 0.24f * -p.z / 0.5f, 1e-5f);
        }
    }
    std::shared_ptr<MeshEntry> arrow = OnlyEntry(Arrow());
    for (const glm::vec2& t : arrow->GetTexCoords()) {
        EXPECT_EQ(t, glm::vec2(0.0f));
    }
}

TEST(PrimitiveTest, IcoSphereLiesOnTheUnitSphereWithASeam) {
    std::shared_ptr<MeshEntry> sphere = OnlyEntry(IcoSphere());
    std::set<std::tuple<int, int, int>> distinct;
    // Both start values lie outside the expected range, so the first vertex replaces them.
    float lowU = 10;
    float highU = -10;
    for (size_t v = 0; v < 240; ++v) {
        const glm::vec3 p = sphere->GetPositions()[v];
        EXPECT_NEAR(glm::length(p), 1.0f, 1e-5f);
        // Rounding to steps of 0.0001 lets tiny float differences between copies of one point fall
        // together.
        distinct.insert({static_cast<int>(std::lround(p.x * 1e4)), static_cast<int>(std::lround(p.y * 1e4)),
                         static_cast<int>(std::lround(p.z * 1e4))});
        const glm::vec2 t = sphere->GetTexCoords()[v];
        EXPECT_GE(t.y, 0.108f - 1e-4f);
        EXPECT_LE(t.y, 0.892f + 1e-4f);
        lowU = std::min(lowU, t.x);
        highU = std::max(highU, t.x);
    }
    // An icosahedron has 12 corners and 30 edges; splitting each edge once adds 30 midpoints,
    // which makes 42 points and 80 triangles.
    EXPECT_EQ(distinct.size(), 42u);
    EXPECT_GE(lowU, 0.0f);
    // A triangle that crosses the wrap goes on past 1 instead of falling back to 0, which would
    // squeeze the whole image into it. This works because triangles do not share vertices.
    EXPECT_GT(highU, 1.0f);  // past 1 along the seam
    EXPECT_LT(highU, 2.0f);
}

TEST(PrimitiveTest, GridPointsNamesAndExtents) {
    Scene scene;
    std::shared_ptr<Mesh> grid = Grid::GetMesh(&scene, 32);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->GetName(), "Primitive Grid32");
    EXPECT_EQ(std::dynamic_pointer_cast<Primitive>(grid)->GetPrimitiveName(), "Grid");
    std::shared_ptr<MeshEntry> entry = OnlyEntry(*grid);
    // Size 32 has 33 lines in each of two directions with two ends each: 33 * 2 * 2 = 132.
    EXPECT_EQ(entry->GetPositions().size(), 132u);
    EXPECT_TRUE(entry->GetIndices().empty());
    EXPECT_TRUE(entry->GetNormals().empty());
    EXPECT_TRUE(entry->GetTexCoords().empty());
    EXPECT_TRUE(entry->GetColors().empty());
    EXPECT_TRUE(Near(grid->GetAABB().min, {-16, 0, -16}));
    EXPECT_TRUE(Near(grid->GetAABB().max, {16, 0, 16}));
    // Asking again for the same size gives the same mesh; the size is part of the name, so 31
    // below is a mesh of its own.
    EXPECT_EQ(Grid::GetMesh(&scene, 32), grid);

    std::shared_ptr<Mesh> odd = Grid::GetMesh(&scene, 31);
    EXPECT_NE(odd, grid);
    EXPECT_EQ(odd->GetName(), "Primitive Grid31");
    // Half the size is rounded down, 31 to 15, so the grid spans -15 to 15 and stays centred on
    // the origin.
    EXPECT_TRUE(Near(odd->GetAABB().max - odd->GetAABB().min, {30, 0, 30}));

    struct SizeCase {
        int size;
        size_t points;
    };
    // With h as half the size rounded down, the count is 4 * (2h + 1): size 4 gives h = 2 and 20
    // points, and sizes 1 and 0 both give h = 0 and 4. Negative sizes give no points at all.
    for (const SizeCase& c : {SizeCase{4, 20}, SizeCase{1, 4}, SizeCase{0, 4}, SizeCase{-1, 0}, SizeCase{-6, 0}}) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Grid::MakeGeometry(c.size).positions.size(), c.points);
    }
    const std::vector<glm::vec3> four = Grid::MakeGeometry(4).positions;
    // Points come in pairs, one pair a line: the first runs along z at x = -2, and the last,
    // points 18 and 19, along x at z = 2.
    EXPECT_EQ(four[0], glm::vec3(-2, 0, -2));
    EXPECT_EQ(four[1], glm::vec3(-2, 0, 2));
    EXPECT_EQ(four[18], glm::vec3(-2, 0, 2));
    EXPECT_EQ(four[19], glm::vec3(2, 0, 2));
    // With h = 0 both lines shrink to the origin, so the four points coincide.
    EXPECT_EQ(Grid::MakeGeometry(1).positions, std::vector<glm::vec3>(4, glm::vec3(0)));
}

TEST(PrimitiveTest, WireframeCubeHasEveryEdgeOnce) {
    WireframeCube cube;
    EXPECT_EQ(cube.GetName(), "Primitive WireframeCube");
    EXPECT_EQ(cube.GetPrimitiveName(), "WireframeCube");
    std::shared_ptr<MeshEntry> entry = OnlyEntry(cube);
    ASSERT_EQ(entry->GetPositions().size(), 24u);
    EXPECT_EQ(entry->GetColors(), std::vector<glm::vec4>(24, glm::vec4(1.0f)));
    EXPECT_TRUE(entry->GetIndices().empty());
    EXPECT_TRUE(entry->GetNormals().empty());
    EXPECT_TRUE(Near(cube.GetAABB().min, {-0.5f, -0.5f, -0.5f}));
    EXPECT_TRUE(Near(cube.GetAABB().max, {0.5f, 0.5f, 0.5f}));
    std::set<std::pair<std::tuple<float, float, float>, std::tuple<float, float, float>>> edges;
    // Two successive points are the ends of one line, so the 24 positions are 12 lines.
    for (size_t i = 0; i < 24; i += 2) {
        const glm::vec3 a = entry->GetPositions()[i];
        const glm::vec3 b = entry->GetPositions()[i + 1];
        // A cube edge: corners that differ along one axis only.
        const glm::vec3 d = glm::abs(a - b);
        EXPECT_FLOAT_EQ(d.x + d.y + d.z, 1.0f);
        // The sum alone would also accept a step of 0.5 along two axes; with the largest part
        // equal to 1 as well, the other two have to be 0.
        EXPECT_FLOAT_EQ(std::max(d.x, std::max(d.y, d.z)), 1.0f);
        auto ta = std::make_tuple(a.x, a.y, a.z);
        auto tb = std::make_tuple(b.x, b.y, b.z);
        edges.insert(ta < tb ? std::make_pair(ta, tb) : std::make_pair(tb, ta));
    }
    // Twelve lines giving twelve different edges means that none is drawn twice, whichever way its
    // ends are ordered.
    EXPECT_EQ(edges.size(), 12u);
}

TEST(PrimitiveTest, KindsAreSharedPerSceneByName) {
    Scene scene;
    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    std::shared_ptr<Mesh> arrow = Arrow::GetMesh(&scene);
    ASSERT_EQ(resources->GetAllMeshes().size(), 1u);
    EXPECT_EQ(resources->GetAllMeshes()[0]->GetName(), "Primitive Arrow");
    // A second request hands back the same object and does not build another.
    EXPECT_EQ(Arrow::GetMesh(&scene), arrow);

    std::shared_ptr<Material> material = Arrow::GetMaterial(&scene);
    ASSERT_EQ(resources->GetAllMaterials().size(), 1u);
    EXPECT_EQ(material->GetName(), "Primitive Arrow Material");
    EXPECT_EQ(material->GetDiffuse(), glm::vec4(1.0f));
    EXPECT_EQ(material->GetSpecular(), glm::vec4(1.0f));
    EXPECT_FLOAT_EQ(material->GetShininess(), 1.0f);
    EXPECT_EQ(material->GetDiffuseTexture(), nullptr);
    EXPECT_EQ(Arrow::GetMaterial(&scene), material);

    // A mesh of the kind's name made elsewhere is the one handed out.
    auto stranger = resources->AddMesh(std::make_shared<Mesh>("Primitive Cube"));
    EXPECT_EQ(Cube::GetMesh(&scene), stranger);

    // Once nobody holds them, clearing drops them and the next request
    // builds anew.
    const Uuid firstId = arrow->GetID();
    // The local pointers would otherwise keep the resources in use, so they have to be released
    // before the clearing.
    arrow.reset();
    material.reset();
    stranger.reset();
    resources->ClearResources(false);
    EXPECT_NE(Arrow::GetMesh(&scene)->GetID(), firstId);

    EXPECT_EQ(WireframeCube::GetMesh(&scene), WireframeCube::GetMesh(&scene));
    // Without a scene there is nowhere to share the mesh, and the result is null.
    EXPECT_EQ(Cube::GetMesh(nullptr), nullptr);
}

}  // namespace
}  // namespace qv
