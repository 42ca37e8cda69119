// Model files by rule: exported and hand-written small files, deep node
// trees, magic bytes with noise, and seeded mutations.
#include <dorvaleloaderstestsupport/modelformatfiles.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv::test {

namespace {

// Makes model files to feed to importers: small valid ones, ones nested thousands of levels deep,
// magic bytes followed by noise, and mutations of a given file. SeedModelFiles exports one
// tetrahedron in many formats, offers some of the results under related extensions and adds the
// hand-written texts. DeepModelFiles calls many of the same builders with great depths. Noise and
// mutations draw from the caller's generator, so what they make depends on its state and on the
// order of the calls. The builders return whole files as strings; the exports alone go through the
// disk.
void PutU32(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
}

// The bits are copied with memcpy because reading a float through an integer pointer is undefined.
// 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3F.
void PutFloats(std::string& bytes, std::initializer_list<float> values) {
    for (float value : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        PutU32(bytes, bits);
    }
}

// The deep builders call this with large counts, so the full size is reserved at once. A count of
// 0 gives an empty string.
std::string Repeat(const std::string& text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// A file that cannot be opened reads as empty, with no error of its own.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- exported ---------------------------------------------------------------

// A tetrahedron under one child node, with normals, texture coordinates and a
// material naming a diffuse texture.
std::unique_ptr<aiScene> Tetrahedron() {
    // The scene's destructor deletes what hangs from it, so the nodes, meshes, materials and
    // arrays below are made with new or new[] and not freed here.
    auto scene = std::make_unique<aiScene>();
    scene->mRootNode = new aiNode("Root");
    auto* child = new aiNode("Tetra");
    // Assimp matrices are given row by row, so the last column moves the child by (1, 2, 3). A
    // transform other than the identity makes the exporters write one out.
    child->mTransformation = aiMatrix4x4(1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1);
    child->mNumMeshes = 1;
    child->mMeshes = new unsigned[1]{0};
    scene->mRootNode->addChildren(1, &child);

    auto* mesh = new aiMesh();
    mesh->mName = "tetra";
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    mesh->mNumVertices = 4;
    mesh->mVertices = new aiVector3D[4]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    mesh->mNormals = new aiVector3D[4]{{-1, -1, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (unsigned i = 0; i < 4; ++i) {
        // The first normal, (-1, -1, -1), is not of unit length; this brings each of its parts to
        // about -0.577. The other three already have length 1.
        mesh->mNormals[i].Normalize();
    }
    mesh->mTextureCoords[0] = new aiVector3D[4]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    // Two components tell the exporters to take u and v and to leave out the third, which
    // aiVector3D has in any case.
    mesh->mNumUVComponents[0] = 2;
    // The corners run counter-clockwise seen from outside: for 0, 2, 1 the cross product of the
    // edges is (0, 0, -1), pointing away from the fourth vertex.
    const unsigned faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    mesh->mNumFaces = 4;
    mesh->mFaces = new aiFace[4];
    for (int f = 0; f < 4; ++f) {
        mesh->mFaces[f].mNumIndices = 3;
        mesh->mFaces[f].mIndices = new unsigned[3]{faces[f][0], faces[f][1], faces[f][2]};
    }
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh*[1]{mesh};

    auto* material = new aiMaterial();
    const aiString name("Paint");
    material->AddProperty(&name, AI_MATKEY_NAME);
    const aiColor4D diffuse(0.8f, 0.2f, 0.1f, 1.0f);
    material->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    const float shininess = 20.0f;
    material->AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
    const aiString texture("paint.png");
    // The material names this image, but the image itself is not made here, so a reader meets a
    // reference with nothing behind it.
    material->AddProperty(&texture, AI_MATKEY_TEXTURE_DIFFUSE(0));
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1]{material};
    return scene;
}

void AddExportedSeeds(const std::string& directory, std::vector<ModelFile>& seeds) {
    // The id picks the exporter and the extension names the file. They differ because one
    // extension can have a text and a binary form, as with stl and stlb.
    struct Export {
        const char* id;
        const char* extension;
    };
    // Every exporter whose output the importer reads back.
    const Export exports[] = {
        {"collada", "dae"}, {"x", "x"},       {"stp", "stp"},       {"obj", "obj"},   {"stl", "stl"},
        {"stlb", "stl"},    {"ply", "ply"},   {"plyb", "ply"},      {"3ds", "3ds"},   {"gltf2", "gltf"},
        {"glb2", "glb"},    {"gltf", "gltf"}, {"assbin", "assbin"}, {"x3d", "x3d"},   {"fbx", "fbx"},
        {"fbxa", "fbx"},    {"3mf", "3mf"},
    };
    Assimp::Exporter exporter;
    for (const Export& format : exports) {
        // Each format gets a fresh scene, so nothing an exporter might do to one reaches the next.
        const std::unique_ptr<aiScene> scene = Tetrahedron();
        // The directory must end with a slash. The id is part of the name, so stl and stlb do not
        // overwrite each other.
        const std::string path = directory + "seed_" + format.id + "." + format.extension;
        if (exporter.Export(scene.get(), format.id, path) == AI_SUCCESS) {
            // A seed is the bytes of the main file; what an exporter may write beside it is not
            // taken along.
            seeds.push_back({std::string("exported ") + format.id, format.extension, ReadWhole(path)});
        } else {
            // A failed export fails the test but does not end the loop, so the other formats are
            // still made.
            ADD_FAILURE() << "exporting " << format.id << " failed: " << exporter.GetErrorString();
        }
    }
}

// The seed exported as id, if any.
const ModelFile* FindSeed(const std::vector<ModelFile>& seeds, const std::string& label) {
    // The whole label is compared, with its "exported " prefix. Null means that the export failed,
    // and the seeds derived from it are then left out.
    for (const ModelFile& seed : seeds) {
        if (seed.label == label) {
            return &seed;
        }
    }
    return nullptr;
}

// ---- hand-written -------------------------------------------------------------

constexpr char kAc3d[] = R"(AC3Db
MATERIAL "m" rgb 0.8 0.2 0.1  amb 0.2 0.2 0.2  emis 0 0 0  spec 0.5 0.5 0.5  shi 10  trans 0
OBJECT world
kids 1
)";
// Kept apart from the head so that DeepModelFiles can put groups between the two. The world and
// each group announce one child, and this polygon, with no children, ends the chain. Each line
// after refs gives a vertex index and its u and v.
constexpr char kAc3dPoly[] = R"(OBJECT poly
name "tri"
numvert 3
0 0 0
1 0 0
0 1 0
numsurf 1
SURF 0x10
mat 0
refs 3
0 0 0
1 1 0
2 0 1
kids 0
)";

constexpr char kAmf[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<amf unit="millimeter">
<object id="0"><mesh><vertices>
<vertex><coordinates><x>0</x><y>0</y><z>0</z></coordinates></vertex>
<vertex><coordinates><x>1</x><y>0</y><z>0</z></coordinates></vertex>
<vertex><coordinates><x>0</x><y>1</y><z>0</z></coordinates></vertex>
</vertices><volume><triangle><v1>0</v1><v2>1</v2><v3>2</v3></triangle></volume></mesh></object>
</amf>
)";

// Kept apart from the geometry, so that helper objects can go between them and the geometry can
// vary in its parent and last index.
constexpr char kAseHead[] = R"(*3DSMAX_ASCIIEXPORT 200
*SCENE {
 *SCENE_FILENAME "t.max"
 *SCENE_FIRSTFRAME 0
 *SCENE_LASTFRAME 100
 *SCENE_FRAMESPEED 30
 *SCENE_TICKSPERFRAME 160
}
*MATERIAL_LIST {
 *MATERIAL_COUNT 1
 *MATERIAL 0 {
  *MATERIAL_NAME "m"
  *MATERIAL_CLASS "Standard"
  *MATERIAL_AMBIENT 0.2 0.2 0.2
  *MATERIAL_DIFFUSE 0.8 0.2 0.1
  *MATERIAL_SPECULAR 0.5 0.5 0.5
 }
}
)";

