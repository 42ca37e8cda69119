// The model-import stream: writing an imported scene, and reading one back
// with every length and index checked and every record's cost charged; the
// request that asks for one.
#include <dorvalemodelimport/modelimportstream.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <systemcalls/interruptedcall.h>

namespace qv::modelstream {

namespace {

static_assert(sizeof(ai_real) == sizeof(float), "the stream carries single-precision floats");
// Vertex and colour arrays are copied to and from the stream as raw memory, so the importer's
// types must be packed floats without padding.
static_assert(sizeof(aiVector3D) == 3 * sizeof(float) && sizeof(aiColor4D) == 4 * sizeof(float));
static_assert(sizeof(aiTexel) == 4);

constexpr char kBegin[4] = {'D', 'V', 'M', 'I'};
constexpr char kEnd[4] = {'D', 'V', 'M', 'E'};
constexpr char kRequest[4] = {'D', 'V', 'M', 'Q'};
// Also the largest chunk a StreamWriter sends, as Flush sends the buffer as one chunk.
constexpr size_t kWriteBufferBytes = size_t{1} << 20;
// Names and paths go into the importer's fixed strings.
constexpr size_t kMaxNameBytes = MAXLEN - 1;
// The full size of a texture's format hint in the stream, its terminating zero included.
constexpr size_t kHintBytes = HINTMAXTEXTURELEN;

// Bits of the channel byte that WriteMesh writes before the vertex data. They are part of the
// format: a changed value makes ReadMesh take one array for another.
enum Channel : uint8_t { kNormals = 1, kTexCoords = 2, kColors = 4 };
// Bits of the byte that opens a material, saying which fields follow it. A field that the material
// does not have takes no further space in the stream.
enum MaterialField : uint8_t {
    kName = 1,
    kAmbient = 2,
    kDiffuse = 4,
    kEmissive = 8,
    kSpecular = 16,
    kShininess = 32,
};

// Ties a bit of the field byte to the importer's key for that colour, so writer and reader share
// one table.
struct ColorKey {
    MaterialField field;
    const char* key;
};
// WriteMaterial and ReadMaterial both walk this table, so its order is the order of the colours in
// the stream, and reordering it changes the format.
constexpr ColorKey kColorKeys[] = {
    {kAmbient, "$clr.ambient"},
    {kDiffuse, "$clr.diffuse"},
    {kEmissive, "$clr.emissive"},
    {kSpecular, "$clr.specular"},
};
constexpr const char* kShininessKey = "$mat.shininess";
// The first texture of each of these kinds is what the mesh code reads.
constexpr aiTextureType kTextureKinds[] = {aiTextureType_AMBIENT, aiTextureType_DIFFUSE, aiTextureType_NORMALS,
                                           aiTextureType_EMISSIVE, aiTextureType_SPECULAR};

// Notes past kMaxNotes are dropped from the end, because ReadStream refuses a stream that
// announces more.
void WriteNotes(StreamWriter& writer, const std::vector<std::string>& notes) {
    const size_t count = std::min(notes.size(), kMaxNotes);
    writer.U32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        writer.Text(notes[i]);
    }
}

// Writes the material index, vertex count, channel byte, vertex arrays, and then the faces. Of
// texture coordinates and colours only the first set is written. The scene must have passed
// CheckWritable, since face index pointers are used here without a test.
void WriteMesh(StreamWriter& writer, const aiMesh& mesh) {
    writer.U32(mesh.mMaterialIndex);
    const uint32_t vertices = mesh.mVertices != nullptr ? mesh.mNumVertices : 0;
    writer.U32(vertices);
    const uint8_t channels = static_cast<uint8_t>((mesh.mNormals != nullptr ? kNormals : 0) |
                                                  (mesh.mTextureCoords[0] != nullptr ? kTexCoords : 0) |
                                                  (mesh.mColors[0] != nullptr ? kColors : 0));
    // Without vertices the byte is forced to 0, even if the mesh has a normals array, because
    // ReadMesh refuses channels on an empty mesh.
    writer.U8(vertices > 0 ? channels : 0);
    if (vertices > 0) {
        // The array is written as one run of floats starting at the first x: 5 vertices go out as
        // 15 floats.
        writer.Floats(&mesh.mVertices[0].x, size_t{3} * vertices);
        if ((channels & kNormals) != 0) {
            writer.Floats(&mesh.mNormals[0].x, size_t{3} * vertices);
        }
        if ((channels & kTexCoords) != 0) {
            // The importer keeps texture coordinates as three floats each, and the stream carries
            // two, so they cannot go out as one block.
            for (uint32_t i = 0; i < vertices; ++i) {
                writer.Floats(&mesh.mTextureCoords[0][i].x, 2);
            }
        }
        if ((channels & kColors) != 0) {
            writer.Floats(&mesh.mColors[0][0].r, size_t{4} * vertices);
        }
    }
    const uint32_t faces = mesh.mFaces != nullptr ? mesh.mNumFaces : 0;
    writer.U32(faces);
    // All corner counts come before all indices, which lets ReadMesh add up the index bytes and
    // the heap cost before it allocates a face. A quad and a triangle give the bytes 4 and 3, then
    // 7 indices in 28 bytes. A count must fit one byte, which CheckWritable ensures.
    for (uint32_t f = 0; f < faces; ++f) {
        writer.U8(static_cast<uint8_t>(mesh.mFaces[f].mNumIndices));
    }
    for (uint32_t f = 0; f < faces; ++f) {
        writer.Bytes(mesh.mFaces[f].mIndices, size_t{4} * mesh.mFaces[f].mNumIndices);
    }
}

// The fields are looked up first and written afterwards, because the byte that names them has to
// precede them in the stream.
void WriteMaterial(StreamWriter& writer, const aiMaterial& material) {
    uint8_t fields = 0;
    aiString name;
    if (aiGetMaterialString(&material, AI_MATKEY_NAME, &name) == AI_SUCCESS) {
        fields |= kName;
    }
    aiColor4D colors[std::size(kColorKeys)];
    for (size_t i = 0; i < std::size(kColorKeys); ++i) {
        if (aiGetMaterialColor(&material, kColorKeys[i].key, 0, 0, &colors[i]) == AI_SUCCESS) {
            fields |= kColorKeys[i].field;
        }
    }
    ai_real shininess = 0;
    if (aiGetMaterialFloat(&material, kShininessKey, 0, 0, &shininess) == AI_SUCCESS) {
        fields |= kShininess;
    }
    writer.U8(fields);
    if ((fields & kName) != 0) {
        writer.Text(std::string_view(name.C_Str(), name.length));
    }
    for (size_t i = 0; i < std::size(kColorKeys); ++i) {
        if ((fields & kColorKeys[i].field) != 0) {
            writer.Floats(&colors[i].r, 4);
        }
    }
    if ((fields & kShininess) != 0) {
        writer.Floats(&shininess, 1);
    }
    uint8_t kinds = 0;
    aiString paths[std::size(kTextureKinds)];
    for (size_t i = 0; i < std::size(kTextureKinds); ++i) {
        if (material.GetTextureCount(kTextureKinds[i]) > 0 &&
            material.GetTexture(kTextureKinds[i], 0, &paths[i]) == AI_SUCCESS) {
            // Bit i stands for entry i of kTextureKinds: a material with a diffuse and a normal
            // texture gives 2 + 4 = 6, followed by two paths in that order.
            kinds |= static_cast<uint8_t>(1u << i);
        }
    }
    writer.U8(kinds);
    for (size_t i = 0; i < std::size(kTextureKinds); ++i) {
        if ((kinds & (1u << i)) != 0) {
            writer.Text(std::string_view(paths[i].C_Str(), paths[i].length));
        }
    }
}

void WriteTexture(StreamWriter& writer, const aiTexture& texture) {
    writer.U32(texture.mWidth);
    writer.U32(texture.mHeight);
    char hint[kHintBytes] = {};
    // The last byte is not copied and stays zero, so the hint in the stream is terminated whatever
    // the texture holds.
    std::memcpy(hint, texture.achFormatHint, kHintBytes - 1);
    writer.Bytes(hint, kHintBytes);
    if (texture.pcData == nullptr) {
        return;  // CheckWritable refused it
    }
    // A height of 0 marks a compressed image, whose width is its size in bytes. Otherwise the data
    // is texels of 4 bytes, so 64 x 32 takes 8192 bytes. ReadTexture derives the size from the
    // same two numbers, so no separate length is written.
    const size_t bytes = texture.mHeight == 0 ? size_t{texture.mWidth}
                                              : size_t{texture.mWidth} * texture.mHeight * sizeof(aiTexel);
    writer.Bytes(texture.pcData, bytes);
}

// Writes a count and then each file's reference, size and bytes. Sizes go out as 32-bit numbers,
// so a file's size has to fit one.
void WriteTextureFiles(StreamWriter& writer, const TextureFiles& files) {
    writer.U32(static_cast<uint32_t>(files.size()));
    for (const auto& [reference, bytes] : files) {
        writer.Text(reference);
        writer.U32(static_cast<uint32_t>(bytes.size()));
        writer.Bytes(bytes.data(), bytes.size());
    }
}

// ---- reading ------------------------------------------------------------------

// What one allocation of size bytes takes from the heap: the allocator's
// header, rounded to its 16-byte granule, at least its smallest chunk.
uint64_t HeapBytes(uint64_t size) {
    // Adding 8 for the header and 15 before masking rounds up to a multiple of 16: 100 bytes give
    // 123, masked to 112. A request of 4 bytes gives 16 and is raised to 32.
    return std::max<uint64_t>(32, (size + 8 + 15) & ~uint64_t{15});
}

// A cursor over the stream; every read is checked against what is left.
class StreamReader {
public:
    // The stream and the error string are kept by reference and must outlive the reader. The heap
    // bound grows with the stream's size plus a fixed slack, so a short stream cannot announce its
    // way to a large allocation.
    StreamReader(const std::string& bytes, const ReadLimits& limits, std::string& error)
        : m_bytes(bytes),
          m_error(error),
          m_maxHeldBytes(static_cast<uint64_t>(bytes.size()) * kHeldBytesPerStreamByte + kHeldSlackBytes),
          m_elementsLeft(limits.maxElements) {}

