// The stream in which the model-import helper hands the server one imported
// model: the flat scene the importer made, or why there is none, with the
// warnings the import logged; and the request that asks a helper for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <systemcalls/owneddescriptor.h>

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
//     u32 image count; per image (decoded by the helper): u32 width, u32
//       height, u8 components (1 to 4), width x height x components bytes,
//     u32 embedded texture count; per texture: u8 kind, then for 0 (texels)
//       u32 width, u32 height, 9 bytes of format hint and width x height
//       texels of 4 bytes (blue, green, red, alpha); for 1 (a compressed
//       image the helper decoded) u32 image index; for 2 (one it refused)
//       the reason (a text),
//     u32 texture file count; per file a material names: its reference (a
//       text), u8 kind 1 and a u32 image index, or kind 2 and the reason
//       the file gave no image (a text),
//   "DVME".
// A framed stream (the helper's answer) is a u64 of the stream's bytes and a
// u64 of what the server holds once it has read it (ReadOutcome::heldBytes),
// then chunks, each a u32 count and that many bytes, and a count of 0 at the
// end.
constexpr uint32_t kVersion = 2;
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
// The streams whose bound above is counted in 64 bits: larger sizes
// (2^61 bytes and up) are no stream's.
constexpr uint64_t kMaxBoundedStreamBytes = (UINT64_MAX - kHeldSlackBytes) / kHeldBytesPerStreamByte;
// What the server may hold for a stream of streamBytes (above); UINT64_MAX
// for a size past kMaxBoundedStreamBytes.
constexpr uint64_t HeldBytesBound(uint64_t streamBytes) {
    return streamBytes > kMaxBoundedStreamBytes ? UINT64_MAX
                                                : streamBytes * kHeldBytesPerStreamByte + kHeldSlackBytes;
}
// Whether a framed stream's announcement is one a reader takes: a size of a
// stream (kMaxBoundedStreamBytes at most), and a hold within its bound.
constexpr bool HeldBytesWithinBound(uint64_t streamBytes, uint64_t heldBytes) {
    return streamBytes <= kMaxBoundedStreamBytes && heldBytes <= HeldBytesBound(streamBytes);
}

enum class Framing {
    kNone,    // the stream's bytes alone (a file)
    kChunks,  // each flush a chunk with its count; the end a chunk of 0 bytes
};

// Buffered writes to a descriptor it does not own, or appended to a string.
// One thread.
class StreamWriter {
public:
    explicit StreamWriter(int fd, Framing framing = Framing::kNone);
    explicit StreamWriter(std::string& sink);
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
    // Framed: the stream's size and what reading it holds, before its first
    // byte.
    bool Announce(uint64_t streamBytes, uint64_t heldBytes);

private:
    void Put(const void* data, size_t size);
    bool WriteAll(const void* data, size_t size);

    int m_fd;
    std::string* m_sink = nullptr;
    Framing m_framing;
    std::vector<char> m_buffer;
    bool m_failed = false;
};

// Writes stream (WriteScene's or WriteFailure's bytes; empty: the empty
// stream) to fd framed, announced by its size and heldBytes. False when a
// write failed.
bool WriteFramed(int fd, const std::string& stream, uint64_t heldBytes);

// An image the helper decoded (a texture file, an image a model embeds
// compressed): width x height pixels of components bytes each (1 grey, 2
// grey and alpha, 3 RGB, 4 RGBA), rows tightly packed, row 0 the picture's
// bottom (texture coordinate v = 0). The pixels are shared by whatever
// takes them (the textures made of them); never null in a stream read.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t components = 0;
    std::shared_ptr<const uint8_t> pixels;

    uint64_t Pixels() const { return uint64_t{width} * height; }
    uint64_t Bytes() const { return Pixels() * components; }
};

// What became of one texture a model names: one of its images, or why there
// is none.
struct TextureImage {
    // Index into ModelTextures::images; kRefused when there is none.
    static constexpr uint32_t kRefused = UINT32_MAX;
    uint32_t image = kRefused;
    // Why (what the decoder or a bound said, without the path: the caller
    // names the file).
    std::string refusal;
};

// The textures of one model the helper decoded: each image once (a file
// named several ways, by its identity), what each file reference a material
// gives came to, and what each compressed embedded image came to, by its
// index. A file that could not be opened is not among the files (the helper
// noted why).
struct ModelTextures {
    std::vector<Image> images;
    std::map<std::string, TextureImage> files;
    std::map<uint32_t, TextureImage> embedded;
};

// The largest side of an image a stream holds, in pixels: what OpenGL 4.1
// guarantees a texture may have, and so the most the image decoder decodes
// (ImageDecoder::kMaxSide).
constexpr int32_t kMaxImageSide = 16384;