// One triangle on three vertices. An empty parent leaves the NODE_PARENT line out. lastIndex is
// the face's third corner: 2 is the last vertex there is, and a greater one names a vertex the
// mesh lacks.
std::string AseGeometry(const std::string& parent, uint32_t lastIndex) {
    return R"(*GEOMOBJECT {
 *NODE_NAME "tri"
)" + (parent.empty() ? std::string() : " *NODE_PARENT \"" + parent + "\"\n") +
           R"( *NODE_TM {
  *NODE_NAME "tri"
  *TM_ROW0 1 0 0
  *TM_ROW1 0 1 0
  *TM_ROW2 0 0 1
  *TM_ROW3 0 0 0
 }
 *MESH {
  *TIMEVALUE 0
  *MESH_NUMVERTEX 3
  *MESH_NUMFACES 1
  *MESH_VERTEX_LIST {
   *MESH_VERTEX 0 0 0 0
   *MESH_VERTEX 1 1 0 0
   *MESH_VERTEX 2 0 1 0
  }
  *MESH_FACE_LIST {
   *MESH_FACE 0: A: 0 B: 1 C: )" +
           std::to_string(lastIndex) + R"( AB: 1 BC: 1 CA: 1 *MESH_SMOOTHING 1 *MESH_MTLID 0
  }
 }
 *MATERIAL_REF 0
}
)";
}

// B3D chunks: a tag and the length of what follows.
std::string B3dChunk(const char* tag, const std::string& body) {
    // Takes exactly four characters of the tag, without its terminator. The length counts the body
    // and not these 8 bytes of header, as the sums in B3d rely on.
    std::string chunk(tag, 4);
    PutU32(chunk, static_cast<uint32_t>(body.size()));
    return chunk + body;
}

// A node's own fields: name, position, scale, rotation.
std::string B3dNodeFields() {
    // The explicit length keeps the zero byte that ends the name. With the ten floats, three for
    // position, three for scale and four for rotation, the fields take 2 + 40 = 42 bytes.
    std::string fields("n\0", 2);
    PutFloats(fields, {0, 0, 0, 1, 1, 1, 1, 0, 0, 0});
    return fields;
}

