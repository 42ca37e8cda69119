// Model files made to crash, hang or exhaust the server, loaded as a model
// and as a room naming them: each is a load error with the reason logged,
// the process lives and its memory stays bounded. Well-formed files of the
// checked formats still load; the validator's checks one by one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <assimp/scene.h>

#include <sparsedeviceevents.pb.h>

#include <dorvaleloaders/loadermanager.h>
#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalescene/core/nodebase.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

// The protobuf type name is the key under which the bench's event recorder is asked for payloads,
// so taking it from the message itself keeps the two in step if a message is renamed.
const std::string kRoomLoadedEvent = sd::RoomLoadCompletedEvent().GetTypeName();
const std::string kHostileModelEvent = sd::ModelLoadCompletedEvent().GetTypeName();
// Upper limit for each single wait, in milliseconds. A load that hangs then fails its test after
// 20 seconds instead of blocking the whole run.
constexpr int64_t kHostileBoundMs = 20000;
// What all the hostile loads together may add to the process's peak
// resident memory; unchecked, single ones took 1.3 to 2.8 GB.
constexpr long kMemoryBoundKb = 256 * 1024;

// ---- Files ------------------------------------------------------------------

std::string PlyHeader(const char* format, uint64_t vertices, uint64_t faces, bool endHeader = true) {
    // The counts are written as given and never compared with a body, which is how the tests
    // declare more than they hold. In the binary form a vertex takes 12 bytes and a triangle 13:
    // one count byte and three 4-byte indices. They are 64-bit so that large counts pass through
    // unchanged.
    return std::string("ply\nformat ") + format + " 1.0\nelement vertex " + std::to_string(vertices) +
           "\nproperty float x\nproperty float y\nproperty float z\nelement face " + std::to_string(faces) +
           "\nproperty list uchar int vertex_indices\n" + (endHeader ? "end_header\n" : "");
}

// Writes the least significant byte first whatever the host's byte order. The shift binds tighter
// than the mask, so each pass takes one byte: 0x4E4F534A becomes 4A 53 4F 4E, which reads "JSON"
// in a glb.
void AppendU32(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
}

void AppendU16(std::string& bytes, uint16_t value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    // No mask is needed here: a 16-bit value shifted right by 8 is at most 0xFF.
    bytes.push_back(static_cast<char>(value >> 8));
}

void AppendFloat(std::string& bytes, float value) {
    uint32_t bits = 0;
    // Copying the bits avoids reading a float through an integer pointer, which is undefined
    // behaviour. 1.0f becomes 0x3F800000 and is appended as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof(bits));
    AppendU32(bytes, bits);
}

// The vertices (0,0,0), (1,0,0), (0,1,0) as little-endian floats.
std::string BinaryTriangleVertices() {
    std::string bytes;
    // Nine floats make 36 bytes, the byteLength that the glTF builders declare for their buffer;
    // the two must change together.
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) {
        AppendFloat(bytes, v);
    }
    return bytes;
}

std::string BinaryFace(uint32_t a, uint32_t b, uint32_t c) {
    // The leading byte is the list's uchar count, always 3 here. The indices follow as 4-byte
    // values, matching the int list type in PlyHeader, and are not checked against any vertex
    // count.
    std::string bytes(1, '\3');
    AppendU32(bytes, a);
    AppendU32(bytes, b);
    AppendU32(bytes, c);
    return bytes;
}

// Body for PlyHeader("ascii", 3, 1): three vertex lines, then a face line that starts with its own
// index count.
constexpr char kAsciiTriangle[] = "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";

