// The stream in which the model-import helper hands the server one imported
// model: the flat scene the importer made, or why there is none, with the
// warnings the import logged; and the request that asks a helper for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct aiScene;

namespace qv::modelstream {

// Layout. Native byte order and float format (both ends run on one machine);
// a count is a u32, a text a u32 length and that many bytes.
//   "DVMI", u32 version, u32 note count, the notes (texts),
//   u8 outcome: 0, the reason (a text); or 1, the scene:
//     the root node's name (a text),
//     u32 mesh count; per mesh: u32 material index, u32 vertex count, u8
//       channels (1 normals, 2 texture coordinates, 4 colours), the positions
//       (3 floats each), then for each channel present its whole array
//       (normals 3 floats, texture coordinates 2, colours 4), u32 face count,
//       u8 corners per face (1 to 255), u32 indices of all faces in a row,
//     u32 material count; per material: u8 fields (1 name, 2 ambient, 4
//       diffuse, 8 emissive, 16 specular colour, 32 shininess), the name
//       (a text), 4 floats per colour, 1 float shininess, u8 texture kinds
//       (1 ambient, 2 diffuse, 4 normals, 8 emissive, 16 specular), the path
//       of each (a text),
//     u32 embedded texture count; per texture: u32 width, u32 height, 9 bytes
//       of format hint, then width bytes of an encoded image (height 0) or
//       width x height texels of 4 bytes (blue, green, red, alpha),
//   "DVME".
constexpr uint32_t kVersion = 1;
// The longest text: a name or path of the importer's own strings is shorter
// than 1024 bytes; a reason or a note is cut to this.
constexpr size_t kMaxTextBytes = 4096;
// Notes beyond this many are dropped by the writer and refused by the reader.
constexpr size_t kMaxNotes = 64;
// The longest chunk a framed stream carries.
constexpr size_t kMaxChunkBytes = size_t{1} << 20;
// A path in a request: what the file system takes (PATH_MAX).
constexpr size_t kMaxRequestPathBytes = 4096;
// What the server may hold for a stream it read: this many times the
// stream's bytes and kHeldSlackBytes more. Each record is charged what the
// server allocates for it before it is allocated (an empty mesh record of
// 13 bytes is a mesh object of over a kilobyte, a material property more
// than one), so a stream of many small records is refused, not held.
constexpr uint64_t kHeldBytesPerStreamByte = 8;
// Room for the fixed cost of a small model: about two thousand materials
// with every field, or ten thousand empty meshes.
constexpr uint64_t kHeldSlackBytes = uint64_t{16} << 20;

enum class Framing {
    kNone,    // the stream's bytes alone (a file)
    kChunks,  // each flush a chunk with its count; the end a chunk of 0 bytes
};

// Buffered writes to a descriptor it does not own. One thread.
class StreamWriter {
public:
    explicit StreamWriter(int fd, Framing framing = Framing::kNone);
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    void U8(uint8_t value) { Put(&value, 1); }
    void U32(uint32_t value) { Put(&value, 4); }
    void Floats(const float* values, size_t count) { Put(values, count * sizeof(float)); }
    void Bytes(const void* data, size_t size) { Put(data, size); }
    // Cut to kMaxTextBytes.
    void Text(std::string_view text);
    // Writes out what is buffered (a chunk when framed); false once any
    // write failed (what came after a failure was dropped).
    bool Flush();
    // Flush, then the end of a framed stream; Flush alone without framing.
    bool Finish();

private:
    void Put(const void* data, size_t size);
    bool WriteAll(const void* data, size_t size);

    int m_fd;
    Framing m_framing;
    std::vector<char> m_buffer;
    bool m_failed = false;
};

// A file a material names (a texture), read by the helper: the reference as
// the material gives it, and the file's bytes.
using TextureFiles = std::map<std::string, std::string>;

// Why scene cannot be written (a face of more than 255 corners, a mesh or an
// array count the stream cannot hold); empty when it can.
std::string CheckWritable(const aiScene& scene);
// The elements of scene as a load counts them: meshes, materials, embedded
// textures.
uint64_t CountElements(const aiScene& scene);
// A whole stream, finished; false when a write failed. WriteScene expects a
// scene CheckWritable passed.
bool WriteFailure(StreamWriter& writer, const std::vector<std::string>& notes, std::string_view reason);
bool WriteScene(StreamWriter& writer, const std::vector<std::string>& notes, const aiScene& scene,
                const TextureFiles& textureFiles = {});

// What one stream held. Destroyed where aiScene is complete (the caller
// includes <assimp/scene.h>).
struct ReadOutcome {
    std::vector<std::string> notes;
    // The importer's reason when scene is null.
    std::string reason;
    // The flat scene: its meshes, its materials as the mesh code reads them,
    // its embedded textures, and a root node of the model's root name that
    // holds every mesh.
    std::unique_ptr<aiScene> scene;
    // The texture files its materials name that the helper read.
    TextureFiles textureFiles;
    // What the read charged for everything above (see kHeldSlackBytes).
    uint64_t heldBytes = 0;
};

struct ReadLimits {
    // Meshes, materials and embedded textures together (CountElements).
    uint64_t maxElements = UINT64_MAX;
};

// Reads a whole stream. Every length, count and index is checked against
// what is left of the stream, against the arrays it names and against
// limits, and each record's cost against what the stream may make the
// server hold (kHeldBytesPerStreamByte), before anything is allocated for
// it. False, with what is out of shape in error, for a stream that ends
// early, has bytes after its end, a text beyond kMaxTextBytes (1023 bytes
// for names and paths), a face without corners, a face index past its
// mesh's vertices, a material index past the materials, a texture whose
// texels are not all there, a texture file named twice, more elements than
// limits allow or records that would cost more than the bound.
bool ReadStream(const std::string& bytes, const ReadLimits& limits, ReadOutcome& outcome, std::string& error);
bool ReadStream(const std::string& bytes, ReadOutcome& outcome, std::string& error);

// The request for one model, as one write of its bytes. A request with an
// empty path asks whether the helper is there: it answers with an empty
// stream (the end of a framed stream alone) at once.
std::string EncodeRequest(const std::string& path, uint64_t maxElements);
// Reads one request from fd (blocking); path is empty for the question
// whether the helper is there. False at the end of the input (end true) or
// for a request out of shape (end false, why in error).
bool ReadRequest(int fd, std::string& path, uint64_t& maxElements, bool& end, std::string& error);

}  // namespace qv::modelstream