std::string B3dMesh() {
    std::string vertices;
    PutU32(vertices, 0);  // flags
    PutU32(vertices, 0);  // texture coordinate sets
    PutU32(vertices, 0);  // their size
    // No normals, colours or texture coordinates are announced above, so a vertex is just three
    // floats.
    PutFloats(vertices, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    std::string triangles;
    PutU32(triangles, 0xFFFFFFFF);  // no brush
    for (uint32_t index : {0u, 1u, 2u}) {
        PutU32(triangles, index);
    }
    std::string mesh;
    // The mesh names no brush of its own, which is why the file needs no brush chunk.
    PutU32(mesh, 0xFFFFFFFF);
    return B3dChunk("MESH", mesh + B3dChunk("VRTS", vertices) + B3dChunk("TRIS", triangles));
}

// depth NODE chunks, each the only child of the one before, the last holding
// the mesh. Lengths are worked out inside out, then written in order.
std::string B3d(size_t depth) {
    const std::string fields = B3dNodeFields();
    const std::string mesh = B3dMesh();
    std::vector<uint32_t> lengths(depth);
    // The fields take 42 bytes and the mesh chunk 92, so with two nodes the inner length is 134
    // and the outer one 134 + 8 + 42 = 184. Wrapping with B3dChunk level by level would give the
    // same bytes but copy the body each time, at a cost growing with the square of the depth.
    uint64_t inner = fields.size() + mesh.size();
    for (size_t k = depth; k-- > 0;) {
        lengths[k] = static_cast<uint32_t>(inner);
        inner += 8 + fields.size();
    }
    std::string body;
    PutU32(body, 1);  // version
    for (size_t k = 0; k < depth; ++k) {
        body += "NODE";
        PutU32(body, lengths[k]);
        body += fields;
    }
    body += mesh;
    return B3dChunk("BB3D", body);
}

std::string Bvh(size_t depth) {
    std::string text = "HIERARCHY\nROOT r\n{\n OFFSET 0 0 0\n CHANNELS 3 Xposition Yposition Zposition\n";
    // The joints declare no channels, so the single motion line holds just the root's three values
    // at whatever depth.
    text += Repeat("JOINT j\n{\n OFFSET 0 1 0\n CHANNELS 0\n", depth);
    text += "End Site\n{\n OFFSET 0 1 0\n}\n";
    // Closes the joints; the brace that closes the root comes with the MOTION part below.
    text += Repeat("}\n", depth);
    return text + "}\nMOTION\nFrames: 1\nFrame Time: 0.033\n0 0 0\n";
}

constexpr char kCob[] = "Caligari V00.01ALH             \n"
                        "PolH V0.08 Id 1 Parent 0 Size 00000000\n"
                        "Name tri\ncenter 0 0 0\nx axis 1 0 0\ny axis 0 1 0\nz axis 0 0 1\n"
                        "Transform\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
                        "World Vertices 3\n0 0 0\n1 0 0\n0 1 0\n"
                        "Texture Vertices 1\n0 0\n"
                        "Faces 1\nFace verts 3 flags 0 mat 0\n<0,0> <1,0> <2,0>\n"
                        "Mat1 V0.06 Id 2 Parent 1 Size 00000000\nmat# 0\nshader: phong facet: auto32\n"
                        "rgb 0.8,0.2,0.1\nalpha 1 ka 0.1 ks 0.5 exp 0.3 ior 1\n"
                        "END V1.00 Id 0 Parent 0 Size        0\n";

// The order line names two markers, so each line of points holds a frame number and then two times
// three coordinates.
constexpr char kCsm[] = "$Filename t.csm\n$FirstFrame 1\n$LastFrame 2\n$Rate 30\n$Order\nA B\n$Points\n"
                        "1 0 0 0 1 1 1\n2 0 0 1 1 1 2\n";

std::string DxfFace() {
    // Codes and values take turns, one to a line. The fourth corner, codes 13, 23 and 33, repeats
    // the third, which is how a 3DFACE describes a triangle.
    return "0\n3DFACE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n0\n22\n1\n32\n0\n13\n0\n23\n1\n33\n0\n";
}

// depth blocks, each inserting the next, the last holding a face.
std::string Dxf(size_t depth) {
    // At depth 0 the face stands among the entities and there are no blocks. At depth 2 the
    // entities insert B0, B0 inserts B1, and B1 holds the face.
    std::string text = "0\nSECTION\n2\nBLOCKS\n";
    for (size_t i = 0; i < depth; ++i) {
        text += "0\nBLOCK\n8\n0\n2\nB" + std::to_string(i) + "\n70\n0\n10\n0\n20\n0\n30\n0\n";
        if (i + 1 < depth) {
            text += "0\nINSERT\n8\n0\n2\nB" + std::to_string(i + 1) + "\n10\n0\n20\n0\n30\n0\n";
        } else {
            text += DxfFace();
        }
        text += "0\nENDBLK\n";
    }
    text += "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
    text += depth > 0 ? "0\nINSERT\n8\n0\n2\nB0\n10\n0\n20\n0\n30\n0\n" : DxfFace();
    return text + "0\nENDSEC\n0\nEOF\n";
}

std::string Irr(size_t depth) {
    // The attributes element is closed but the node is not, so each repeat opens one more level.
    // The matching end tags follow after the cube.
    const std::string empty = R"(<node type="empty"><attributes><string name="Name" value="n"/></attributes>)";
    return "<?xml version=\"1.0\"?>\n<irr_scene>\n" + Repeat(empty + "\n", depth) +
           R"(<node type="cube"><attributes><string name="Name" value="c"/><float name="Size" value="1"/></attributes></node>)" +
           "\n" + Repeat("</node>\n", depth) + "</irr_scene>\n";
}

constexpr char kIrrMesh[] = R"(<?xml version="1.0"?>
<mesh xmlns="http://irrlicht.sourceforge.net/IRRMESH_09_2007" version="1.0">
<buffer>
<material><color name="Diffuse" value="ffcc3319"/></material>
<vertices type="standard" vertexCount="3">
0 0 0 0 0 1 ffffffff 0 0
1 0 0 0 0 1 ffffffff 1 0
0 1 0 0 0 1 ffffffff 0 1
</vertices>
<indices indexCount="3">0 1 2</indices>
</buffer>
</mesh>
)";

std::string Lws(size_t depth) {
    std::string text = "LWSC\n3\n\nFirstFrame 1\nLastFrame 1\nFramesPerSecond 30\n\n";
    // The bound is inclusive, which makes depth + 1 objects: a root without a parent and depth
    // objects below it, each under the one before.
    for (size_t i = 0; i <= depth; ++i) {
        text += "AddNullObject n" + std::to_string(i) + "\n";
        if (i > 0) {
            char parent[32];
            // A parent is named by eight hex digits, a leading 1 for an object and its index in
            // the other seven. Object 11 names object 10 as 1000000A.
            std::snprintf(parent, sizeof(parent), "1%07zX", i - 1);
            text += std::string("ParentItem ") + parent + "\n";
        }
    }
    return text;
}

// Needs at least one joint, as the three weights all belong to joint 0. The other joints just
// lengthen the chain of parents.
std::string Md5Mesh(size_t joints) {
    std::string text = "MD5Version 10\ncommandline \"\"\n\nnumJoints " + std::to_string(joints) +
                       "\nnumMeshes 1\n\njoints {\n";
    for (size_t i = 0; i < joints; ++i) {
        // The index is made signed before the subtraction, so the first joint gets -1, which means
        // no parent, and not a wrapped unsigned value.
        text += "\t\"j" + std::to_string(i) + "\"\t" + std::to_string(static_cast<long long>(i) - 1) +
                " ( 0 0 0 ) ( 0 0 0 )\n";
    }
    return text + "}\n\nmesh {\n\tshader \"m\"\n\tnumverts 3\n\tvert 0 ( 0 0 ) 0 1\n\tvert 1 ( 1 0 ) 1 1\n"
                  "\tvert 2 ( 0 1 ) 2 1\n\tnumtris 1\n\ttri 0 0 1 2\n\tnumweights 3\n"
                  "\tweight 0 0 1 ( 0 0 0 )\n\tweight 1 0 1 ( 1 0 0 )\n\tweight 2 0 1 ( 0 1 0 )\n}\n";
}