// One triangle in glTF 2.0 under the given nodes (JSON text of the "nodes"
// array), the first of them the scene's root.
std::string Gltf(const std::string& nodes) {
    // The mesh is fixed and correct, with 3 positions of 3 four-byte components filling the 36
    // bytes, so a refusal can only come from the nodes passed in. WellFormedGlb cuts the uri out
    // of this text by exact match, so its line breaks and spaces matter.
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":)" + nodes +
           R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
 "buffers":[{"byteLength":36,
   "uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],
 "bufferViews":[{"buffer":0,"byteLength":36}],
 "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";
}

// A chain of count nodes, each the only child of the one before, the last
// holding the mesh.
std::string NodeChain(size_t count) {
    std::string nodes = "[";
    // Written as i + 1 < count because count - 1 would wrap around for 0. A count of 3 gives nodes
    // 0 and 1 pointing to 1 and 2, then the mesh node; 0 and 1 both give the mesh node alone.
    for (size_t i = 0; i + 1 < count; ++i) {
        nodes += "{\"children\":[" + std::to_string(i + 1) + "]},";
    }
    return nodes + "{\"mesh\":0}]";
}

// The same triangle, its buffer in a file of its own named uri.
std::string GltfWithBufferFile(const std::string& uri) {
    // The uri goes into the JSON unescaped, so it must hold no quotes or backslashes. The tests
    // pass bare file names and put the buffer in the model's own folder.
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
 "meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
 "buffers":[{"byteLength":36,"uri":")" +
           uri + R"("}],
 "bufferViews":[{"buffer":0,"byteLength":36}],
 "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";
}

// A binary glTF holding json, its header's lengths as given.
std::string Glb(const std::string& json, uint32_t totalLength, uint32_t jsonLength) {
    // The file header is 12 bytes and the chunk header 8, so json starts at offset 20. Neither
    // length is worked out here, so a caller can declare one that does not match the content.
    std::string bytes = "glTF";
    AppendU32(bytes, 2);
    AppendU32(bytes, totalLength);
    AppendU32(bytes, jsonLength);
    AppendU32(bytes, 0x4E4F534A);
    return bytes + json;
}

// One triangle, its buffer in the binary chunk.
std::string WellFormedGlb() {
    std::string json = Gltf("[{\"mesh\":0}]");
    const std::string dataUri = R"(,
   "uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA")";
    // The search text must match Gltf's output to the character. If it did not, find would return
    // npos and erase would throw std::out_of_range. Without a uri, the buffer refers to the binary
    // chunk.
    json.erase(json.find(dataUri), dataUri.size());
    // Chunks in a glb are aligned to 4 bytes, and trailing spaces are harmless in JSON. The length
    // is rounded up: 5 becomes 8, and 8 stays 8. This has to come before the lengths below are
    // taken.
    json.resize((json.size() + 3) / 4 * 4, ' ');
    const std::string vertices = BinaryTriangleVertices();
    // The total is 20 bytes of headers, the padded JSON, 8 bytes of header for the second chunk
    // and its 36 bytes of vertices.
    std::string bytes = Glb(json, static_cast<uint32_t>(20 + json.size() + 8 + vertices.size()),
                            static_cast<uint32_t>(json.size()));
    AppendU32(bytes, static_cast<uint32_t>(vertices.size()));
    AppendU32(bytes, 0x004E4942);  // "BIN"
    return bytes + vertices;
}

// Text form of the triangle: a count of 3 with its vertices, then a count of 1 with its face,
// whose own leading 3 is the number of indices.
constexpr char kXTriangle[] =
    "xof 0302txt 0032\nMesh tri {\n 3;\n 0.0;0.0;0.0;,\n 1.0;0.0;0.0;,\n 0.0;1.0;0.0;;\n 1;\n 3;0,1,2;;\n}\n";

// A binary .x mesh that declares count vertices and then ends.
std::string TruncatedBinaryX(uint32_t count) {
    // The 16-byte header says "bin" where the text form says "txt". The tokens after it start with
    // a 16-bit code, and those carrying data add a 32-bit length.
    std::string bytes = "xof 0302bin 0032";
    AppendU16(bytes, 1);  // name
    AppendU32(bytes, 4);
    bytes += "Mesh";
    AppendU16(bytes, 10);  // {
    AppendU16(bytes, 6);   // integer list
    // A list of one integer, the vertex count itself. The float list after it holds three floats,
    // a single vertex, so any count above 1 promises more than the file has.
    AppendU32(bytes, 1);
    AppendU32(bytes, count);
    AppendU16(bytes, 7);  // float list
    AppendU32(bytes, 3);
    for (int i = 0; i < 3; ++i) {
        AppendFloat(bytes, 0.f);
    }
    return bytes;
}

// One file with the failure it must cause. The bytes are a std::string because binary cases
// contain zero bytes, which would end a C string early.
struct ModelCase {
    const char* label;
    const char* fileName;
    std::string bytes;
    // What the log says about it.
    const char* reason;
};

// The files that crashed the server (the first five), hung their load or
// took gigabytes.
std::vector<ModelCase> HostileModels() {
    const std::string vertices = BinaryTriangleVertices();
    // Each entry breaks one thing and leaves the rest plausible. The truncated binary PLY holds 9
    // of the 36 bytes its vertices need; the glb's total length is right and only its chunk
    // length, 0x7FFFFFF0 or 2147483632, is false. The reasons are fragments of the message, so
    // they must follow its wording, including decimal numbers such as 1073741824 for 2^30.
    return {
        {"ply ascii negative index", "m.ply", PlyHeader("ascii", 3, 1) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 -5\n",
         "out of range"},
        {"ply binary face index huge", "m.ply",
         PlyHeader("binary_little_endian", 3, 1) + vertices + BinaryFace(0, 1, 0x7FFFFFFF), "out of range"},
        {"ply binary truncated", "m.ply", PlyHeader("binary_little_endian", 3, 1) + std::string(9, '\0'),
         "bytes of data left"},
        {"gltf node chain 20000 deep", "m.gltf", Gltf(NodeChain(20000)), "deeper than 256 nodes"},
        {"gltf json nesting 200000 deep", "m.gltf", std::string(200000, '[') + std::string(200000, ']'),
         "nests deeper than 256"},
        {"ply binary declaring 2^30 faces", "m.ply",
         PlyHeader("binary_little_endian", 3, uint64_t{1} << 30) + vertices + BinaryFace(0, 1, 2),
         "declares 1073741824 records"},
        {"ply ascii declaring 2^30 faces", "m.ply", PlyHeader("ascii", 3, uint64_t{1} << 30) + kAsciiTriangle,
         "declares 1073741824 records"},
        {"ply ascii declaring 2^30 vertices", "m.ply", PlyHeader("ascii", uint64_t{1} << 30, 1) + kAsciiTriangle,
         "declares 1073741824 records"},
        {"ply ascii header only", "m.ply", PlyHeader("ascii", 3, 1), "bytes of data left"},
        {"ply binary header only", "m.ply", PlyHeader("binary_little_endian", 3, 1), "bytes of data left"},
        {"ply without end_header", "m.ply", PlyHeader("ascii", 3, 1, false) + kAsciiTriangle, "no end_header"},
        {"ply header only without end_header", "m.ply", PlyHeader("ascii", 3, 1, false), "no end_header"},
        {"glb declaring json of 0x7FFFFFF0 bytes", "m.glb",
         Glb(Gltf("[{\"mesh\":0}]"), static_cast<uint32_t>(20 + Gltf("[{\"mesh\":0}]").size()), 0x7FFFFFF0),
         "declares 2147483632 bytes"},
        {"x text truncated after 500 million vertices", "m.x",
         "xof 0302txt 0032\nMesh m {\n 500000000;\n 0.0;0.0;0.0;,\n", "count of 500000000"},
        {"x binary truncated after 500 million vertices", "m.x", TruncatedBinaryX(500000000),
         "count of 500000000"},
    };
}

// The room refers to the model by bare file name, so both have to be written to the same
// directory. One object uses model 0, so the model is placed in the room as well as listed.
std::string RoomNaming(const std::string& modelFile) {
    return R"({"handedness": "Right", "lights": [],
 "models": [{"pathToModel": ")" +
           modelFile + R"(", "modelType": "Default", "selectable": true}],
 "objects": [{"name": "o0", "modelIndex": 0, "position": {"x": 0, "y": 0, "z": -2},
   "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}, "scale": {"x": 1, "y": 1, "z": 1}}]})";
}

// This is a high-water mark that does not fall when memory is freed, in kilobytes on Linux. The
// difference between two readings therefore shows only growth beyond the earlier peak.
long PeakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <typename Event>
Event LastEvent(LoaderBench& bench, const std::string& type) {
    // With no payload recorded the result is a default-constructed message, which could pass for a
    // failed load. Callers therefore first assert that WaitFor saw the event.
    Event event;
    const std::vector<std::string> payloads = bench.Events().Payloads(type);
    if (!payloads.empty()) {
        event.ParseFromString(payloads.back());
    }
    return event;
}

// The fragment has to lie within a single logged line; text spread over two lines does not match.
bool Logged(const test::LogCapture& log, const std::string& fragment) {
    for (const test::LoggedLine& line : log.Lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- Loads --------------------------------------------------------------------

TEST(HostileModels, EachIsALoadErrorAsAModelAndInARoomWithBoundedMemory) {
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    // The result is dropped on purpose: errors recorded while the bench was set up should not mix
    // with those read in the loop.
    loaders.TakeLoadErrors();
    // Read after the bench is built, so the server's own start-up is not charged to the hostile
    // files. Building the cases below does count towards the bound.
    const long peakBeforeKb = PeakResidentKb();
    size_t loads = 0;
    for (const ModelCase& c : HostileModels()) {
        SCOPED_TRACE(c.label);
        // Many cases share a name such as m.ply. A directory of its own gives each a distinct full
        // path, which the error check at the end of the pass looks for.
        TempDirectory dir;
        ASSERT_TRUE(WriteTextFile(dir.Path(c.fileName), c.bytes));
        ASSERT_TRUE(WriteTextFile(dir.Path("r.json"), RoomNaming(c.fileName)));
        // Counts passes for both kinds of event. The bench lives through the whole loop and its
        // events add up, so the third pass waits for the third model event and the third room
        // event.
        ++loads;
        test::LogCapture log;

        // A true result only means that the load was started. Its failure arrives later, in the
        // completion event waited for next.
        ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path(c.fileName), true, Uuid(), 0,
                                                          NodeBase::GetNewID(), false, true));
        ASSERT_TRUE(bench.Events().WaitFor(kHostileModelEvent, loads, kHostileBoundMs));
        EXPECT_FALSE(LastEvent<sd::ModelLoadCompletedEvent>(bench, kHostileModelEvent).success());

        ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(dir.Path("r.json"), &bench.Server(), Uuid(), true, true));
        ASSERT_TRUE(bench.Events().WaitFor(kRoomLoadedEvent, loads, kHostileBoundMs));
        // The directory goes out of scope at the end of the pass while the bench lives on, so no
        // work on its files may still be running. The log and the errors are also read only after
        // this.
        ASSERT_TRUE(bench.WaitIdle(kHostileBoundMs));
        EXPECT_FALSE(LastEvent<sd::RoomLoadCompletedEvent>(bench, kRoomLoadedEvent).success());

        // The capture covers the model load and the room load together, so a line from either one
        // satisfies these two checks.
        EXPECT_TRUE(Logged(log, "Unable to load mesh: "));
        EXPECT_TRUE(Logged(log, c.reason)) << "expected the reason: " << c.reason;
        // What a client reads names the file and says why.
        const std::string errors = loaders.TakeLoadErrors();
        // The full path and the trailing colon are part of the match, so the message has to name
        // this very file and go on to a reason.
        EXPECT_NE(errors.find("Unable to load mesh: " + dir.Path(c.fileName) + ": "), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
    // Checked once, after the last case, because the peak covers all of them: 256 * 1024 kilobytes
    // is 256 MiB for the whole list.
    EXPECT_LT(PeakResidentKb() - peakBeforeKb, kMemoryBoundKb);
}

// Files a model names beside it (here a glTF buffer) are opened as the model
// is: a FIFO nobody writes or a link to /dev/zero is a file that cannot be
// read, not a load that never ends. The link leads out of the model's
// folder: the helper asks the server for the file, which refuses it as
// lying outside the model's asset pack.
TEST(HostileModels, AFileTheModelNamesThatIsNoRegularFileIsALoadError) {
    // Declared before the bench and so destroyed after it: the files outlast the server that may
    // have them open.
    TempDirectory dir;
    // Opening a FIFO for reading blocks until a writer appears, and none does here. Mode 0600 lets
    // the owner read it, so missing permission is not what stops the load.
    ASSERT_EQ(mkfifo(dir.Path("fifo.bin").c_str(), 0600), 0);
    // Reads from /dev/zero never reach an end of file, so a loader that read until the end would
    // grow without limit.
    ASSERT_EQ(symlink("/dev/zero", dir.Path("zero.bin").c_str()), 0);
    ASSERT_TRUE(WriteTextFile(dir.Path("fifo.gltf"), GltfWithBufferFile("fifo.bin")));
    ASSERT_TRUE(WriteTextFile(dir.Path("zero.gltf"), GltfWithBufferFile("zero.bin")));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    loaders.TakeLoadErrors();
    size_t loads = 0;
    struct Case {
        const char* name;
        const char* reason;
    };
    // The two cases expect different reasons because they are stopped at different points: the
    // FIFO lies in the model's folder and is refused for its kind, the link for where it leads.
    for (const Case& c : {Case{"fifo.gltf", "is not a regular file"},
                          Case{"zero.gltf", "it lies outside the model's asset pack"}}) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path(c.name), true, Uuid(), 0,
                                                          NodeBase::GetNewID(), false, true));
        // The counter goes up inside the call, so each pass waits for one more event than the
        // last. The macro evaluates its argument once.
        ASSERT_TRUE(bench.Events().WaitFor(kHostileModelEvent, ++loads, kHostileBoundMs));
        EXPECT_FALSE(LastEvent<sd::ModelLoadCompletedEvent>(bench, kHostileModelEvent).success());
        EXPECT_TRUE(Logged(log, c.reason));
    }
    ASSERT_TRUE(bench.WaitIdle(kHostileBoundMs));
}

TEST(HostileModels, WellFormedFilesOfTheCheckedFormatsStillLoad) {
    struct Good {
        const char* fileName;
        std::string bytes;
    };
    // These use the same builders as the hostile files, with honest counts and lengths, so a check
    // that became too strict would show here. The chain of 40 nodes is well under the depth limit.
    const Good files[] = {
        {"ascii.ply", PlyHeader("ascii", 3, 1) + kAsciiTriangle},
        {"binary.ply", PlyHeader("binary_little_endian", 3, 1) + BinaryTriangleVertices() + BinaryFace(0, 1, 2)},
        {"chain.gltf", Gltf(NodeChain(40))},
        {"triangle.glb", WellFormedGlb()},
        {"triangle.x", kXTriangle},
        {"buffer.gltf", GltfWithBufferFile("triangle.bin")},
    };
    TempDirectory dir;
    // Has to exist before the loop reaches buffer.gltf, which names it. It holds the raw 36 bytes
    // that the file's buffer declares.
    ASSERT_TRUE(WriteTextFile(dir.Path("triangle.bin"), BinaryTriangleVertices()));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    size_t loads = 0;
    for (const Good& good : files) {
        SCOPED_TRACE(good.fileName);
        ASSERT_TRUE(WriteTextFile(dir.Path(good.fileName), good.bytes));
        // The id is chosen here and handed to the load so that the node can be looked up
        // afterwards. The event's success flag alone would not show that the node reached the
        // scene.
        const Uuid id = NodeBase::GetNewID();
        ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path(good.fileName), true, Uuid(),
                                                          0, id, false, true));
        ASSERT_TRUE(bench.Events().WaitFor(kHostileModelEvent, ++loads, kHostileBoundMs));
        EXPECT_TRUE(LastEvent<sd::ModelLoadCompletedEvent>(bench, kHostileModelEvent).success());
        EXPECT_NE(bench.GetScene().GetNode(id).lock(), nullptr);
    }
    ASSERT_TRUE(bench.WaitIdle(kHostileBoundMs));
    // Nothing is taken between the loads, so this covers all of them at once: an error from any
    // file leaves text here, even if its event reported success.
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}