// The bounds one request sets on the images the helper hands back: the
// pixels of one ("MaxImagePixels"), and the bytes of all the model's images
// together (a share of "MaxWorkMemoryBytes": the server holds them while it
// reads the stream).
struct ImageLimits {
    uint64_t maxImagePixels = uint64_t{4096} * 4096;
    uint64_t maxTotalBytes = uint64_t{512} << 20;
};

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
                const ModelTextures& textures = {});

// What one stream held. Destroyed where aiScene is complete (the caller
// includes <assimp/scene.h>).
struct ReadOutcome {
    std::vector<std::string> notes;
    // The importer's reason when scene is null.
    std::string reason;
    // The flat scene: its meshes, its materials as the mesh code reads them,
    // its embedded textures (those the helper decoded without data: their
    // images are in textures), and a root node of the model's root name that
    // holds every mesh.
    std::unique_ptr<aiScene> scene;
    // The images the helper decoded for the texture files its materials name
    // and its compressed embedded images.
    ModelTextures textures;
    // What the read charged for everything above (see kHeldSlackBytes).
    uint64_t heldBytes = 0;
};

struct ReadLimits {
    // Meshes, materials and embedded textures together (CountElements).
    uint64_t maxElements = UINT64_MAX;
    // What the request allowed the images (an image past them is a stream
    // out of shape: the helper was told).
    ImageLimits images;
    // What the helper announced the read would hold (charged before the
    // read): a stream whose records would cost more is out of shape.
    uint64_t maxHeldBytes = UINT64_MAX;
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

// What the server asks a helper for: one model file, the elements it may
// hold, and the bounds on the images handed back.
struct Request {
    // Empty: is the helper there? It answers with an empty stream at once.
    std::string path;
    uint64_t maxElements = 0;
    ImageLimits images;
};

// The request, as one write of its bytes. A request with a path goes with
// the model file's descriptor (SendWithDescriptors), opened by the server:
// the helper reads the model from it, never from the path, which only names
// the file to the importer.
std::string EncodeRequest(const Request& request);
// Reads one request from fd (blocking), and into file the model file's
// descriptor sent with it. False at the end of the input (end true) or for
// a request out of shape (end false, why in error): a request with a path
// and no descriptor among them.
bool ReadRequest(int fd, Request& request, bool& end, std::string& error, OwnedDescriptor* file = nullptr);

// Writes bytes whole to the socket fd, the descriptors (at most
// kMaxDescriptors) travelling with its first byte (SCM_RIGHTS); false when a
// write failed (the other end is gone).
constexpr size_t kMaxDescriptors = 16;
bool SendWithDescriptors(int fd, const std::string& bytes, const std::vector<int>& descriptors);

// The folders a helper may read below, which the server sends it once,
// before its first request (the helper confines itself to them then): at
// most kMaxFolders (none: it reads nothing by itself but the model files it
// is sent, and asks for every other file), each absolute and of at most
// kMaxRequestPathBytes. The names are what the importer is told (the model's
// path begins with one); the folders themselves go with the message as the
// server opened them (SendWithDescriptors, one descriptor per name, in
// order), and the helper's confinement is made from those descriptors, never
// from the names.
constexpr size_t kMaxFolders = 16;
std::string EncodeFolders(const std::vector<std::string>& folders);
// Reads the folders from fd (blocking), and into descriptors (when given)
// the folders sent with them, one per name. False at the end of the input
// (end true) or for a message out of shape (end false, why in error): with
// descriptors given, a message without one descriptor per name among them.
bool ReadFolders(int fd, std::vector<std::string>& folders, bool& end, std::string& error,
                 std::vector<OwnedDescriptor>* descriptors = nullptr);

// A file the importer names outside the helper's folders, which its
// confinement refuses, is asked of the server while the helper imports: the
// ask (kAskMark as a u64 where a stream's announcement would begin, a u32
// length, the path as the importer formed it, at most kMaxRequestPathBytes)
// goes before the stream's announcement, and the server answers each with
// kGranted and the file's descriptor (SendWithDescriptors), or kNotGranted
// (it said why itself). At most kMaxAsks are granted per import.
constexpr uint64_t kAskMark = 0xFFFFFFFF414D5644ull;
constexpr size_t kMaxAsks = 256;
constexpr char kGranted[4] = {'D', 'V', 'M', 'G'};
constexpr char kNotGranted[4] = {'D', 'V', 'M', 'N'};
std::string EncodeAsk(const std::string& path);
// Reads the server's answer to an ask from fd (blocking): true with the
// file in granted, true with granted empty when it was not granted, false
// for an answer out of shape or the end of the input.
bool ReadAnswer(int fd, OwnedDescriptor& granted);

}  // namespace qv::modelstream