// With no animated components the frame block stays empty, and the pose comes from the baseframe
// alone.
constexpr char kMd5Anim[] = "MD5Version 10\ncommandline \"\"\n\nnumFrames 1\nnumJoints 1\nframeRate 24\n"
                            "numAnimatedComponents 0\n\nhierarchy {\n\t\"root\" -1 0 0\n}\n\nbounds {\n"
                            "\t( 0 0 0 ) ( 1 1 1 )\n}\n\nbaseframe {\n\t( 0 0 0 ) ( 0 0 0 )\n}\n\nframe 0 {\n}\n";
constexpr char kMd5Camera[] = "MD5Version 10\ncommandline \"\"\n\nnumFrames 1\nframeRate 24\nnumCuts 0\n\n"
                              "cuts {\n}\n\ncamera {\n\t( 0 0 0 ) ( 0 0 0 ) 90\n}\n";

// The submesh does not use shared vertices, so it has to carry its geometry itself.
constexpr char kOgreXml[] = R"(<mesh>
<submeshes>
<submesh material="m" usesharedvertices="false" use32bitindexes="false" operationtype="triangle_list">
<faces count="1"><face v1="0" v2="1" v3="2"/></faces>
<geometry vertexcount="3">
<vertexbuffer positions="true" normals="false">
<vertex><position x="0" y="0" z="0"/></vertex>
<vertex><position x="1" y="0" z="0"/></vertex>
<vertex><position x="0" y="1" z="0"/></vertex>
</vertexbuffer>
</geometry>
</submesh>
</submeshes>
</mesh>
)";

// The counts are three vertices, one face and no edges. The face line starts with its number of
// corners, followed by their indices.
constexpr char kOff[] = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
constexpr char kNff[] = "v\nfrom 0 0 5\nat 0 0 0\nup 0 1 0\nangle 45\nhither 1\nresolution 64 64\n"
                        "f 1 0 0 0.5 0.5 32 0\np 3\n0 0 0\n1 0 0\n0 1 0\n";
constexpr char kRaw[] = "tri\n0 0 0 1 0 0 0 1 0\n";

// Kept apart from the objects because Ogex nests just this node. Its references name $geometry1
// and $material1, which are defined at the top level after it.
constexpr char kOgexGeometry[] = R"(
GeometryNode $node1
{
	Name {string {"tri"}}
	ObjectRef {ref {$geometry1}}
	MaterialRef {ref {$material1}}
}
)";
constexpr char kOgexObjects[] = R"(
GeometryObject $geometry1
{
	Mesh (primitive = "triangles")
	{
		VertexArray (attrib = "position")
		{
			float[3] {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}
		}
		IndexArray
		{
			unsigned_int32[3] {{0, 1, 2}}
		}
	}
}
Material $material1
{
	Name {string {"m"}}
	Color (attrib = "diffuse") {float[3] {{0.8, 0.2, 0.1}}}
}
)";

std::string Ogex(size_t depth) {
    // Each level opens a nameless Node and nothing else; at depth 0 the geometry node is at the
    // top level.
    return "Metric (key = \"distance\") {float {1.0}}\n" + Repeat("Node {\n", depth) + kOgexGeometry +
           Repeat("}\n", depth) + kOgexObjects;
}

// Needs at least one node, since the pose and the triangle refer to node 0. The others are listed
// with the node before them as parent, and the first has -1 for none.
std::string Smd(size_t nodes) {
    std::string text = "version 1\nnodes\n";
    for (size_t i = 0; i < nodes; ++i) {
        text += std::to_string(i) + " \"n" + std::to_string(i) + "\" " +
                std::to_string(static_cast<long long>(i) - 1) + "\n";
    }
    // Only node 0 gets a pose. A triangle line holds the node, three numbers of position, three of
    // normal and two of texture coordinates.
    return text + "end\nskeleton\ntime 0\n0 0 0 0 0 0 0\nend\ntriangles\nm\n"
                  "0 0 0 0 0 0 1 0 0\n0 1 0 0 0 0 1 1 0\n0 0 1 0 0 0 1 0 1\nend\n";
}

std::string Xgl(size_t depth) {
    return R"(<WORLD>
<MESH ID="0">
<P ID="0">0,0,0</P><P ID="1">1,0,0</P><P ID="2">0,1,0</P>
<MAT ID="0"><AMB>0.2,0.2,0.2</AMB><DIFF>0.8,0.2,0.1</DIFF></MAT>
<F><MATREF>0</MATREF><FV1><PREF>0</PREF></FV1><FV2><PREF>1</PREF></FV2><FV3><PREF>2</PREF></FV3></F>
</MESH>
)" + Repeat("<OBJECT>\n", depth + 1) +
           "<MESHREF>0</MESHREF>\n" + Repeat("</OBJECT>\n", depth + 1) + "</WORLD>\n";
}

std::string X3d(size_t depth) {
    // The shape is one triangle, with -1 ending its face. The transforms around it have no
    // attributes, so they add depth and leave the shape where it is.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<X3D profile=\"Interchange\" version=\"3.3\"><Scene>\n" +
           Repeat("<Transform>\n", depth) +
           "<Shape><IndexedFaceSet coordIndex=\"0 1 2 -1\"><Coordinate point=\"0 0 0 1 0 0 0 1 0\"/>"
           "</IndexedFaceSet></Shape>\n" +
           Repeat("</Transform>\n", depth) + "</Scene></X3D>\n";
}