// ---- The validator's checks -----------------------------------------------------

// An ASCII scene export with one mesh of three vertices and three texture
// vertices, the given face lists inside it.
std::string AseMesh(const std::string& faces) {
    // The counts come before the given faces, as a check made while reading needs them. Three
    // vertices allow indices 0 to 2. No colour vertex count is declared, so any colour face index
    // is out of range. The closing lines end the mesh and then the object.
    return "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n *MESH {\n  *MESH_NUMVERTEX 3\n  *MESH_NUMFACES 1\n"
           "  *MESH_NUMTVERTEX 3\n  *MESH_VERTEX_LIST {\n   *MESH_VERTEX 0 0 0 0\n   *MESH_VERTEX 1 1 0 0\n"
           "   *MESH_VERTEX 2 0 1 0\n  }\n" +
           faces + " }\n}\n";
}

TEST(ModelFileValidator, FilesAreRefusedForWhatTheyDeclareBeyondWhatTheyHold) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* reason;  // empty: accepted
    };
    std::string glbChunkBeyond = WellFormedGlb();
    // The chunk length sits at offsets 12 to 15, low byte first, so this raises it to at least
    // 0x7F000000. The file's total length stays right, which leaves the chunk's own length as the
    // only thing to refuse.
    glbChunkBeyond[15] = '\x7F';  // the JSON chunk's length, high byte
    // Limits are tried from both sides where possible: a chain of kMaxNodeDepth nodes passes and
    // one more fails. In the ASE cases -1 is reported as 4294967295, its unsigned 32-bit value,
    // and 99999999999, too large for 32 bits, is reported as that same largest value.
    const Case cases[] = {
        {"ply ascii", PlyHeader("ascii", 3, 1) + kAsciiTriangle, ""},
        {"ply ascii without a last newline", PlyHeader("ascii", 3, 1) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2", ""},
        {"ply binary", PlyHeader("binary_little_endian", 3, 1) + BinaryTriangleVertices() + BinaryFace(0, 1, 2), ""},
        {"ply binary without room for its face",
         PlyHeader("binary_little_endian", 3, 1) + BinaryTriangleVertices(), "bytes of data left"},
        {"ply negative count", "ply\nformat ascii 1.0\nelement vertex -1\nproperty float x\nend_header\n",
         "no valid count"},
        {"ply element without properties", "ply\nformat binary_little_endian 1.0\nelement x 1000\nend_header\n",
         "declares 1000 records"},
        {"ply header beyond its bound",
         "ply\nformat ascii 1.0\n" +
             std::string(ModelFileValidator::kMaxPlyHeaderBytes, 'c') + "\nend_header\n",
         "no end_header"},
        {"glb", WellFormedGlb(), ""},
        {"glb longer than its file", Glb("{}", 1000, 2), "declares 1000 bytes"},
        {"glb chunk beyond its file", glbChunkBeyond, "chunk declares"},
        {"gltf chain at the bound", Gltf(NodeChain(ModelFileValidator::kMaxNodeDepth)), ""},
        {"gltf chain one beyond", Gltf(NodeChain(ModelFileValidator::kMaxNodeDepth + 1)), "deeper than"},
        {"gltf cycle", Gltf("[{\"children\":[1]},{\"children\":[0]}]"), "its own ancestor"},
        {"gltf child that is no node", Gltf("[{\"children\":[5]}]"), "no node"},
        {"gltf shared children doubling 30 times",
         [] {
             // Every node names the next one twice, so the paths double at each level. Only 31
             // nodes are declared and the depth is just 31, yet a full walk would reach the last
             // one 2^30 times, so a depth limit alone does not catch it.
             std::string nodes = "[";
             for (int i = 0; i < 30; ++i) {
                 nodes += "{\"children\":[" + std::to_string(i + 1) + "," + std::to_string(i + 1) + "]},";
             }
             return Gltf(nodes + "{\"mesh\":0}]");
         }(),
         "more than"},
        {"gltf 1.0 chain beyond the bound",
         [] {
             // In glTF 1.0 the nodes are an object keyed by name, and children are given as names
             // instead of indices.
             std::string nodes = "{";
             // The condition includes the bound, so with the closing node added after the loop the
             // chain is kMaxNodeDepth + 2 nodes long.
             for (size_t i = 0; i <= ModelFileValidator::kMaxNodeDepth; ++i) {
                 nodes += "\"n" + std::to_string(i) + "\":{\"children\":[\"n" + std::to_string(i + 1) + "\"]},";
             }
             nodes += "\"n" + std::to_string(ModelFileValidator::kMaxNodeDepth + 1) + "\":{}}";
             return R"({"asset":{"version":"1.0"},"nodes":)" + nodes + "}";
         }(),
         "deeper than"},
        {"json brackets in strings", "{\"a\":\"" + std::string(1000, '[') + "\"}", ""},
        {"x text", kXTriangle, ""},
        {"x text nested beyond the bound",
         "xof 0302txt 0032\n" + std::string(ModelFileValidator::kMaxNestingDepth + 1, '{'), "nests deeper"},
        {"x binary truncated", TruncatedBinaryX(3).substr(0, 40), "ends inside a token"},
        {"x compressed", "xof 0302tzip0032" + std::string(64, '\0'), "compressed .x files are not read"},
        {"obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", ""},
        {"ase", AseMesh("*MESH_FACE 0: A: 0 B: 1 C: 2 AB: 1\n*MESH_TFACE 0 2 1 0\n"), ""},
        {"ase face index at the count", AseMesh("*MESH_FACE 0: A: 0 B: 1 C: 3 AB: 1\n"), "face index of 3 for 3 vertices"},
        {"ase negative face index", AseMesh("*MESH_FACE 0:A:-1 B:1 C:2\n"), "face index of 4294967295"},
        {"ase face index of the largest value", AseMesh("*MESH_FACE 0: A: 0 B: 1 C: 99999999999\n"),
         "face index of 4294967295"},
        {"ase texture face past its vertices", AseMesh("*MESH_TFACE 0 0 1 3\n"), "3 for 3 texture vertices"},
        {"ase colour face without colour vertices", AseMesh("*MESH_CFACE 0 0 0 0\n"), "0 for 0 colour vertices"},
        {"ase counts of one mesh do not carry to the next",
         AseMesh("") + "*GEOMOBJECT { *MESH { *MESH_FACE 0: A: 0 B: 0 C: 0 } }", "0 for 0 vertices"},
        {"ase keywords in strings are names", AseMesh("*NODE_NAME \"*MESH_FACE 0: A: 9\"\n"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        // Only the bytes are passed, without a file name, so the format has to be recognised from
        // the content.
        const bool accepted = ModelFileValidator::CheckFile(c.bytes, error);
        if (std::string(c.reason).empty()) {
            // An accepted file has no expected text to compare, so the validator's message is
            // printed to show why a good file was refused.
            EXPECT_TRUE(accepted) << error;
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

TEST(ModelFileValidator, ImportedScenesAreCheckedForIndicesAndDepth) {
    // One triangle mesh whose last index is given.
    const auto makeScene = [](unsigned lastIndex, size_t depth) {
        // The arrays and objects are allocated with plain new because Assimp's destructors release
        // them: deleting the scene frees its meshes, faces, indices and nodes. Giving it memory
        // from elsewhere would break that.
        auto scene = std::make_unique<aiScene>();
        auto* mesh = new aiMesh();
        mesh->mNumVertices = 3;
        mesh->mVertices = new aiVector3D[3];
        mesh->mNumFaces = 1;
        mesh->mFaces = new aiFace[1];
        mesh->mFaces[0].mNumIndices = 3;
        mesh->mFaces[0].mIndices = new unsigned[3]{0, 1, lastIndex};
        scene->mNumMeshes = 1;
        scene->mMeshes = new aiMesh*[1]{mesh};
        scene->mRootNode = new aiNode("root");
        aiNode* leaf = scene->mRootNode;
        // The root counts as the first node, so a depth of 1 adds nothing and the root itself
        // carries the mesh.
        for (size_t i = 1; i < depth; ++i) {
            auto* child = new aiNode("n");
            // Takes an array of node pointers and copies them into the parent, so the address of a
            // local variable is enough. The parent then owns the child.
            leaf->addChildren(1, &child);
            leaf = child;
        }
        // The mesh hangs on the deepest node, so the chain leads to something that is used.
        leaf->mNumMeshes = 1;
        leaf->mMeshes = new unsigned[1]{0};
        return scene;
    };
    std::string error;
    // Both values are the last ones allowed: index 2 of three vertices, and a chain exactly at the
    // limit. The temporary scene lives until the call has returned.
    EXPECT_TRUE(ModelFileValidator::CheckScene(*makeScene(2, ModelFileValidator::kMaxNodeDepth), error)) << error;
    // Index 3 is the first one past three vertices. A depth of 1 keeps the node check out of it,
    // just as the valid index 2 below leaves depth as the only fault.
    EXPECT_FALSE(ModelFileValidator::CheckScene(*makeScene(3, 1), error));
    EXPECT_NE(error.find("face index of 3"), std::string::npos) << error;
    EXPECT_FALSE(ModelFileValidator::CheckScene(*makeScene(2, ModelFileValidator::kMaxNodeDepth + 1), error));
    EXPECT_NE(error.find("deeper than"), std::string::npos) << error;
}

}  // namespace
}  // namespace qv