    // The position moves only after a check against this value, so it never passes the end and the
    // subtraction cannot wrap.
    size_t Left() const { return m_bytes.size() - m_position; }
    bool Failed() const { return m_failed; }
    uint64_t HeldBytes() const { return m_heldBytes; }

    // Charges what the server is about to allocate; false (failed) past the
    // bound, before the allocation.
    bool Hold(uint64_t bytes, const char* what) {
        if (m_failed) {
            return false;
        }
        // Compared by subtraction, because adding a huge request to m_heldBytes could overflow and
        // pass. The held total never exceeds the bound, so the right side does not wrap.
        if (bytes > m_maxHeldBytes - m_heldBytes) {
            return Fail(std::string(what) + " would make the server hold more than " + std::to_string(m_maxHeldBytes) +
                        " bytes for a stream of " + std::to_string(m_bytes.size()));
        }
        m_heldBytes += bytes;
        return true;
    }
    // Takes count of the elements the limits allow; false (failed) past them.
    bool Elements(uint64_t count, const char* what) {
        // Meshes, materials and embedded textures draw on one budget: with a limit of 100, 60
        // meshes leave 40 for the other two.
        if (count > m_elementsLeft) {
            return Fail(std::string("the model's ") + what + " (" + std::to_string(count) +
                        ") are more elements than its load may still hold");
        }
        m_elementsLeft -= count;
        return true;
    }