std::string Collada(size_t depth) {
    // The instance has a node of its own inside the repeated ones, so the scene is complete at
    // depth 0 too. The url and source values match the ids given above them.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<library_geometries><geometry id="g"><mesh>
<source id="p"><float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array>
<technique_common><accessor source="#pa" count="3" stride="3">
<param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
</accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p></triangles>
</mesh></geometry></library_geometries>
<library_visual_scenes><visual_scene id="s">
)" + Repeat("<node>\n", depth) +
           "<node><instance_geometry url=\"#g\"/></node>\n" + Repeat("</node>\n", depth) +
           R"(</visual_scene></library_visual_scenes>
<scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
)";
}

std::string FbxText(size_t depth) {
    // The levels all have the same id and name and hold no geometry: the text is made for its
    // nesting, not for a model to come out of it.
    return "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
           "Objects:  {\n" +
           Repeat("Model: 1, \"Model::m\", \"Null\" {\n", depth) + Repeat("}\n", depth) + "}\n";
}

// depth records, each the only child of the one before; 32-bit offsets
// (version 7400), each parent's children ended by a null record.
std::string FbxBinary(size_t depth) {
    // The length is given because the signature has zero bytes in it, where a plain C string would
    // end.
    std::string bytes("Kaydara FBX Binary  \0\x1a\0", 23);
    PutU32(bytes, 7400);
    constexpr uint64_t kHeader = 13 + 1;  // end offset, property count and length, name length; name "A"
    constexpr uint64_t kNull = 13;
    std::vector<uint64_t> sizes(depth);
    // The innermost record is a bare header, as it has no children and so needs no null record. At
    // depth 2 the sizes are 14 for the inner record and 14 + 14 + 13 = 41 for the outer.
    uint64_t inner = kHeader;
    for (size_t k = depth; k-- > 0;) {
        sizes[k] = inner;
        inner = kHeader + inner + kNull;
    }
    uint64_t offset = bytes.size();
    for (size_t k = 0; k < depth; ++k) {
        // An end offset counts from the start of the file. At depth 2 the records start at 27 and
        // 41, so the outer ends at 27 + 41 = 68 and the inner at 41 + 14 = 55; the 13 bytes
        // between are the outer record's null record.
        PutU32(bytes, static_cast<uint32_t>(offset + sizes[k]));
        PutU32(bytes, 0);
        PutU32(bytes, 0);
        bytes += '\1';
        bytes += 'A';
        offset += kHeader;
    }
    // depth - 1 records have children to end, and one more null record ends the top level, which
    // makes depth in all. At depth 2 the file is 27 + 28 + 26 = 81 bytes long.
    bytes += std::string(kNull * depth, '\0');  // the parents' ends and the top level's
    return bytes;
}

// A 3MF package around the model part.
std::string ThreeMf(const std::string& model) {
    ZipWriter zip;
    zip.AddFile("[Content_Types].xml",
                R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/></Types>)");
    // A reader finds the model part through this relationship, so its target must match the name
    // of the entry added below.
    zip.AddFile("_rels/.rels",
                R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)");
    zip.AddFile("3D/3dmodel.model", model);
    return zip.Bytes();
}

constexpr char kThreeMfMesh[] = R"(<mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/><vertex x="0" y="1" z="0"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh>)";

std::string ThreeMfModel(const std::string& resources) {
    // The build places object 1, so the resources passed in must define an object with that id.
    return R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)" +
           resources + R"(</resources><build><item objectid="1"/></build></model>)";
}

// depth objects, each made of the next one as its component.
std::string ThreeMfComponents(size_t depth) {
    std::string resources;
    // Object i refers to object i + 1, and object depth + 1 holds the mesh. At depth 1 that makes
    // two objects, and placing the first reaches the mesh through one component.
    for (size_t i = 1; i <= depth; ++i) {
        resources += "<object id=\"" + std::to_string(i) + "\" type=\"model\"><components><component objectid=\"" +
                     std::to_string(i + 1) + "\"/></components></object>";
    }
    resources += "<object id=\"" + std::to_string(depth + 1) + "\" type=\"model\">" + kThreeMfMesh + "</object>";
    return ThreeMf(ThreeMfModel(resources));
}

// One object whose mesh sits depth elements deep.
std::string ThreeMfNested(size_t depth) {
    // The depth is in the XML here and not in the references between objects: a single object and
    // one mesh, so it strains the parser and not the resolving of components.
    return ThreeMf(ThreeMfModel("<object id=\"1\" type=\"model\">" + Repeat("<components>", depth) + kThreeMfMesh +
                                Repeat("</components>", depth) + "</object>"));
}

// A package whose model part's headers claim bytes it does not hold.
std::string ThreeMfClaiming(uint32_t bytes) {
    std::string package = ThreeMf(ThreeMfModel(std::string("<object id=\"1\" type=\"model\">") + kThreeMfMesh +
                                               "</object>"));
    const std::string name = "3D/3dmodel.model";
    for (size_t at = package.find(name); at != std::string::npos; at = package.find(name, at + 1)) {
        // The size fields sit before the name: local header 22 (compressed 18),
        // central record 24 (compressed 20), counted back from where each
        // record starts.
        const size_t local = package.rfind(std::string("PK\3\4", 4), at);
        const size_t central = package.rfind(std::string("PK\1\2", 4), at);
        // A name in the central directory has signatures of both kinds before it, and the central
        // one is nearer. npos is ruled out first, because as the greatest size_t it would win the
        // comparison.
        const bool isCentral = central != std::string::npos && (local == std::string::npos || central > local);
        const size_t start = isCentral ? central : local;
        const size_t sizeAt = start + (isCentral ? 24 : 22);
        for (int i = 0; i < 4; ++i) {
            package[sizeAt + i] = static_cast<char>(bytes >> (8 * i) & 0xFF);
        }
    }
    return package;
}

// A ZAE package: the exported COLLADA file and the manifest naming it.
std::string Zae(const std::string& dae) {
    ZipWriter zip;
    // The path in the manifest must lead to the entry added next, as the manifest tells a reader
    // which document to open.
    zip.AddFile("manifest.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><dae_root>./model.dae</dae_root>");
    zip.AddFile("model.dae", dae);
    return zip.Bytes();
}

