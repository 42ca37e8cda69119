// Mesh entry builders and topology. No GL: nothing here uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <assimp/Importer.hpp>
#include <assimp/mesh.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <gltestsupport/logrecorder.h>

namespace qv {
namespace {

// Builds mesh entries from small hand-written geometry through their several copy methods, then
// compares the arrays they hold with results worked out by hand. Copies append, so many tests call
// a second copy on the same entry, and the expected sizes and indices carry over from the calls
// before. The refusal tests record the log while making a bad call, and check both the error and
// that the entry's arrays are unchanged. Later tests ask for topology, which is brought up to date
// on request after each copy, and finally feed importer data in, first as a bare mesh and then as
// a whole scene.
const glm::mat4 kIdentity(1.0f);

// A unit quad in the XY plane as two triangles.
const std::vector<glm::vec3> kQuad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// Both triangles run counter-clockwise seen from +Z, so their face normal (1,0,0) x (1,1,0) =
// (0,0,1) agrees with kQuadNormals. They share the diagonal 0-2.
const std::vector<uint32_t> kQuadIndices = {0, 1, 2, 0, 2, 3};
const std::vector<glm::vec3> kQuadNormals(4, glm::vec3(0, 0, 1));

// Compares with a tolerance because rotated values are not exact: the cosine of 90 degrees in
// floats comes out as about -4e-8, not 0. EXPECT rather than ASSERT lets one run report every
// component that is off.
void ExpectVec3(const glm::vec3& actual, const glm::vec3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5f);
    EXPECT_NEAR(actual.y, expected.y, 1e-5f);
    EXPECT_NEAR(actual.z, expected.z, 1e-5f);
}

TEST(MeshEntryTest, IdsCountUpAcrossThreads) {
    std::vector<uint64_t> ids;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // The entry is built before the lock is taken, so that the threads compete for
                // ids. With the two lines swapped, the mutex would serialise the constructors and
                // the test would prove nothing about them.
                MeshEntry entry;
                std::lock_guard lock(mutex);
                ids.push_back(entry.GetID());
            }
        });
    }
    // The threads hold references to ids and mutex, so all four must end before the vector is
    // sorted and read.
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_GE(ids.front(), 1u);
    // After sorting, equal ids would lie side by side, so finding no adjacent pair means that the
    // 400 ids all differ.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // Nothing else makes entries meanwhile: the ids are consecutive.
    EXPECT_EQ(ids.back() - ids.front() + 1, ids.size());
}

TEST(MeshEntryTest, IndexedArraysAppendOffsetAndPad) {
    MeshEntry entry;
    // Moves the first copy 10 along x: vertex 1 of the quad, (1,0,0), is stored as (11,0,0).
    const glm::mat4 shift = glm::translate(kIdentity, glm::vec3(10, 0, 0));
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray(kQuadIndices, kQuad, kQuadNormals, shift));
    // Arrays that no call has supplied stay empty; padding starts once a call brings them.
    EXPECT_TRUE(entry.GetTexCoords().empty());
    EXPECT_TRUE(entry.GetColors().empty());

    // A quarter turn about +Y takes (1,0,0) to (0,0,-1) and the normal (0,0,1) to (1,0,0), which
    // are the values expected at positions 5 and normals 4.
    const glm::mat4 turn = glm::rotate(kIdentity, glm::radians(90.0f), glm::vec3(0, 1, 0));
    const std::vector<glm::vec2> texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::vector<glm::vec4> colors(4, glm::vec4(0.5f));
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray(kQuadIndices, kQuad, kQuadNormals, texCoords, colors, turn));

    ASSERT_EQ(entry.GetPositions().size(), 8u);
    ExpectVec3(entry.GetPositions()[1], {11, 0, 0});
    ExpectVec3(entry.GetPositions()[5], {0, 0, -1});
    // The second call's indices follow its four vertices.
    EXPECT_EQ(entry.GetIndices(), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    // Normals turn as directions, untouched by the translation.
    ExpectVec3(entry.GetNormals()[0], {0, 0, 1});
    ExpectVec3(entry.GetNormals()[4], {1, 0, 0});
    // The first call's vertices are padded.
    ASSERT_EQ(entry.GetTexCoords().size(), 8u);
    // Padding is (0,0) for texture coordinates and opaque white for colours, so vertices 0 to 3
    // get those while 4 to 7 keep what the second call gave.
    EXPECT_EQ(entry.GetTexCoords()[3], glm::vec2(0, 0));
    EXPECT_EQ(entry.GetTexCoords()[6], glm::vec2(1, 1));
    ASSERT_EQ(entry.GetColors().size(), 8u);
    EXPECT_EQ(entry.GetColors()[0], glm::vec4(1.0f));
    EXPECT_EQ(entry.GetColors()[7], glm::vec4(0.5f));
    // The box is the union of both copies after their transforms: the first spans x 10 to 11 at z
    // 0, the second lies at x 0 with z from -1 to 0.
    ExpectVec3(entry.GetAABB().min, {0, 0, -1});
    ExpectVec3(entry.GetAABB().max, {11, 1, 0});

    // A third call without texture coordinates pads them, as the entry has some.
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, kIdentity));
    EXPECT_EQ(entry.GetTexCoords().size(), 11u);
    EXPECT_EQ(entry.GetColors().size(), 11u);
    // Normals are not padded: the third call passed none, so 8 normals stand beside 11 positions.
    // Code that reads normals by vertex index has to check the size first.
    EXPECT_EQ(entry.GetNormals().size(), 8u);
}