    // False (and the error set once) for what the stream cannot hold.
    bool Fail(const std::string& what) {
        // The first reason and its position are kept, since a caller may fail again with a vaguer
        // one. The flag stays set and makes later Raw and Hold calls fail, so a skipped check
        // cannot bring the reader back to life.
        if (!m_failed) {
            m_error = what + " at byte " + std::to_string(m_position);
            m_failed = true;
        }
        return false;
    }

    // Copies either all of size bytes or none. On failure out is untouched, so a caller that reads
    // on sees the value it started with.
    bool Raw(void* out, size_t size) {
        if (m_failed || size > Left()) {
            return Fail("the stream ends early");
        }
        if (size > 0) {  // an empty stream's data() may be null
            std::memcpy(out, m_bytes.data() + m_position, size);
        }
        m_position += size;
        return true;
    }
    bool U8(uint8_t& value) { return Raw(&value, 1); }
    bool U32(uint32_t& value) { return Raw(&value, 4); }

    // A count of elements of at least elementBytes each in the stream.
    bool Count(uint32_t& count, size_t elementBytes, const char* what) {
        if (!U32(count)) {
            return false;
        }
        // Dividing what is left avoids an overflow in count times elementBytes. With 100 bytes
        // left and 12 per vertex, a count of 8 passes and 9 fails. This ties the allocations that
        // follow to the stream's real size.
        if (elementBytes > 0 && count > Left() / elementBytes) {
            return Fail(std::string(what) + " count of " + std::to_string(count) + " exceeds the stream");
        }
        return true;
    }

    bool Text(std::string& text, size_t maxBytes) {
        uint32_t length = 0;
        if (!U32(length)) {
            return false;
        }
        // Both length checks come before the assignment, so a false length costs no memory. The
        // first enforces the caller's limit, the second what the stream still has.
        if (length > maxBytes) {
            return Fail("a text of " + std::to_string(length) + " bytes");
        }
        if (length > Left()) {
            return Fail("the stream ends early");
        }
        text.assign(m_bytes.data() + m_position, length);
        m_position += length;
        return true;
    }

    // The limit leaves room for the terminating zero in the importer's fixed buffer, so a longer
    // name fails here and does not reach Set.
    bool Name(aiString& name) {
        std::string text;
        if (!Text(text, kMaxNameBytes)) {
            return false;
        }
        name.Set(text);
        return true;
    }

    bool Mark(const char (&mark)[4]) {
        char read[4];
        if (!Raw(read, 4)) {
            return false;
        }
        // Fail returns false, so a mismatch both records the error and makes the whole expression
        // false.
        return std::memcmp(read, mark, 4) == 0 || Fail("a missing mark");
    }

private:
    const std::string& m_bytes;
    std::string& m_error;
    size_t m_position = 0;
    // Never cleared; a reader that has failed once stays failed.
    bool m_failed = false;
    const uint64_t m_maxHeldBytes;
    // Only grows. Temporary blocks such as ReadMesh's corner list stay charged after they are
    // freed, so this is a total of what was charged and not of what is held at the moment.
    uint64_t m_heldBytes = 0;
    uint64_t m_elementsLeft;
};

// Vertex arrays are read in place of the importer's types: 3 or 4 floats
// each, packed.
template <typename Element>
Element* ReadArray(StreamReader& reader, uint32_t count, size_t floatsEach) {
    // Checked in 64 bits before the allocation. Once it passes, the reads below cannot run out of
    // input, which is why their results are not tested.
    if (static_cast<uint64_t>(count) * floatsEach * sizeof(float) > reader.Left()) {
        reader.Fail("the stream ends early");
        return nullptr;
    }
    if (!reader.Hold(HeapBytes(uint64_t{count} * sizeof(Element)), "a vertex array")) {
        return nullptr;
    }
    auto* array = new Element[count];
    // When the stream's element has the size of the importer's, the array is filled in one copy.
    // Texture coordinates are 8 bytes in the stream and 12 in memory, so they go one by one
    // through a zeroed buffer, which leaves z at 0.
    if (sizeof(Element) == floatsEach * sizeof(float)) {
        reader.Raw(array, size_t{count} * sizeof(Element));
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            float values[4] = {};
            reader.Raw(values, floatsEach * sizeof(float));
            std::memcpy(&array[i], values, sizeof(Element));
        }
    }
    return array;
}