std::string XmlNested(const std::string& open, const std::string& close, const std::string& inner, size_t depth) {
    return open + Repeat("<g>", depth) + inner + Repeat("</g>", depth) + close;
}

// At depth 3 node 0 has child 1, node 1 has child 2 and node 2 has the mesh, so the scene needs to
// list just node 0. The loop stops one short because the last node is written apart.
std::string GltfChain(size_t depth) {
    std::string nodes = "[";
    for (size_t i = 0; i + 1 < depth; ++i) {
        nodes += "{\"children\":[" + std::to_string(i + 1) + "]},";
    }
    nodes += "{\"mesh\":0}]";
    // The accessor describes three positions of three 4-byte floats, so the buffer and its view
    // are 36 bytes. There are no indices, so the vertices are taken in order.
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":)" + nodes +
           R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
 "buffers":[{"byteLength":36,
   "uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],
 "bufferViews":[{"buffer":0,"byteLength":36}],
 "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";
}

// ---- magic bytes --------------------------------------------------------------

// How a file of each format begins, where that is fixed.
std::string MagicOf(const std::string& extension) {
    // Entries with zero bytes inside are built with an explicit length, or the string would end at
    // the first one. Formats packed as a zip share the same four bytes.
    static const std::pair<const char*, std::string> kMagics[] = {
        {"md2", "IDP2"},
        {"md3", "IDP3"},
        {"mdl", "IDPO"},
        {"mdc", std::string("IDPC\x02\0\0\0", 8)},
        {"hmp", "HMP7"},
        {"ms3d", std::string("MS3D000000\x04\0\0\0", 14)},
        {"iqm", std::string("INTERQUAKEMODEL\0\x02\0\0\0", 20)},
        {"pmx", std::string("PMX \0\0\0\x40", 8)},
        {"bsp", std::string("IBSP\x2e\0\0\0", 8)},
        {"pk3", std::string("PK\3\4", 4)},
        {"zae", std::string("PK\3\4", 4)},
        {"ifczip", std::string("PK\3\4", 4)},
        {"3mf", std::string("PK\3\4", 4)},
        {"blend", "BLENDER-v300"},
        {"lwo", std::string("FORM\0\0\1\0LWO2", 12)},
        {"lxo", std::string("FORM\0\0\1\0LXOB", 12)},
        {"ter", "TERRAGENTERRAIN "},
        {"q3o", "quick3Do"},
        {"q3s", "quick3Ds"},
        {"ndo", "nendo 1.1"},
        {"mesh", std::string("\0\x10[MeshSerializer_v1.100]\n", 26)},
        {"assbin", "ASSIMP.binary-dump."},
        {"fbx", std::string("Kaydara FBX Binary  \0\x1a\0\xe8\x1c\0\0", 27)},
        {"glb", std::string("glTF\2\0\0\0", 8)},
        {"stl", "solid "},
        {"ply", "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nend_header\n"},
        {"3ds", std::string("\x4d\x4d", 2)},
        {"prj", std::string("\x4d\x4d", 2)},
        {"x", "xof 0302bin 0032"},
        {"dae", "<?xml version=\"1.0\"?><COLLADA version=\"1.4.1\">"},
        {"x3db", "<?xml version=\"1.0\"?><X3D>"},
        {"sib", "SIXD"},
        {"zgl", std::string("\x78\x9c", 2)},
        {"b3d", "BB3D"},
        {"ac", "AC3Db"},
        {"cob", "Caligari V00.01BLH             "},
        {"off", "OFF\n"},
        {"ogex", "Metric {"},
    };
    for (const auto& [name, magic] : kMagics) {
        // The names here are in lower case, as RegisteredModelExtensions returns them, so an
        // extension in capitals finds nothing and gives an empty string.
        if (extension == name) {
            return magic;
        }
    }
    return "";
}

std::string RandomBytes(size_t size, std::mt19937& random) {
    // Drawn as int and cast afterwards, because the standard does not allow character types in
    // this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(random));
    }
    return bytes;
}

// At least nine bytes in ten must be printable ASCII or common white space: 90 of 100 pass and 89
// do not. Whole numbers keep the comparison exact. Bytes of UTF-8 letters outside ASCII count
// against the text.
bool LooksLikeText(const std::string& bytes) {
    size_t printable = 0;
    for (unsigned char c : bytes) {
        printable += (c >= 32 && c < 127) || c == '\n' || c == '\r' || c == '\t' ? 1 : 0;
    }
    return printable * 10 >= bytes.size() * 9;
}

}  // namespace

std::vector<std::string> RegisteredModelExtensions() {
    Assimp::Importer importer;
    std::string list;
    importer.GetExtensionList(list);
    std::vector<std::string> extensions;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ';');) {
        // The list has the form *.3ds;*.obj, and items of another form are skipped. Only the
        // leading "*." goes, so an extension with a dot in it, such as mesh.xml, stays whole.
        if (item.rfind("*.", 0) == 0 && item.size() > 2) {
            std::string extension = item.substr(2);
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            extensions.push_back(extension);
        }
    }
    return extensions;
}