TEST(MeshEntryTest, InconsistentIndexedArraysAreRefused) {
    // Each row spoils one array and leaves the others valid or empty. An empty optional array
    // means "not supplied" and is accepted, so the refusal can come from the spoiled one alone.
    struct Case {
        const char* what;
        std::vector<uint32_t> indices;
        std::vector<glm::vec3> normals;
        std::vector<glm::vec2> texCoords;
        std::vector<glm::vec4> colors;
    };
    // All rows are tried against the quad's 4 vertices: index 4 is the first one out of range, and
    // 1 normal, 5 texture coordinates or 3 colours fail to match the 4 positions.
    const Case cases[] = {
        {"index past the positions", {0, 1, 4}, {}, {}, {}},
        {"fewer normals", kQuadIndices, {glm::vec3(0, 0, 1)}, {}, {}},
        {"more texture coordinates", kQuadIndices, {}, std::vector<glm::vec2>(5), {}},
        {"fewer colors", kQuadIndices, {}, {}, std::vector<glm::vec4>(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so the single error counted below belongs to that row.
        test::LogRecorder log;
        MeshEntry entry;
        // A valid triangle goes in first, so that the sizes of 3 afterwards show the refused call
        // left nothing behind, neither vertices nor indices.
        ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, kIdentity));
        EXPECT_FALSE(entry.CopyFromIndexedMeshArray(c.indices, kQuad, c.normals, c.texCoords, c.colors, kIdentity));
        EXPECT_EQ(entry.GetPositions().size(), 3u);
        EXPECT_EQ(entry.GetIndices().size(), 3u);
        EXPECT_EQ(log.Texts(kLogError).size(), 1u);
    }
}