// Fills mesh (owned by the scene already, so freed with it on failure).
bool ReadMesh(StreamReader& reader, aiMesh& mesh) {
    uint32_t vertices = 0;
    uint8_t channels = 0;
    if (!reader.U32(mesh.mMaterialIndex) || !reader.Count(vertices, 3 * sizeof(float), "vertex") ||
        !reader.U8(channels)) {
        return false;
    }
    // An unknown bit would stand for data this reader cannot skip, and everything after it would
    // be misread. Channels without vertices are something WriteMesh does not produce.
    if ((channels & ~(kNormals | kTexCoords | kColors)) != 0 || (vertices == 0 && channels != 0)) {
        return reader.Fail("unknown vertex channels");
    }
    mesh.mNumVertices = vertices;
    if (vertices > 0) {
        // Each array is stored in the mesh as soon as it exists, so a later failure leaves nothing
        // that the mesh's destructor does not free. The order must match WriteMesh.
        if ((mesh.mVertices = ReadArray<aiVector3D>(reader, vertices, 3)) == nullptr) {
            return false;
        }
        if ((channels & kNormals) != 0 && (mesh.mNormals = ReadArray<aiVector3D>(reader, vertices, 3)) == nullptr) {
            return false;
        }
        if ((channels & kTexCoords) != 0) {
            if ((mesh.mTextureCoords[0] = ReadArray<aiVector3D>(reader, vertices, 2)) == nullptr) {
                return false;
            }
            // Tells users of the mesh that only the first two components carry coordinates.
            mesh.mNumUVComponents[0] = 2;
        }
        if ((channels & kColors) != 0 && (mesh.mColors[0] = ReadArray<aiColor4D>(reader, vertices, 4)) == nullptr) {
            return false;
        }
    }
    uint32_t faces = 0;
    // A face takes its corner count and at least one index.
    if (!reader.Count(faces, 1 + sizeof(uint32_t), "face")) {
        return false;
    }
    // Charges the temporary corner list, one byte per face, before the vector allocates it.
    if (!reader.Hold(HeapBytes(faces), "a face list")) {
        return false;
    }
    std::vector<uint8_t> corners(faces);
    if (!reader.Raw(corners.data(), faces)) {
        return false;
    }
    uint64_t indices = 0;
    // The extra 8 bytes are the element count that new[] stores in front of an array whose type
    // has a destructor, as aiFace does.
    uint64_t held = faces > 0 ? HeapBytes(uint64_t{faces} * sizeof(aiFace) + 8) : 0;
    for (uint8_t count : corners) {
        if (count == 0) {
            return reader.Fail("a face without corners");
        }
        indices += count;
        // Each face has its own index block, so small faces cost far more than their data: a
        // triangle's 12 bytes of indices are charged as 32.
        held += HeapBytes(uint64_t{count} * sizeof(uint32_t));
    }
    // The index bytes are checked in total before any face is allocated, so the Raw call for each
    // face below cannot fail and its result is not tested.
    if (indices * sizeof(uint32_t) > reader.Left()) {
        return reader.Fail("the stream ends early");
    }
    if (!reader.Hold(held, "a face list")) {
        return false;
    }
    mesh.mNumFaces = faces;
    // aiFace starts with a null index pointer, so if a bad index ends the loop early, the faces
    // not yet reached can still be destroyed.
    mesh.mFaces = faces > 0 ? new aiFace[faces] : nullptr;
    for (uint32_t f = 0; f < faces; ++f) {
        aiFace& face = mesh.mFaces[f];
        face.mNumIndices = corners[f];
        // The block belongs to the face, whose destructor frees it with delete[], so it has to
        // come from new[].
        face.mIndices = new unsigned[corners[f]];
        reader.Raw(face.mIndices, size_t{corners[f]} * sizeof(uint32_t));
        for (unsigned k = 0; k < face.mNumIndices; ++k) {
            // With 4 vertices the valid indices are 0 to 3. A mesh with faces but no vertices
            // fails at its first index, so later code can use the indices without checking them
            // again.
            if (face.mIndices[k] >= vertices) {
                return reader.Fail("face index " + std::to_string(face.mIndices[k]) + " of " +
                                   std::to_string(vertices) + " vertices");
            }
        }
    }
    return true;
}

// A property of size data bytes: its object, its data, its slot in the
// material's list (which doubles as it grows).
uint64_t PropertyHeapBytes(uint64_t size) {
    // The 16 bytes are two pointers: just after doubling, the list can have twice as many slots as
    // it uses.
    return HeapBytes(sizeof(aiMaterialProperty)) + HeapBytes(size) + 16;
}