std::vector<ModelFile> SeedModelFiles(const std::string& directory) {
    std::vector<ModelFile> seeds;
    AddExportedSeeds(directory, seeds);
    // A missing export has already failed the test in AddExportedSeeds, so the package made from
    // it is just left out.
    if (const ModelFile* dae = FindSeed(seeds, "exported collada")) {
        seeds.push_back({"collada package", "zae", Zae(dae->bytes)});
    }
    if (const ModelFile* step = FindSeed(seeds, "exported stp")) {
        seeds.push_back({"exported stp as ifc", "ifc", step->bytes});
        seeds.push_back({"exported stp as step", "step", step->bytes});
        ZipWriter zip;
        zip.AddFile("model.ifc", step->bytes);
        seeds.push_back({"exported stp zipped", "ifczip", zip.Bytes()});
    }
    if (const ModelFile* max = FindSeed(seeds, "exported 3ds")) {
        seeds.push_back({"exported 3ds as prj", "prj", max->bytes});
    }
    if (const ModelFile* x3d = FindSeed(seeds, "exported x3d")) {
        seeds.push_back({"exported x3d as x3db", "x3db", x3d->bytes});
    }
    // The world in the head announces one child, and the polygon is that child.
    const std::string ac = std::string(kAc3d) + kAc3dPoly;
    const std::string ase = kAseHead + AseGeometry("", 2);
    const std::string smd = Smd(1);
    // Some texts appear under more than one extension, so that those extensions have a seed too.
    // The depths are small here; DeepModelFiles takes the same builders to great ones.
    const std::vector<ModelFile> written = {
        {"ac3d", "ac", ac},
        {"ac3d as acc", "acc", ac},
        {"ac3d as ac3d", "ac3d", ac},
        {"amf", "amf", kAmf},
        {"ase", "ase", ase},
        {"ase as ask", "ask", ase},
        {"b3d", "b3d", B3d(1)},
        {"bvh", "bvh", Bvh(1)},
        {"cob", "cob", kCob},
        {"cob as scn", "scn", kCob},
        {"csm", "csm", kCsm},
        {"dxf", "dxf", Dxf(0)},
        {"dxf block", "dxf", Dxf(1)},
        {"nff", "nff", kNff},
        {"nff as enff", "enff", kNff},
        {"irr", "irr", Irr(1)},
        {"irr as xml", "xml", Irr(1)},
        {"irrmesh", "irrmesh", kIrrMesh},
        {"lws", "lws", Lws(1)},
        {"lws as mot", "mot", Lws(1)},
        {"md5mesh", "md5mesh", Md5Mesh(1)},
        {"md5anim", "md5anim", kMd5Anim},
        {"md5camera", "md5camera", kMd5Camera},
        {"ogre xml", "mesh.xml", kOgreXml},
        {"off", "off", kOff},
        {"ogex", "ogex", Ogex(0)},
        {"raw", "raw", kRaw},
        {"smd", "smd", smd},
        {"smd as vta", "vta", smd},
        {"xgl", "xgl", Xgl(0)},
        {"x3d", "x3d", X3d(1)},
        {"collada", "dae", Collada(1)},
        {"3mf", "3mf", ThreeMfComponents(1)},
        {"gltf chain", "gltf", GltfChain(3)},
    };
    seeds.insert(seeds.end(), written.begin(), written.end());
    return seeds;
}

std::vector<ModelFile> DeepModelFiles(double depthScale) {
    // Turns a base depth into the one to use: with a scale of 0.5, 20000 becomes 10000. The floor
    // of 2 keeps some nesting at tiny scales and keeps the builders that subtract one from
    // wrapping. The scale must not be negative, as converting a negative value to size_t is
    // undefined.
    const auto depth = [depthScale](size_t crashed) {
        return std::max<size_t>(2, static_cast<size_t>(static_cast<double>(crashed) * depthScale));
    };
    // The label carries the scaled depth, so a failure tells how deep the file was. The two files
    // that claim sizes, at the end of the list, do not depend on the scale.
    return {
        {"ac3d kids " + std::to_string(depth(10000)), "ac",
         kAc3d + Repeat("OBJECT group\nkids 1\n", depth(10000)) + kAc3dPoly},
        {"collada nodes " + std::to_string(depth(10000)), "dae", Collada(depth(10000))},
        {"fbx text scopes " + std::to_string(depth(10000)), "fbx", FbxText(depth(10000))},
        {"b3d node chunks " + std::to_string(depth(20000)), "b3d", B3d(depth(20000))},
        {"bvh joints " + std::to_string(depth(50000)), "bvh", Bvh(depth(50000))},
        {"fbx binary records " + std::to_string(depth(50000)), "fbx", FbxBinary(depth(50000))},
        {"3mf components " + std::to_string(depth(50000)), "3mf", ThreeMfComponents(depth(50000))},
        {"3mf nested elements " + std::to_string(depth(50000)), "3mf", ThreeMfNested(depth(50000))},
        {"opengex nodes " + std::to_string(depth(100000)), "ogex", Ogex(depth(100000))},
        {"x3d transforms " + std::to_string(depth(20000)), "x3d", X3d(depth(20000))},
        {"irrlicht nodes " + std::to_string(depth(20000)), "irr", Irr(depth(20000))},
        {"xgl objects " + std::to_string(depth(20000)), "xgl", Xgl(depth(20000))},
        {"ase parents " + std::to_string(depth(20000)), "ase",
         [&] {
             // The helpers form a chain, h0 without a parent and each later one under the one
             // before. The geometry hangs from the last, so finding its place means walking the
             // whole chain.
             std::string text = kAseHead;
             const size_t helpers = depth(20000);
             for (size_t i = 0; i < helpers; ++i) {
                 text += "*HELPEROBJECT {\n *NODE_NAME \"h" + std::to_string(i) + "\"\n" +
                         (i > 0 ? " *NODE_PARENT \"h" + std::to_string(i - 1) + "\"\n" : std::string()) + "}\n";
             }
             return text + AseGeometry("h" + std::to_string(helpers - 1), 2);
         }()},
        // These three never crashed; their readers take time by the square of
        // the depth, so a thousand or so stand for the class.
        {"smd nodes " + std::to_string(depth(1000)), "smd", Smd(depth(1000))},
        {"md5 joints " + std::to_string(depth(1000)), "md5mesh", Md5Mesh(depth(1000))},
        {"dxf blocks " + std::to_string(depth(10000)), "dxf", Dxf(depth(10000))},
        {"lws parents " + std::to_string(depth(1000)), "lws", Lws(depth(1000))},
        {"gltf children " + std::to_string(depth(20000)), "gltf", GltfChain(depth(20000))},
        {"amf nested elements " + std::to_string(depth(50000)), "amf",
         XmlNested("<?xml version=\"1.0\"?><amf>", "</amf>", "", depth(50000))},
        {"irrmesh nested elements " + std::to_string(depth(50000)), "irrmesh",
         XmlNested("<?xml version=\"1.0\"?><mesh>", "</mesh>", "", depth(50000))},
        {"ogre nested elements " + std::to_string(depth(50000)), "mesh.xml",
         XmlNested("<mesh>", "</mesh>", "", depth(50000))},
        {"x braces " + std::to_string(depth(50000)), "x",
         "xof 0302txt 0032\n" + Repeat("Frame f {\n", depth(50000)) + Repeat("}\n", depth(50000))},
        {"3mf part claiming 2 GiB", "3mf", ThreeMfClaiming(0x80000000u)},
        {"3mf part claiming 4 GiB - 1", "3mf", ThreeMfClaiming(0xFFFFFFFFu)},
    };
}

