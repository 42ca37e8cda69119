// The model-import stream's reading side: a stream read back with every
// length and index checked and every record's cost charged before it is
// allocated.
#include <dorvalemodelimport/modelimportstream.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <assimp/material.h>
#include <assimp/scene.h>

#include "modelstreamlayout.h"

namespace qv::modelstream {

namespace {

using namespace layout;

// ---- reading ------------------------------------------------------------------

// What one allocation of size bytes takes from the heap: the allocator's
// header, rounded to its 16-byte granule, at least its smallest chunk.
uint64_t HeapBytes(uint64_t size) {
    // Adding 23 and clearing the low four bits rounds size + 8 up to 16: 24 bytes give 47, then
    // 32; 25 give 48; 100 give 123, then 112. A size of 0 still costs 32.
    return std::max<uint64_t>(32, (size + 8 + 15) & ~uint64_t{15});
}

// A map entry: its node and the two strings' own heap blocks.
constexpr uint64_t kFileEntryHeldBytes = 96;

// A cursor over the stream; every read is checked against what is left.
class StreamReader {
public:
    // The reader keeps references to bytes, limits and error, so all three must outlive it. The
    // heap bound is the smaller of the one derived from the stream's size and the caller's own.
    StreamReader(const std::string& bytes, const ReadLimits& limits, std::string& error)
        : m_bytes(bytes),
          m_error(error),
          m_maxHeldBytes(std::min(HeldBytesBound(static_cast<uint64_t>(bytes.size())), limits.maxHeldBytes)),
          m_elementsLeft(limits.maxElements),
          m_limits(limits) {}

    const ImageLimits& Images() const { return m_limits.images; }

    size_t Left() const { return m_bytes.size() - m_position; }
    bool Failed() const { return m_failed; }
    uint64_t HeldBytes() const { return m_heldBytes; }

    // Charges what the server is about to allocate; false (failed) past the
    // bound, before the allocation.
    bool Hold(uint64_t bytes, const char* what) {
        if (m_failed) {
            return false;
        }
        // Comparing with the room left, not adding first, keeps a huge charge from wrapping round.
        // It relies on m_heldBytes never passing m_maxHeldBytes, which this check maintains.
        // Charges are not given back, so short-lived buffers count as well.
        if (bytes > m_maxHeldBytes - m_heldBytes) {
            return Fail(std::string(what) + " would make the server hold more than " + std::to_string(m_maxHeldBytes) +
                        " bytes for a stream of " + std::to_string(m_bytes.size()));
        }
        m_heldBytes += bytes;
        return true;
    }
    // Takes an image from what the request allowed; false (failed) past it.
    bool TakeImage(const Image& image) {
        const uint64_t bytes = image.Bytes();
        // The pixel limit is for each image, the byte limit for all together: with 100 bytes
        // allowed and 60 taken, an image of 48 is refused because 40 are left. The min keeps the
        // subtraction from going below zero.
        if (image.Pixels() > m_limits.images.maxImagePixels ||
            bytes > m_limits.images.maxTotalBytes - std::min(m_imageBytes, m_limits.images.maxTotalBytes)) {
            return Fail("an image of " + std::to_string(image.Pixels()) + " pixels, past what the request allowed");
        }
        m_imageBytes += bytes;
        return true;
    }
    // Takes count of the elements the limits allow; false (failed) past them.
    bool Elements(uint64_t count, const char* what) {
        // Meshes, materials and embedded textures draw on one allowance: with a limit of 10, 6
        // meshes and 3 materials leave room for a single texture.
        if (count > m_elementsLeft) {
            return Fail(std::string("the model's ") + what + " (" + std::to_string(count) +
                        ") are more elements than its load may still hold");
        }
        m_elementsLeft -= count;
        return true;
    }