// Reads what WriteMaterial wrote and rebuilds the properties under the same keys. AddProperty
// copies its input, so the locals passed to it may go out of scope.
bool ReadMaterial(StreamReader& reader, aiMaterial& material) {
    uint8_t fields = 0;
    if (!reader.U8(fields)) {
        return false;
    }
    if ((fields & ~(kName | kAmbient | kDiffuse | kEmissive | kSpecular | kShininess)) != 0) {
        return reader.Fail("unknown material fields");
    }
    // Every property but the names and paths, whose lengths are known when
    // they are read.
    uint64_t properties = 0;
    for (const ColorKey& color : kColorKeys) {
        properties += (fields & color.field) != 0 ? PropertyHeapBytes(sizeof(aiColor4D)) : 0;
    }
    properties += (fields & kShininess) != 0 ? PropertyHeapBytes(sizeof(float)) : 0;
    // The colours and the shininess have fixed sizes, so they are charged together before the
    // first of them is added.
    if (!reader.Hold(properties, "a material")) {
        return false;
    }
    if ((fields & kName) != 0) {
        aiString name;
        // The importer stores a string property as a 4-byte length, the characters and a
        // terminating zero, hence the 5: the name "Wood" takes 9 bytes.
        if (!reader.Name(name) || !reader.Hold(PropertyHeapBytes(name.length + 5), "a material name")) {
            return false;
        }
        material.AddProperty(&name, AI_MATKEY_NAME);
    }
    for (const ColorKey& color : kColorKeys) {
        if ((fields & color.field) != 0) {
            aiColor4D value;
            if (!reader.Raw(&value, sizeof(value))) {
                return false;
            }
            material.AddProperty(&value, 1, color.key, 0, 0);
        }
    }
    if ((fields & kShininess) != 0) {
        float shininess = 0;
        if (!reader.Raw(&shininess, sizeof(shininess))) {
            return false;
        }
        material.AddProperty(&shininess, 1, kShininessKey, 0, 0);
    }
    uint8_t kinds = 0;
    if (!reader.U8(kinds)) {
        return false;
    }
    // Five kinds use bits 0 to 4, so 31 is the largest valid value.
    if (kinds >= (1u << std::size(kTextureKinds))) {
        return reader.Fail("unknown texture kinds");
    }
    for (size_t i = 0; i < std::size(kTextureKinds); ++i) {
        if ((kinds & (1u << i)) != 0) {
            aiString path;
            if (!reader.Name(path) || !reader.Hold(PropertyHeapBytes(path.length + 5), "a texture path")) {
                return false;
            }
            // Slot 0 of the kind is set, the same slot WriteMaterial took the path from.
            material.AddProperty(&path, AI_MATKEY_TEXTURE(kTextureKinds[i], 0));
        }
    }
    return true;
}

bool ReadTexture(StreamReader& reader, aiTexture& texture) {
    char hint[kHintBytes];
    if (!reader.U32(texture.mWidth) || !reader.U32(texture.mHeight) || !reader.Raw(hint, kHintBytes)) {
        return false;
    }
    // Terminates the hint here as well, so that later string reads stop inside it even if the
    // stream's last byte was not zero.
    hint[kHintBytes - 1] = '\0';
    std::memcpy(texture.achFormatHint, hint, kHintBytes);
    // Compressed: width bytes; else width x height texels.
    const uint64_t texels = texture.mHeight == 0 ? (uint64_t{texture.mWidth} + 3) / 4
                                                 : uint64_t{texture.mWidth} * texture.mHeight;
    // This rough test keeps the multiplication by 4 below from overflowing, as width x height can
    // come close to the 64-bit limit. The + 1 allows for rounding up: 5 compressed bytes make 2
    // texels, and with 5 bytes left the bound is 5 / 4 + 1 = 2. The exact test on bytes follows.
    if (texels > reader.Left() / sizeof(aiTexel) + 1) {
        return reader.Fail("texture data beyond the stream");
    }
    const uint64_t bytes = texture.mHeight == 0 ? texture.mWidth : texels * sizeof(aiTexel);
    if (bytes > reader.Left()) {
        return reader.Fail("texture data beyond the stream");
    }
    if (!reader.Hold(HeapBytes(std::max<uint64_t>(texels, 1) * sizeof(aiTexel)), "a texture")) {
        return false;
    }
    // At least one texel is allocated, so pcData is not null even for an empty texture. The array
    // starts zeroed, because compressed data need not fill its last texel: 5 bytes in 2 texels
    // leave 3 bytes unread.
    texture.pcData = new aiTexel[texels > 0 ? texels : 1]();
    return reader.Raw(texture.pcData, bytes);
}