std::vector<ModelFile> NoiseModelFiles(const std::string& extension, std::mt19937& random) {
    std::vector<ModelFile> files;
    // Without magic bytes the file tests how a format is recognised by extension or content; with
    // them, below, a reader that checks its signature gets as far as the noise.
    files.push_back({"noise", extension, RandomBytes(2048, random)});
    const std::string magic = MagicOf(extension);
    if (!magic.empty()) {
        files.push_back({"magic and noise", extension, magic + RandomBytes(2048, random)});
    }
    return files;
}

std::vector<ModelFile> MutatedModelFiles(const ModelFile& seed, size_t count, std::mt19937& random) {
    // Limits of 32-bit integers, an index far beyond a small mesh, a negative number and one too
    // large for an integer: values that could upset a count, an index or a size.
    static const char* const kTextNumbers[] = {"99999", "-1", "2147483647", "4294967295", "-2147483648", "1e38"};
    static const uint32_t kBinaryNumbers[] = {99999, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x10000u};
    std::vector<ModelFile> files;
    // An empty seed has no position to change, and a draw from size 0 would ask for the range up
    // to size_t's maximum.
    if (seed.bytes.empty()) {
        return files;
    }
    // Judged once, on the seed. It decides whether a number swap rewrites digits or overwrites
    // four bytes.
    const bool text = LooksLikeText(seed.bytes);
    std::uniform_int_distribution<int> kinds(0, 3);
    for (size_t n = 0; n < count; ++n) {
        // Each file starts from the seed again, so changes do not pile up and the label tells the
        // whole difference.
        std::string bytes = seed.bytes;
        // Draws from 0 to size - 1, so the size must be at least 1. The draws share the caller's
        // generator, so adding or reordering one changes the files made after it.
        const auto at = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(random); };
        const int kind = n == 0 ? 0 : kinds(random);  // every seed gets a number swapped at least once
        std::string label;
        if (kind == 0 && text) {
            // A run of digits counts as a number, without its sign or point. In "v 12 0.5" the
            // runs are at 2, 5 and 7 with lengths 2, 1 and 1, so 0.5 can turn into 0.99999.
            std::vector<std::pair<size_t, size_t>> numbers;  // start, length
            for (size_t i = 0; i < bytes.size();) {
                if (std::isdigit(static_cast<unsigned char>(bytes[i])) != 0) {
                    const size_t start = i;
                    while (i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])) != 0) {
                        ++i;
                    }
                    numbers.emplace_back(start, i - start);
                } else {
                    ++i;
                }
            }
            if (!numbers.empty()) {
                const auto [start, length] = numbers[at(numbers.size())];
                const char* replacement = kTextNumbers[at(std::size(kTextNumbers))];
                // The new number may be longer or shorter than the old one, which moves the bytes
                // after it. The position in the label is that in the seed.
                bytes.replace(start, length, replacement);
                label = std::string("number at ") + std::to_string(start) + " made " + replacement;
            }
        } else if (kind == 0) {
            if (bytes.size() >= 4) {
                // Keeps to multiples of four, where binary formats tend to have their fields. With
                // 10 bytes the offset is 0 or 4, so the four bytes written stay inside and the
                // last two are not touched.
                const size_t offset = at(bytes.size() / 4) * 4;
                const uint32_t value = kBinaryNumbers[at(std::size(kBinaryNumbers))];
                std::memcpy(&bytes[offset], &value, 4);
                label = "u32 at " + std::to_string(offset) + " made " + std::to_string(value);
            }
        } else if (kind == 1) {
            // One more place than there are bytes, so the insertion of 1 to 16 bytes can also come
            // at the very end.
            const size_t offset = at(bytes.size() + 1);
            bytes.insert(offset, RandomBytes(1 + at(16), random));
            label = "bytes inserted at " + std::to_string(offset);
        } else if (kind == 2) {
            const size_t offset = at(bytes.size());
            // Cuts 1 to 64 bytes but not past the end: at offset 90 of 100 bytes, 10 remain, so
            // the length is between 1 and 10.
            const size_t length = 1 + at(std::max<size_t>(1, std::min<size_t>(64, bytes.size() - offset)));
            bytes.erase(offset, length);
            label = std::to_string(length) + " bytes cut at " + std::to_string(offset);
        } else {
            const size_t flips = 1 + at(8);
            for (size_t i = 0; i < flips; ++i) {
                // The mask is between 1 and 255 and so changes the byte it meets. Two flips can
                // land on the same byte, which means the label gives an upper bound.
                bytes[at(bytes.size())] ^= static_cast<char>(1 + at(255));
            }
            label = std::to_string(flips) + " bytes flipped";
        }
        // A text without digits or a binary of under four bytes has no number to swap. The copy is
        // still added, so a seed that is not empty gives exactly count files.
        if (label.empty()) {
            label = "unchanged";
        }
        files.push_back({seed.label + ", " + label, seed.extension, std::move(bytes)});
    }
    return files;
}

// An index of 0 to 2 names a vertex of the mesh; a greater one points past its three vertices.
ModelFile AseWithFaceIndex(uint32_t index) {
    return {"ase face index " + std::to_string(index), "ase", kAseHead + AseGeometry("", index)};
}

}  // namespace qv::test