TEST(MeshEntryTest, PartialCopiesRenumberTheChosenTriangles) {
    auto source = std::make_shared<MeshEntry>();
    const std::vector<glm::vec2> texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    ASSERT_TRUE(source->CopyFromIndexedMeshArray(kQuadIndices, kQuad, kQuadNormals, texCoords, kIdentity));

    MeshEntry part;
    // The list holds triangle numbers, not vertex numbers: 1 stands for the source's indices 3 to
    // 5.
    ASSERT_TRUE(part.CopyFromPartialMeshEntry(source, {1}, kIdentity));
    // Triangle 1 is (0, 2, 3): renumbered in order of first use.
    EXPECT_EQ(part.GetIndices(), (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(part.GetPositions().size(), 3u);
    // New vertex 1 is the source's vertex 2, and new vertex 2 is its vertex 3. The source's vertex
    // 1 is used by no chosen triangle and is not copied.
    ExpectVec3(part.GetPositions()[1], {1, 1, 0});
    EXPECT_EQ(part.GetNormals().size(), 3u);
    EXPECT_EQ(part.GetTexCoords()[2], glm::vec2(0, 1));
    // The source has no colours, and the colour form paints only what is held.
    EXPECT_TRUE(part.GetColors().empty());
    MeshEntry painted;
    ASSERT_TRUE(painted.CopyFromPartialMeshEntry(source, {0, 1}, kIdentity, glm::vec4(1, 0, 0, 1)));
    // Both triangles use vertices 0 and 2, which are copied once each: six indices, but four
    // vertices.
    EXPECT_EQ(painted.GetPositions().size(), 4u);
    EXPECT_EQ(painted.GetIndices().size(), 6u);
    EXPECT_TRUE(painted.GetColors().empty());

    // Whole copies of an entry, also of itself.
    ASSERT_TRUE(source->CopyFromMeshEntry(source, glm::translate(kIdentity, glm::vec3(0, 0, 5))));
    // Source and target are the same entry, so the copy must take the 4 vertices and 6 indices
    // held at the start and not chase its own growth. Index 6 is the first one appended: 0 + 4.
    EXPECT_EQ(source->GetPositions().size(), 8u);
    EXPECT_EQ(source->GetIndices()[6], 4u);

    test::LogRecorder log;
    MeshEntry refused;
    // After the self copy the source has 12 indices, that is triangles 0 to 3, so 4 is the first
    // one missing. The valid triangle 0 in the same list must not be copied either.
    EXPECT_FALSE(refused.CopyFromPartialMeshEntry(source, {0, 4}, kIdentity));
    EXPECT_FALSE(refused.CopyFromPartialMeshEntry(nullptr, {0}, kIdentity));
    EXPECT_FALSE(refused.CopyFromMeshEntry(nullptr, kIdentity));
    EXPECT_TRUE(refused.GetPositions().empty());
    EXPECT_EQ(log.Texts(kLogError).size(), 3u);
}

TEST(MeshEntryTest, OrderedLoopIsAFanWithOneNormalPerVertex) {
    MeshEntry entry;
    const glm::vec4 green(0, 1, 0, 1);
    ASSERT_TRUE(entry.CopyFromOrderedVertexLoop(kQuad, kIdentity, green));
    // The fan starts at vertex 0 and makes the triangles (0, i+1, i) for i = 1 and 2, so a loop of
    // n vertices gives n-2 triangles.
    EXPECT_EQ(entry.GetIndices(), (std::vector<uint32_t>{0, 2, 1, 0, 3, 2}));
    EXPECT_EQ(entry.GetPositions().size(), 4u);
    ASSERT_EQ(entry.GetNormals().size(), 4u);
    for (const glm::vec3& normal : entry.GetNormals()) {
        // The fan turns against the loop's order.
        ExpectVec3(normal, {0, 0, -1});
    }
    // The colour goes to every vertex here, although the entry held no colours before; the partial
    // copy's colour form behaves differently.
    EXPECT_EQ(entry.GetColors(), std::vector<glm::vec4>(4, green));
    EXPECT_TRUE(entry.GetTexCoords().empty());

    test::LogRecorder log;
    MeshEntry refused;
    EXPECT_FALSE(refused.CopyFromOrderedVertexLoop({{0, 0, 0}, {1, 0, 0}}, kIdentity));
    // Comparing the whole list of texts checks the wording and also that nothing else was logged
    // as an error.
    EXPECT_EQ(log.Texts(kLogError),
              (std::vector<std::string>{"Invalid ordered vertex loop, needs to contain at least 3 vertices"}));
    EXPECT_TRUE(refused.GetPositions().empty());
}

TEST(MeshEntryTest, VertexListsAreColouredPoints) {
    MeshEntry entry;
    // The transform applies to points too: (0,2,0) doubled is (0,4,0). No colour is passed, so
    // both points become white.
    ASSERT_TRUE(entry.CopyFromVertexList({{0, 0, 0}, {0, 2, 0}}, glm::scale(kIdentity, glm::vec3(2))));
    ExpectVec3(entry.GetPositions()[1], {0, 4, 0});
    EXPECT_EQ(entry.GetColors(), std::vector<glm::vec4>(2, glm::vec4(1.0f)));
    EXPECT_TRUE(entry.GetIndices().empty());
    EXPECT_TRUE(entry.GetNormals().empty());

    test::LogRecorder log;
    // One point is below the minimum of two. The entry already holds two, which must survive the
    // refusal.
    EXPECT_FALSE(entry.CopyFromVertexList({{0, 0, 0}}, kIdentity));
    EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{"Invalid vertex list, needs to contain at least 2 vertices"}));
    EXPECT_EQ(entry.GetPositions().size(), 2u);
}