// Rebuilds the scene in the order WriteScene wrote it: root name, meshes, materials, embedded
// textures. On failure the partly built scene stays with the caller, whose destruction of it frees
// everything attached so far.
bool ReadScene(StreamReader& reader, aiScene& scene) {
    aiString rootName;
    if (!reader.Name(rootName) || !reader.Hold(HeapBytes(sizeof(aiNode)), "the root node")) {
        return false;
    }
    // The stream carries no node hierarchy, just the root's name, so the scene gets a single node
    // that will list every mesh.
    scene.mRootNode = new aiNode();
    scene.mRootNode->mName = rootName;

    uint32_t meshes = 0;
    // A mesh takes at least its material index, vertex and face counts and
    // channels.
    if (!reader.Count(meshes, 13, "mesh") || !reader.Elements(meshes, "meshes") ||
        !reader.Hold(uint64_t{meshes} * (HeapBytes(sizeof(aiMesh)) + sizeof(aiMesh*) + sizeof(unsigned)),
                     "the meshes")) {
        return false;
    }
    scene.mMeshes = meshes > 0 ? new aiMesh*[meshes]() : nullptr;
    for (uint32_t m = 0; m < meshes; ++m) {
        scene.mMeshes[m] = new aiMesh();
        // The count rises with each mesh attached, before the mesh is read. If ReadMesh fails, the
        // scene's destructor deletes exactly the meshes that exist. Materials and textures below
        // follow the same pattern.
        scene.mNumMeshes = m + 1;
        if (!ReadMesh(reader, *scene.mMeshes[m])) {
            return false;
        }
    }

    uint32_t materials = 0;
    // An empty material's object and the property list it starts with.
    const uint64_t materialHeld = HeapBytes(sizeof(aiMaterial)) + HeapBytes(5 * sizeof(void*)) + sizeof(aiMaterial*);
    // Even an empty material takes two bytes, its field byte and its texture byte.
    if (!reader.Count(materials, 2, "material") || !reader.Elements(materials, "materials") ||
        !reader.Hold(uint64_t{materials} * materialHeld, "the materials")) {
        return false;
    }
    scene.mMaterials = materials > 0 ? new aiMaterial*[materials]() : nullptr;
    for (uint32_t m = 0; m < materials; ++m) {
        scene.mMaterials[m] = new aiMaterial();
        scene.mNumMaterials = m + 1;
        if (!ReadMaterial(reader, *scene.mMaterials[m])) {
            return false;
        }
    }
    // Meshes precede the materials in the stream, so their material indices can be checked only
    // now. A scene without materials is let through with whatever indices its meshes carry.
    for (uint32_t m = 0; m < meshes; ++m) {
        if (materials > 0 && scene.mMeshes[m]->mMaterialIndex >= materials) {
            return reader.Fail("mesh " + std::to_string(m) + " names material " +
                               std::to_string(scene.mMeshes[m]->mMaterialIndex) + " of " + std::to_string(materials));
        }
    }

    uint32_t textures = 0;
    // The smallest texture is its width, its height and its hint, with no data.
    if (!reader.Count(textures, 8 + kHintBytes, "texture") || !reader.Elements(textures, "embedded textures") ||
        !reader.Hold(uint64_t{textures} * (HeapBytes(sizeof(aiTexture)) + sizeof(aiTexture*)), "the textures")) {
        return false;
    }
    scene.mTextures = textures > 0 ? new aiTexture*[textures]() : nullptr;
    for (uint32_t t = 0; t < textures; ++t) {
        scene.mTextures[t] = new aiTexture();
        scene.mNumTextures = t + 1;
        if (!ReadTexture(reader, *scene.mTextures[t])) {
            return false;
        }
    }

    scene.mRootNode->mNumMeshes = meshes;
    // This list was already charged with the meshes, through the sizeof(unsigned) in their Hold
    // call.
    scene.mRootNode->mMeshes = meshes > 0 ? new unsigned[meshes] : nullptr;
    for (uint32_t m = 0; m < meshes; ++m) {
        scene.mRootNode->mMeshes[m] = m;
    }
    return true;
}

// A map entry: its node and the two strings' own heap blocks.
constexpr uint64_t kFileEntryHeldBytes = 96;

// Files go into the map as they are read, so after a failure it holds the earlier ones; ReadStream
// clears it then.
bool ReadTextureFiles(StreamReader& reader, TextureFiles& files) {
    uint32_t count = 0;
    // A file takes at least its reference's length and its byte count.
    if (!reader.Count(count, 8, "texture file")) {
        return false;
    }
    for (uint32_t f = 0; f < count; ++f) {
        std::string reference;
        uint32_t size = 0;
        if (!reader.Text(reference, kMaxNameBytes) || !reader.U32(size)) {
            return false;
        }
        // Checked before the allocation, and it also guarantees that the Raw call below finds all
        // its bytes.
        if (size > reader.Left()) {
            return reader.Fail("the stream ends early");
        }
        // The map's emplace would silently keep the first of two files with one name, so a
        // repeated reference is treated as a broken stream.
        if (files.count(reference) != 0) {
            return reader.Fail("texture file " + reference + " named twice");
        }
        if (!reader.Hold(kFileEntryHeldBytes + HeapBytes(reference.size()) + HeapBytes(size), "a texture file")) {
            return false;
        }
        std::string bytes(size, '\0');
        reader.Raw(bytes.data(), size);
        files.emplace(std::move(reference), std::move(bytes));
    }
    return true;
}

}  // namespace

StreamWriter::StreamWriter(int fd, Framing framing) : m_fd(fd), m_framing(framing) {
    // Put never lets the buffer grow past this size, so the one reservation is enough for the
    // writer's life.
    m_buffer.reserve(kWriteBufferBytes);
}

// Cuts the text by bytes, so the length written matches the bytes that follow and stays within
// what ReadStream accepts for notes and reasons.
void StreamWriter::Text(std::string_view text) {
    text = text.substr(0, kMaxTextBytes);
    U32(static_cast<uint32_t>(text.size()));
    Put(text.data(), text.size());
}

// Fills the buffer and flushes it whenever it is exactly full: 1.5 MiB put into an empty buffer
// sends 1 MiB and keeps the rest. Since a full buffer is always flushed at once, take is at least
// 1 and the loop moves on. After a failure further data is dropped.
void StreamWriter::Put(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0 && !m_failed) {
        const size_t take = std::min(size, kWriteBufferBytes - m_buffer.size());
        m_buffer.insert(m_buffer.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (m_buffer.size() == kWriteBufferBytes) {
            Flush();
        }
    }
}