    // False (and the error set once) for what the stream cannot hold.
    bool Fail(const std::string& what) {
        // The first failure wins and stays, so callers further out may call Fail again without
        // hiding the cause. It returns false so that callers can report and leave in one
        // statement.
        if (!m_failed) {
            m_error = what + " at byte " + std::to_string(m_position);
            m_failed = true;
        }
        return false;
    }

    bool Raw(void* out, size_t size) {
        // All or nothing: on failure out is not written and the position does not move. After any
        // earlier failure every read fails too, so a result may be ignored where the size was
        // checked beforehand.
        if (m_failed || size > Left()) {
            return Fail("the stream ends early");
        }
        if (size > 0) {  // an empty stream's data() may be null
            std::memcpy(out, m_bytes.data() + m_position, size);
        }
        m_position += size;
        return true;
    }
    // The bytes are copied, so numbers may lie at any alignment in the stream; they are taken in
    // the machine's own byte order.
    bool U8(uint8_t& value) { return Raw(&value, 1); }
    bool U32(uint32_t& value) { return Raw(&value, 4); }

    // A count of elements of at least elementBytes each in the stream.
    bool Count(uint32_t& count, size_t elementBytes, const char* what) {
        if (!U32(count)) {
            return false;
        }
        // elementBytes is the least one element can take, so a small stream cannot announce a huge
        // allocation: with 100 bytes left and 13 per element, at most 7 pass. Dividing avoids a
        // product that could overflow.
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
        // Both checks come before the copy, so neither the caller's maximum nor the rest of the
        // stream can be exceeded. The text is not charged here; that is left to the caller.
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

    bool Name(aiString& name) {
        std::string text;
        // aiString keeps its text in a fixed array, so kMaxNameBytes has to stay below that
        // array's capacity.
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
        // The mark is four bytes without a terminator. On a mismatch Fail supplies both the error
        // and the false result.
        return std::memcmp(read, mark, 4) == 0 || Fail("a missing mark");
    }

private:
    const std::string& m_bytes;
    std::string& m_error;
    // Never passes m_bytes.size(), or the subtraction in Left() would wrap to a huge number and
    // disable the length checks.
    size_t m_position = 0;
    bool m_failed = false;
    const uint64_t m_maxHeldBytes;
    uint64_t m_heldBytes = 0;
    // Counts down from the request's maxElements; see Elements.
    uint64_t m_elementsLeft;
    const ReadLimits& m_limits;
    uint64_t m_imageBytes = 0;  // of every image so far

};

// Vertex arrays are read in place of the importer's types: 3 or 4 floats
// each, packed.
template <typename Element>
Element* ReadArray(StreamReader& reader, uint32_t count, size_t floatsEach) {
    // The product is taken in 64 bits, since a 32-bit count times 16 bytes could wrap. As the
    // whole array is known to be present, the results of Raw below need no check.
    if (static_cast<uint64_t>(count) * floatsEach * sizeof(float) > reader.Left()) {
        reader.Fail("the stream ends early");
        return nullptr;
    }
    // The charge is for the element in memory, not in the stream: a texture coordinate is 8 bytes
    // there but takes a whole three-part vector here.
    if (!reader.Hold(HeapBytes(uint64_t{count} * sizeof(Element)), "a vertex array")) {
        return nullptr;
    }
    auto* array = new Element[count];
    // Elements packed as in memory are copied in one go. Otherwise each goes through a zeroed
    // buffer, so a coordinate sent as two floats u, v becomes u, v, 0 and not u, v and leftover
    // memory.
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
    // The material index is only stored here. Materials follow the meshes in the stream, so
    // ReadScene checks it once their count is known.
    if (!reader.U32(mesh.mMaterialIndex) || !reader.Count(vertices, 3 * sizeof(float), "vertex") ||
        !reader.U8(channels)) {
        return false;
    }
    // A bit without a known meaning stands for data of unknown length, after which nothing could
    // be read at the right place. Channels without vertices would announce arrays that cannot
    // exist.
    if ((channels & ~(kNormals | kTexCoords | kColors)) != 0 || (vertices == 0 && channels != 0)) {
        return reader.Fail("unknown vertex channels");
    }
    mesh.mNumVertices = vertices;
    if (vertices > 0) {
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
    // Pays for the temporary list of corner counts. The stream holds one byte for each face first,
    // then the indices of all faces together.
    if (!reader.Hold(HeapBytes(faces), "a face list")) {
        return false;
    }
    std::vector<uint8_t> corners(faces);
    if (!reader.Raw(corners.data(), faces)) {
        return false;
    }
    uint64_t indices = 0;
    // The 8 bytes are the element count that new[] stores before objects with a destructor. With
    // 16-byte faces, two triangles cost 48 for the face array (40 rounded up) and 32 for each
    // 12-byte index list, 112 in all.
    uint64_t held = faces > 0 ? HeapBytes(uint64_t{faces} * sizeof(aiFace) + 8) : 0;
    for (uint8_t count : corners) {
        if (count == 0) {
            return reader.Fail("a face without corners");
        }
        indices += count;
        held += HeapBytes(uint64_t{count} * sizeof(uint32_t));
    }
    // Checked for all faces together before the first allocation; two triangles need 24 bytes. A
    // corner count is at most 255 and the face count has 32 bits, so the 64-bit sum cannot wrap.
    if (indices * sizeof(uint32_t) > reader.Left()) {
        return reader.Fail("the stream ends early");
    }
    if (!reader.Hold(held, "a face list")) {
        return false;
    }
    mesh.mNumFaces = faces;
    // A new aiFace starts with a null index pointer, so the scene's destructor copes with a loop
    // that stops halfway.
    mesh.mFaces = faces > 0 ? new aiFace[faces] : nullptr;
    for (uint32_t f = 0; f < faces; ++f) {
        aiFace& face = mesh.mFaces[f];
        face.mNumIndices = corners[f];
        face.mIndices = new unsigned[corners[f]];
        reader.Raw(face.mIndices, size_t{corners[f]} * sizeof(uint32_t));
        for (unsigned k = 0; k < face.mNumIndices; ++k) {
            // With 8 vertices the indices 0 to 7 pass. With none, no index passes, so a mesh
            // without vertices cannot have faces.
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
    return HeapBytes(sizeof(aiMaterialProperty)) + HeapBytes(size) + 16;
}

bool ReadMaterial(StreamReader& reader, aiMaterial& material) {
    uint8_t fields = 0;
    if (!reader.U8(fields)) {
        return false;
    }
    // As with the vertex channels, an unknown bit would mean data whose length cannot be known.
    if ((fields & ~(kName | kAmbient | kDiffuse | kEmissive | kSpecular | kShininess)) != 0) {
        return reader.Fail("unknown material fields");
    }
    // Every property but the names and paths, whose lengths are known when
    // they are read.
    uint64_t properties = 0;
    // The fixed-size properties are summed from the field bits and charged together, before the
    // first of them is added.
    for (const ColorKey& color : kColorKeys) {
        properties += (fields & color.field) != 0 ? PropertyHeapBytes(sizeof(aiColor4D)) : 0;
    }
    properties += (fields & kShininess) != 0 ? PropertyHeapBytes(sizeof(float)) : 0;
    if (!reader.Hold(properties, "a material")) {
        return false;
    }
    if ((fields & kName) != 0) {
        aiString name;
        // Assimp stores a string property as a 4-byte length, the text and a closing zero, hence
        // the 5: a name of 3 characters takes 8 bytes.
        if (!reader.Name(name) || !reader.Hold(PropertyHeapBytes(name.length + 5), "a material name")) {
            return false;
        }
        material.AddProperty(&name, AI_MATKEY_NAME);
    }
    // The colors follow each other in the order of kColorKeys, so that table is part of the
    // stream's format. A color whose bit is clear gets no property at all, which differs from a
    // black one.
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
    // One bit for each entry of kTextureKinds: with three entries, values from 8 up would be
    // refused. As kinds is a single byte, the table has room for eight at most.
    if (kinds >= (1u << std::size(kTextureKinds))) {
        return reader.Fail("unknown texture kinds");
    }
    for (size_t i = 0; i < std::size(kTextureKinds); ++i) {
        if ((kinds & (1u << i)) != 0) {
            aiString path;
            if (!reader.Name(path) || !reader.Hold(PropertyHeapBytes(path.length + 5), "a texture path")) {
                return false;
            }
            // The stream has one path for each texture kind, so the index within the kind is 0.
            material.AddProperty(&path, AI_MATKEY_TEXTURE(kTextureKinds[i], 0));
        }
    }
    return true;
}

bool ReadImages(StreamReader& reader, std::vector<Image>& images) {
    uint32_t count = 0;
    // An image takes at least its sides, its components and a pixel.
    if (!reader.Count(count, 10, "image") ||
        !reader.Hold(HeapBytes(uint64_t{count} * sizeof(Image)), "the images")) {
        return false;
    }
    // Images are filled in place, so a failure leaves some without pixels in the list; ReadStream
    // then discards the whole set.
    images.resize(count);
    for (Image& image : images) {
        uint8_t components = 0;
        if (!reader.U32(image.width) || !reader.U32(image.height) || !reader.U8(components)) {
            return false;
        }
        image.components = components;
        // A side of a decoded image: what the decoder reads at most.
        const uint32_t maxSide = static_cast<uint32_t>(kMaxImageSide);
        // The sides are bounded before TakeImage and Bytes() compute with them, and a zero side or
        // component count is refused.
        if (image.width == 0 || image.height == 0 || image.width > maxSide || image.height > maxSide ||
            components == 0 || components > 4) {
            return reader.Fail("an image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                               " pixels of " + std::to_string(components) + " components");
        }
        if (!reader.TakeImage(image)) {
            return false;
        }
        const uint64_t bytes = image.Bytes();
        // The pixels must be in the stream before they are charged and allocated, so the read into
        // the new buffer cannot come up short.
        if (bytes > reader.Left()) {
            return reader.Fail("image data beyond the stream");
        }
        // The shared pointer's control block beside the pixels.
        if (!reader.Hold(HeapBytes(bytes) + HeapBytes(32), "an image")) {
            return false;
        }
        // The array form of the deleter is needed because the memory comes from new[]; the plain
        // one would call delete.
        std::shared_ptr<uint8_t> pixels(new uint8_t[static_cast<size_t>(bytes)], std::default_delete<uint8_t[]>());
        reader.Raw(pixels.get(), static_cast<size_t>(bytes));
        image.pixels = std::move(pixels);
    }
    return true;
}

// A decoded texture's record: an image index or the reason there is none.
bool ReadTextureImage(StreamReader& reader, uint8_t kind, size_t imageCount, TextureImage& out) {
    if (kind == kDecoded) {
        if (!reader.U32(out.image)) {
            return false;
        }
        // The images come before these records in the stream, so imageCount is final and the index
        // can be checked at once.
        if (out.image >= imageCount) {
            return reader.Fail("image " + std::to_string(out.image) + " of " + std::to_string(imageCount));
        }
        return true;
    }
    if (kind != kRefused) {
        return reader.Fail("an unknown texture kind");
    }
    // TextureImage::kRefused is a value in the place of an image index, separate from the record's
    // kind byte compared above. Code using image as an index has to test for it first.
    out.image = TextureImage::kRefused;
    return reader.Text(out.refusal, kMaxTextBytes) && reader.Hold(HeapBytes(out.refusal.size()), "a refusal");
}

bool ReadTexture(StreamReader& reader, aiTexture& texture, uint32_t index, ModelTextures& textures) {
    uint8_t kind = 0;
    if (!reader.U8(kind)) {
        return false;
    }
    if (kind != kTexels) {
        // Decoded by the helper, or refused: the texture holds no data.
        TextureImage decoded;
        if (!reader.Hold(kFileEntryHeldBytes, "a decoded texture") ||
            !ReadTextureImage(reader, kind, textures.images.size(), decoded)) {
            return false;
        }
        // The aiTexture stays in the scene as an empty placeholder, so the indices of the others
        // do not shift; its image or refusal is found in embedded under the same index.
        textures.embedded.emplace(index, std::move(decoded));
        return true;
    }
    char hint[kHintBytes];
    if (!reader.U32(texture.mWidth) || !reader.U32(texture.mHeight) || !reader.Raw(hint, kHintBytes)) {
        return false;
    }
    // The hint comes from the stream and may lack its terminator; forcing one keeps string
    // functions inside the array.
    hint[kHintBytes - 1] = '\0';
    std::memcpy(texture.achFormatHint, hint, kHintBytes);
    // Texels only: a compressed image comes decoded.
    if (texture.mWidth == 0 || texture.mHeight == 0) {
        return reader.Fail("embedded texels of " + std::to_string(texture.mWidth) + " x " +
                           std::to_string(texture.mHeight));
    }
    // In 32 bits, 65536 x 65536 would wrap to 0 and pass the checks below. Once the count fits the
    // stream, the byte size computed from it cannot overflow either.
    const uint64_t texels = uint64_t{texture.mWidth} * texture.mHeight;
    if (texels > reader.Left() / sizeof(aiTexel)) {
        return reader.Fail("texture data beyond the stream");
    }
    if (!reader.Hold(HeapBytes(texels * sizeof(aiTexel)), "a texture")) {
        return false;
    }
    texture.pcData = new aiTexel[texels];
    return reader.Raw(texture.pcData, static_cast<size_t>(texels * sizeof(aiTexel)));
}

bool ReadScene(StreamReader& reader, aiScene& scene, ModelTextures& textures) {
    aiString rootName;
    if (!reader.Name(rootName) || !reader.Hold(HeapBytes(sizeof(aiNode)), "the root node")) {
        return false;
    }
    // Given to the scene at once, so the scene's destructor frees the node if a later step fails.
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
        // The count grows with the objects made, so on failure the scene's destructor visits just
        // those. The mesh is in its slot before ReadMesh runs and so needs no cleanup there.
        scene.mNumMeshes = m + 1;
        if (!ReadMesh(reader, *scene.mMeshes[m])) {
            return false;
        }
    }

    uint32_t materials = 0;
    // An empty material's object and the property list it starts with.
    const uint64_t materialHeld = HeapBytes(sizeof(aiMaterial)) + HeapBytes(5 * sizeof(void*)) + sizeof(aiMaterial*);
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
    // Runs after the materials, when their count is known. With no materials every index is out of
    // range, so a model with meshes needs at least one material.
    for (uint32_t m = 0; m < meshes; ++m) {
        if (scene.mMeshes[m]->mMaterialIndex >= materials) {
            return reader.Fail("mesh " + std::to_string(m) + " names material " +
                               std::to_string(scene.mMeshes[m]->mMaterialIndex) + " of " + std::to_string(materials));
        }
    }

    // Has to come before the embedded textures and the texture files, whose records refer to
    // images by index.
    if (!ReadImages(reader, textures.images)) {
        return false;
    }
    uint32_t embedded = 0;
    // A texture takes at least its kind and an image index.
    if (!reader.Count(embedded, 5, "texture") || !reader.Elements(embedded, "embedded textures") ||
        !reader.Hold(uint64_t{embedded} * (HeapBytes(sizeof(aiTexture)) + sizeof(aiTexture*)), "the textures")) {
        return false;
    }
    scene.mTextures = embedded > 0 ? new aiTexture*[embedded]() : nullptr;
    for (uint32_t t = 0; t < embedded; ++t) {
        scene.mTextures[t] = new aiTexture();
        scene.mNumTextures = t + 1;
        if (!ReadTexture(reader, *scene.mTextures[t], t, textures)) {
            return false;
        }
    }

    // The stream has no node tree: the root lists every mesh in order, so three meshes give 0, 1,
    // 2.
    scene.mRootNode->mNumMeshes = meshes;
    scene.mRootNode->mMeshes = meshes > 0 ? new unsigned[meshes] : nullptr;
    for (uint32_t m = 0; m < meshes; ++m) {
        scene.mRootNode->mMeshes[m] = m;
    }
    return true;
}

bool ReadTextureFiles(StreamReader& reader, ModelTextures& textures) {
    uint32_t count = 0;
    // A file takes at least its reference's length, its kind and an index.
    if (!reader.Count(count, 9, "texture file")) {
        return false;
    }
    for (uint32_t f = 0; f < count; ++f) {
        std::string reference;
        uint8_t kind = 0;
        if (!reader.Text(reference, kMaxNameBytes) || !reader.U8(kind)) {
            return false;
        }
        // Inserting a second entry for a reference would silently keep the first, so a repeated
        // one is treated as a broken stream.
        if (textures.files.count(reference) != 0) {
            return reader.Fail("texture file " + reference + " named twice");
        }
        TextureImage texture;
        // Charges the map entry and the reference's text; a refusal's text is charged separately
        // in ReadTextureImage.
        if (!reader.Hold(kFileEntryHeldBytes + HeapBytes(reference.size()), "a texture file") ||
            !ReadTextureImage(reader, kind, textures.images.size(), texture)) {
            return false;
        }
        textures.files.emplace(std::move(reference), std::move(texture));
    }
    return true;
}

}  // namespace

bool ReadStream(const std::string& bytes, ReadOutcome& outcome, std::string& error) {
    // The temporary limits live until the call returns, which is long enough for the reader's
    // reference to them.
    return ReadStream(bytes, ReadLimits(), outcome, error);
}

// True means the stream was well formed, not that the import worked: without a scene,
// outcome.reason says why. After false there is no scene and no textures, but notes read before
// the fault may remain.
bool ReadStream(const std::string& bytes, const ReadLimits& limits, ReadOutcome& outcome, std::string& error) {
    outcome = ReadOutcome();
    StreamReader reader(bytes, limits, error);
    uint32_t version = 0;
    uint32_t notes = 0;
    uint8_t kind = 0;
    if (!reader.Mark(kBegin) || !reader.U32(version)) {
        return false;
    }
    // Tested before anything else is read, because the layout of what follows depends on the
    // version.
    if (version != kVersion) {
        return reader.Fail("version " + std::to_string(version));
    }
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
        // Keeps the reason of a failed import from being empty, so it can be shown as it is.
        if (outcome.reason.empty()) {
            outcome.reason = "the importer gave no reason";
        }
    } else if (kind == 1) {
        if (!reader.Hold(HeapBytes(sizeof(aiScene)), "the scene")) {
            return false;
        }
        // Held locally until both parts have been read, so an early return frees the half-built
        // scene and outcome never shows it.
        auto scene = std::make_unique<aiScene>();
        if (!ReadScene(reader, *scene, outcome.textures) || !ReadTextureFiles(reader, outcome.textures)) {
            // The textures were written straight into outcome and so must be cleared by hand,
            // unlike the scene.
            outcome.textures = ModelTextures();
            return false;
        }
        outcome.scene = std::move(scene);
    } else {
        return reader.Fail("an unknown outcome");
    }
    // The closing mark must also be the last four bytes. This applies to a failed import too, and
    // a scene already handed to outcome is taken back.
    if (!reader.Mark(kEnd) || reader.Left() != 0) {
        reader.Fail("bytes after the end");  // keeps the first reason
        outcome.scene.reset();
        outcome.textures = ModelTextures();
        return false;
    }
    // Set on success only: the total of all charges, temporary buffers included, so it may lie
    // above what outcome still occupies.
    outcome.heldBytes = reader.HeldBytes();
    return true;
}

}  // namespace qv::modelstream