TEST(MeshEntryTest, RawArraysWeldEqualVertices) {
    MeshEntry entry;
    // Two triangles sharing the edge (1,0,0)-(0,1,0), one tilted out of the plane.
    const std::vector<glm::vec3> soup = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}};
    // Soup vertices 3 and 5 repeat 1 and 2. Numbering by first appearance makes the six corners
    // 0,1,2,1,3,2 over four stored vertices.
    ASSERT_TRUE(entry.CopyFromRawMeshArray(soup, kIdentity));
    EXPECT_EQ(entry.GetPositions().size(), 4u);
    EXPECT_EQ(entry.GetIndices(), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    ASSERT_EQ(entry.GetNormals().size(), 4u);
    // Vertex 0 belongs to the flat triangle alone and keeps its normal, just as vertex 3 keeps the
    // tilted one's.
    ExpectVec3(entry.GetNormals()[0], {0, 0, 1});
    // A shared vertex takes the mean direction of its two triangles.
    const glm::vec3 second = glm::normalize(glm::cross(glm::vec3(0, 1, 1), glm::vec3(-1, 1, 0)));
    // The unit normals are summed, so both triangles weigh the same whatever their size. Here
    // second is (-1,-1,1) normalised, giving about (-0.33,-0.33,0.89); weighting by area would
    // give about (-0.41,-0.41,0.82) and fail.
    ExpectVec3(entry.GetNormals()[1], glm::normalize(glm::vec3(0, 0, 1) + second));
    ExpectVec3(entry.GetNormals()[3], second);
    EXPECT_TRUE(entry.GetColors().empty());
    ExpectVec3(entry.GetAABB().max, {1, 1, 1});

    test::LogRecorder log;
    EXPECT_FALSE(entry.CopyFromRawMeshArray({{0, 0, 0}, {1, 0, 0}}, kIdentity));
    EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{"Invalid mesh vertex length, needs to be a multiple of 3"}));
    EXPECT_EQ(entry.GetPositions().size(), 4u);
}

TEST(MeshEntryTest, TopologyWeldsAndGrowsIncrementally) {
    MeshEntry entry;
    // Vertices 4 and 5 repeat 1 and 2: stored apart, welded to the lower.
    const std::vector<glm::vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}};
    // Unlike the raw copy, the indexed copy keeps repeated positions as given, so welding shows up
    // in the topology and not in GetIndices.
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2, 4, 3, 5}, positions, {}, kIdentity));

    const MeshTopology& topology = entry.GetTopology();
    EXPECT_EQ(entry.GetWeldedIndices(), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    // Two triangles have six sides, and one is shared: 6 - 1 = 5. Without welding, 1-2 and 4-5
    // would count as separate edges.
    EXPECT_EQ(topology.edgeTriangles.size(), 5u);
    // Given from high to low on purpose: an edge is the same key whichever end is named first.
    const MeshEdge shared(2, 1);
    ASSERT_EQ(topology.edgeTriangles.count(shared), 1u);
    EXPECT_EQ(topology.edgeTriangles.at(shared), (std::unordered_set<uint32_t>{0, 1}));
    EXPECT_EQ(topology.vertexTriangles.at(1), (std::unordered_set<uint32_t>{0, 1}));
    EXPECT_EQ(topology.vertexTriangles.at(0), (std::unordered_set<uint32_t>{0}));
    // The edges at vertex 1 are 0-1, 1-2 and 1-3.
    EXPECT_EQ(topology.vertexEdges.at(1).size(), 3u);
    EXPECT_EQ(topology.triangleEdges.at(1).size(), 3u);
    // Counts indices, not triangles: 2 x 3 = 6. The next update resumes from here.
    EXPECT_EQ(topology.processedIndexCount, 6u);
    EXPECT_FALSE(entry.IsTopologyDirty());

    // One more triangle on the far edge: only it is processed.
    ASSERT_TRUE(entry.CopyFromIndexedMeshArray({0, 1, 2}, {{1, 1, 0}, {2, 1, 0}, {1, 0, 0}}, {}, kIdentity));
    // A copy marks the topology stale without recomputing it; the GetTopology call that follows
    // does the work.
    EXPECT_TRUE(entry.IsTopologyDirty());
    const MeshTopology& grown = entry.GetTopology();
    EXPECT_EQ(grown.processedIndexCount, 9u);
    EXPECT_EQ(entry.GetWeldedIndices().size(), 9u);
    // The new triangle is stored as vertices 6, 7 and 8. Welding reaches back over earlier calls:
    // 6 repeats (1,1,0), which is vertex 3, and 8 repeats (1,0,0), which is vertex 1.
    EXPECT_EQ(entry.GetWeldedIndices()[6], 3u);
    EXPECT_EQ(entry.GetWeldedIndices()[8], 1u);
    EXPECT_EQ(grown.edgeTriangles.at(MeshEdge(1, 3)), (std::unordered_set<uint32_t>{1, 2}));
    // The new triangle adds three sides, of which 1-3 was already there: 5 + 3 - 1 = 7.
    EXPECT_EQ(grown.edgeTriangles.size(), 7u);
}