// One write may take only part of the data, so the loop goes on from where it stopped. A failure
// is remembered in m_failed, which turns later writes into no-ops; callers can therefore check
// once at the end.
bool StreamWriter::WriteAll(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (!m_failed && written < size) {
        const auto count = RetryInterrupted("write", [&] { return write(m_fd, bytes + written, size - written); });
        if (count.Failed()) {
            m_failed = true;
        } else {
            written += static_cast<size_t>(count.Get());
        }
    }
    return !m_failed;
}

bool StreamWriter::Flush() {
    static_assert(kWriteBufferBytes <= kMaxChunkBytes);
    // An empty buffer sends nothing, because a chunk of size 0 is what Finish uses to mark the
    // end.
    if (!m_buffer.empty()) {
        const uint32_t size = static_cast<uint32_t>(m_buffer.size());
        if (m_framing == Framing::kChunks) {
            WriteAll(&size, sizeof(size));
        }
        WriteAll(m_buffer.data(), m_buffer.size());
    }
    // Cleared after a failure too; the data is lost by then, and Put counts on free space after
    // each flush.
    m_buffer.clear();
    return !m_failed;
}

// To be called once, after the last write: it sends what is still buffered and, when framed, the
// zero size that ends the chunks. Its result covers every write made before it.
bool StreamWriter::Finish() {
    Flush();
    if (m_framing == Framing::kChunks) {
        const uint32_t end = 0;
        WriteAll(&end, sizeof(end));
    }
    return !m_failed;
}

// Returns an empty string for a scene that can be written, else the reason it cannot. Call it
// before WriteScene, which follows the pointers tested here without testing them all again.
std::string CheckWritable(const aiScene& scene) {
    if (scene.mNumMeshes > 0 && scene.mMeshes == nullptr) {
        return "the scene has meshes and no mesh array";
    }
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh* mesh = scene.mMeshes[m];
        if (mesh == nullptr) {
            return "mesh " + std::to_string(m) + " is missing";
        }
        if (mesh->mNumVertices > 0 && mesh->mVertices == nullptr) {
            return "mesh " + std::to_string(m) + " has vertices and no positions";
        }
        // A mesh without a face array passes whatever its count says, because WriteMesh then
        // writes it with zero faces.
        for (unsigned f = 0; mesh->mFaces != nullptr && f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            // The corner count travels in one byte, so a face of 300 corners would arrive as one
            // of 44. A face without corners is one that ReadMesh refuses.
            if (face.mNumIndices == 0 || face.mNumIndices > std::numeric_limits<uint8_t>::max() ||
                face.mIndices == nullptr) {
                return "mesh " + std::to_string(m) + " has a face of " + std::to_string(face.mNumIndices) +
                       " corners";
            }
        }
    }
    if (scene.mNumMaterials > 0 && scene.mMaterials == nullptr) {
        return "the scene has materials and no material array";
    }
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        if (scene.mMaterials[m] == nullptr) {
            return "material " + std::to_string(m) + " is missing";
        }
    }
    if (scene.mNumTextures > 0 && scene.mTextures == nullptr) {
        return "the scene has textures and no texture array";
    }
    for (unsigned t = 0; t < scene.mNumTextures; ++t) {
        if (scene.mTextures[t] == nullptr || scene.mTextures[t]->pcData == nullptr) {
            return "embedded texture " + std::to_string(t) + " has no data";
        }
    }
    return "";
}

uint64_t CountElements(const aiScene& scene) {
    // The same sum that ReadScene draws from its element budget. The first count is widened so
    // that the additions run in 64 bits.
    return uint64_t{scene.mNumMeshes} + scene.mNumMaterials + scene.mNumTextures;
}

// Writes the same frame as WriteScene, with kind 0 and a reason in place of the scene, so
// ReadStream can tell the two apart after the notes. It also finishes the writer, so nothing may
// be written after it.
bool WriteFailure(StreamWriter& writer, const std::vector<std::string>& notes, std::string_view reason) {
    writer.Bytes(kBegin, 4);
    writer.U32(kVersion);
    WriteNotes(writer, notes);
    writer.U8(0);
    writer.Text(reason);
    writer.Bytes(kEnd, 4);
    return writer.Finish();
}

// Writes a whole successful stream and finishes the writer. The order of the parts is the format
// itself: a change here needs the same change in ReadStream, ReadScene and ReadTextureFiles. The
// result says whether every write succeeded, not whether the scene was valid.
bool WriteScene(StreamWriter& writer, const std::vector<std::string>& notes, const aiScene& scene,
                const TextureFiles& textureFiles) {
    writer.Bytes(kBegin, 4);
    writer.U32(kVersion);
    WriteNotes(writer, notes);
    writer.U8(1);
    const aiNode* root = scene.mRootNode;
    // A scene without a root node is written with an empty name, and ReadScene then creates a root
    // without a name.
    writer.Text(root != nullptr ? std::string_view(root->mName.C_Str(), root->mName.length) : std::string_view());
    writer.U32(scene.mNumMeshes);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        WriteMesh(writer, *scene.mMeshes[m]);
    }
    writer.U32(scene.mNumMaterials);
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        WriteMaterial(writer, *scene.mMaterials[m]);
    }
    writer.U32(scene.mNumTextures);
    for (unsigned t = 0; t < scene.mNumTextures; ++t) {
        WriteTexture(writer, *scene.mTextures[t]);
    }
    WriteTextureFiles(writer, textureFiles);
    writer.Bytes(kEnd, 4);
    return writer.Finish();
}