TEST(MeshEntryTest, LinesAndPointsGiveNoTriangles) {
    MeshEntry lines;
    // Two line segments given as index pairs. Their four indices round down to one group of three,
    // and the fourth is left out of the topology and the welded list.
    ASSERT_TRUE(lines.CopyFromIndexedMeshArray({0, 1, 1, 2}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {}, kIdentity));
    // Four indices: one whole triangle's worth is never read past the end.
    EXPECT_EQ(lines.GetTopology().processedIndexCount, 3u);
    EXPECT_EQ(lines.GetWeldedIndices().size(), 3u);
}

// An importer mesh made by hand: 4 vertices, faces of 3, 2, 1 and 3 indices,
// the last naming a vertex the mesh lacks.
struct HandMadeMesh {
    // aiMesh and aiFace free these arrays with delete[] in their destructors, so each must come
    // from new[] and must not be freed here.
    HandMadeMesh() {
        mesh.mNumVertices = 4;
        mesh.mVertices = new aiVector3D[4]{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
        mesh.mNormals = new aiVector3D[4]{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        // The third component, 9, is there to be dropped: entries keep two components for each
        // texture coordinate.
        mesh.mTextureCoords[0] = new aiVector3D[4]{{0, 0, 9}, {1, 0, 9}, {0, 1, 9}, {1, 1, 9}};
        mesh.mNumUVComponents[0] = 2;
        // The values cover both branches of the sRGB curve: 0.04 lies on its straight part, 0.5
        // and 0.2 on the power part. Vertex 1's alpha of 0.5 would show up if alpha were converted
        // as well.
        mesh.mColors[0] = new aiColor4D[4]{{0, 0, 0, 1}, {1, 1, 1, 0.5f}, {0.5f, 0.04f, 0.2f, 1}, {1, 0, 0, 1}};
        mesh.mMaterialIndex = 3;
        mesh.mNumFaces = 4;
        mesh.mFaces = new aiFace[4];
        const std::vector<std::vector<unsigned>> faces = {{0, 1, 2}, {1, 3}, {3}, {0, 2, 7}};
        for (size_t f = 0; f < faces.size(); ++f) {
            mesh.mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
            mesh.mFaces[f].mIndices = new unsigned[faces[f].size()];
            std::copy(faces[f].begin(), faces[f].end(), mesh.mFaces[f].mIndices);
        }
    }
    aiMesh mesh;
};

// The sRGB decoding curve, written out here so that the expected colours do not come from the code
// under test. For example, 0.5 becomes about 0.214.
float Linear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

TEST(MeshEntryTest, ImporterMeshesKeepOnlyTriangles) {
    HandMadeMesh made;
    test::LogRecorder log;
    MeshEntry entry;
    ASSERT_TRUE(entry.CopyFromAssimpMesh(&made.mesh));
    EXPECT_EQ(entry.GetMaterialIndex(), 3);
    // All four vertices are kept, though vertex 3 is named only by faces that are left out. It
    // still counts for the box: its z of 2 gives the maximum checked below.
    EXPECT_EQ(entry.GetPositions().size(), 4u);
    EXPECT_EQ(entry.GetNormals().size(), 4u);
    EXPECT_EQ(entry.GetIndices(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(entry.GetTexCoords()[3], glm::vec2(1, 1));
    // Colours arrive in sRGB and are kept linear; alpha as it was.
    const glm::vec4& c = entry.GetColors()[2];
    EXPECT_FLOAT_EQ(c.r, Linear(0.5f));
    EXPECT_FLOAT_EQ(c.g, 0.04f / 12.92f);
    EXPECT_FLOAT_EQ(c.b, Linear(0.2f));
    EXPECT_FLOAT_EQ(entry.GetColors()[1].a, 0.5f);
    ExpectVec3(entry.GetAABB().max, {2, 2, 2});
    // The line, the point and the face with index 7 are reported together in one message, not one
    // each.
    EXPECT_EQ(log.Count("left out 3 faces"), 1u);

    // A second mesh: indices offset, colours of the first left as they were.
    ASSERT_TRUE(entry.CopyFromAssimpMesh(&made.mesh));
    EXPECT_EQ(entry.GetIndices(), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6}));
    // Conversion must touch just the colours appended by the current call. Running over the first
    // mesh again would turn 0.214 into about 0.038.
    EXPECT_FLOAT_EQ(entry.GetColors()[2].r, Linear(0.5f));
    EXPECT_FLOAT_EQ(entry.GetColors()[6].r, Linear(0.5f));
}

TEST(MeshEntryTest, ImportedObjSceneFillsEntriesAndMesh) {
    // A quad and a triangle in two groups with two materials; the importer
    // splits polygons into triangles.
    const std::string obj =
        "mtllib none.mtl\n"
        "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
        "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
        "vn 0 0 1\n"
        "g quad\nusemtl first\nf 1/1/1 2/2/1 3/3/1 4/4/1\n"
        "g tri\nusemtl second\nf 1/1/1 2/2/1 5/3/1\n";
    // The importer owns the scene it returns, so it has to outlive every use of that pointer
    // below.
    Assimp::Importer importer;
    const aiScene* scene =
        importer.ReadFileFromMemory(obj.data(), obj.size(), aiProcess_Triangulate, "obj");
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    ASSERT_EQ(scene->mNumMeshes, 2u);

    Mesh mesh("model.obj", scene, 5);
    const Mesh::EntryList entries = mesh.GetMeshEntries();
    ASSERT_EQ(entries.size(), 2u);
    const auto& quad = entries[0];
    const auto& triangle = entries[1];
    // Compared with the scene and not with a number, because how many vertices a quad has after
    // import is the importer's choice. The index count is fixed at two triangles, 6.
    EXPECT_EQ(quad->GetPositions().size(), scene->mMeshes[0]->mNumVertices);
    EXPECT_EQ(quad->GetIndices().size(), 6u);
    EXPECT_EQ(quad->GetNormals().size(), quad->GetPositions().size());
    EXPECT_EQ(quad->GetTexCoords().size(), quad->GetPositions().size());
    // The model has no vertex colours, yet the entry holds one per vertex; the indexed copy
    // without colours leaves that array empty.
    EXPECT_EQ(quad->GetColors().size(), quad->GetPositions().size());
    EXPECT_EQ(triangle->GetIndices().size(), 3u);
    EXPECT_NE(quad->GetMaterialIndex(), triangle->GetMaterialIndex());
    EXPECT_EQ(quad->GetMaterialIndex(), static_cast<int32_t>(scene->mMeshes[0]->mMaterialIndex));
    for (const auto& entry : entries) {
        EXPECT_EQ(entry->GetSemanticFlags(), 5);
        EXPECT_EQ(mesh.GetMeshEntryByID(entry->GetID()), entry);
    }
    ExpectVec3(mesh.GetAABB().min, {0, 0, 0});
    ExpectVec3(mesh.GetAABB().max, {1, 1, 1});
    // Ids start at 1, so 0 matches no entry, and the lookup answers null.
    EXPECT_EQ(mesh.GetMeshEntryByID(0), nullptr);
}

}  // namespace
}  // namespace qv