bool ReadStream(const std::string& bytes, ReadOutcome& outcome, std::string& error) {
    return ReadStream(bytes, ReadLimits(), outcome, error);
}

// Returns true for any well-formed stream, including one that reports a failed import:
// outcome.scene is then null and outcome.reason says why. False means the stream itself was
// malformed or went past a limit; error explains it and no scene is handed out, though notes
// already read may remain.
bool ReadStream(const std::string& bytes, const ReadLimits& limits, ReadOutcome& outcome, std::string& error) {
    outcome = ReadOutcome();
    StreamReader reader(bytes, limits, error);
    uint32_t version = 0;
    uint32_t notes = 0;
    uint8_t kind = 0;
    if (!reader.Mark(kBegin) || !reader.U32(version)) {
        return false;
    }
    if (version != kVersion) {
        return reader.Fail("version " + std::to_string(version));
    }
    // Each note has at least its 4-byte length, which bounds the count by the stream's size before
    // the limit on notes is applied.
    if (!reader.Count(notes, 4, "note")) {
        return false;
    }
    if (notes > kMaxNotes) {
        return reader.Fail(std::to_string(notes) + " notes");
    }
    outcome.notes.resize(notes);
    for (std::string& note : outcome.notes) {
        if (!reader.Text(note, kMaxTextBytes) || !reader.Hold(HeapBytes(note.size()), "a note")) {
            return false;
        }
    }
    if (!reader.U8(kind)) {
        return false;
    }
    if (kind == 0) {
        if (!reader.Text(outcome.reason, kMaxTextBytes)) {
            return false;
        }
        // Keeps the reason non-empty, so a failed import always has something to report.
        if (outcome.reason.empty()) {
            outcome.reason = "the importer gave no reason";
        }
    } else if (kind == 1) {
        if (!reader.Hold(HeapBytes(sizeof(aiScene)), "the scene")) {
            return false;
        }
        // Held locally until it is complete, so a return on failure frees it and outcome never
        // shows a half-read scene.
        auto scene = std::make_unique<aiScene>();
        if (!ReadScene(reader, *scene) || !ReadTextureFiles(reader, outcome.textureFiles)) {
            outcome.textureFiles.clear();
            return false;
        }
        outcome.scene = std::move(scene);
    } else {
        return reader.Fail("an unknown outcome");
    }
    // Data left after the end mark means that writer and reader disagree on the format, so even a
    // scene that was read in full is discarded.
    if (!reader.Mark(kEnd) || reader.Left() != 0) {
        reader.Fail("bytes after the end");  // keeps the first reason
        outcome.scene.reset();
        outcome.textureFiles.clear();
        return false;
    }
    outcome.heldBytes = reader.HeldBytes();
    return true;
}

// Encodes the mark, version, path length, path and element limit, in the order the ReadRequest
// below expects.
std::string EncodeRequest(const std::string& path, uint64_t maxElements) {
    std::string bytes(kRequest, 4);
    const uint32_t version = kVersion;
    // Keeps one byte past the limit so that an over-long path still fails the reader's length
    // check.
    const uint32_t length = static_cast<uint32_t>(std::min(path.size(), kMaxRequestPathBytes + 1));
    bytes.append(reinterpret_cast<const char*>(&version), 4);
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    bytes.append(path, 0, length);
    bytes.append(reinterpret_cast<const char*>(&maxElements), 8);
    return bytes;
}

namespace {

// Reads size bytes whole; false at the end of the input (end set when it
// came before the first byte) or on a failed read.
bool ReadExactly(int fd, void* out, size_t size, bool& end) {
    char* bytes = static_cast<char*>(out);
    size_t got = 0;
    while (got < size) {
        // Picks up at the bytes already received, as a single read may return fewer than asked
        // for.
        const auto count = RetryInterrupted("read", [&] { return read(fd, bytes + got, size - got); });
        if (count.Failed() || count.Get() == 0) {
            end = !count.Failed() && got == 0;
            return false;
        }
        got += static_cast<size_t>(count.Get());
    }
    return true;
}

}  // namespace

// Reads one request and leaves the descriptor at the start of the next. path and maxElements can
// be used only after a true result; a failure may leave path changed.
bool ReadRequest(int fd, std::string& path, uint64_t& maxElements, bool& end, std::string& error) {
    end = false;
    char mark[4];
    uint32_t header[2] = {};
    bool endAtMark = false;
    bool ignored = false;
    if (!ReadExactly(fd, mark, 4, endAtMark)) {
        // An input that closes between two requests is reported through end with an empty error,
        // so the caller can stop without treating it as a fault.
        end = endAtMark;
        error = end ? "" : "the request ends early";
        return false;
    }
    if (std::memcmp(mark, kRequest, 4) != 0 || !ReadExactly(fd, header, sizeof(header), ignored)) {
        error = "a request without its mark or header";
        return false;
    }
    // Checked before path is resized, so a corrupt length is reported and not allocated.
    if (header[0] != kVersion || header[1] > kMaxRequestPathBytes) {
        error = "a request of version " + std::to_string(header[0]) + " with a path of " + std::to_string(header[1]) +
                " bytes";
        return false;
    }
    path.assign(header[1], '\0');
    if (!ReadExactly(fd, path.data(), path.size(), ignored) || !ReadExactly(fd, &maxElements, 8, ignored)) {
        error = "the request ends early";
        return false;
    }
    return true;
}

}  // namespace qv::modelstream
