// The model-import stream's writing side: an imported scene (or the reason
// there is none) with the textures the helper decoded, buffered and framed
// as the helper hands it back.
#include <dorvalemodelimport/modelimportstream.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <systemcalls/interruptedcall.h>

#include "modelstreamlayout.h"

namespace qv::modelstream {

namespace {

using namespace layout;

// Notes past kMaxNotes are dropped from the end, and the count is taken after the cut so that it
// matches the texts that follow it.
void WriteNotes(StreamWriter& writer, const std::vector<std::string>& notes) {
    const size_t count = std::min(notes.size(), kMaxNotes);
    writer.U32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        writer.Text(notes[i]);
    }
}

// Needs a mesh that CheckWritable has passed: the corner counts are narrowed to a byte and the
// index arrays are read without a null check.
void WriteMesh(StreamWriter& writer, const aiMesh& mesh) {
    writer.U32(mesh.mMaterialIndex);
    const uint32_t vertices = mesh.mVertices != nullptr ? mesh.mNumVertices : 0;
    writer.U32(vertices);
    // One bit for each optional array present, so normals and colors without texture coordinates
    // give 1 | 4 = 5. Only the first texture coordinate and color sets are looked at.
    const uint8_t channels = static_cast<uint8_t>((mesh.mNormals != nullptr ? kNormals : 0) |
                                                  (mesh.mTextureCoords[0] != nullptr ? kTexCoords : 0) |
                                                  (mesh.mColors[0] != nullptr ? kColors : 0));
    writer.U8(vertices > 0 ? channels : 0);
    if (vertices > 0) {
        writer.Floats(&mesh.mVertices[0].x, size_t{3} * vertices);
        if ((channels & kNormals) != 0) {
            writer.Floats(&mesh.mNormals[0].x, size_t{3} * vertices);
        }
        if ((channels & kTexCoords) != 0) {
            // Assimp keeps three floats for each texture coordinate and the stream carries two, so
            // these cannot go out in one run as the normals do.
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
    // All corner counts come before any index, so their sum gives the length of the index run. A
    // triangle and a quad write the bytes 3 and 4, then 4 * 3 + 4 * 4 = 28 bytes of indices.
    for (uint32_t f = 0; f < faces; ++f) {
        writer.U8(static_cast<uint8_t>(mesh.mFaces[f].mNumIndices));
    }
    for (uint32_t f = 0; f < faces; ++f) {
        writer.Bytes(mesh.mFaces[f].mIndices, size_t{4} * mesh.mFaces[f].mNumIndices);
    }
}

// The field byte precedes the values, so everything is fetched first and written after. Values
// follow in the order of their bits and absent ones take no bytes: a name and a diffuse color give
// 1 | 4 = 5, then the text, then four floats.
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
    // Bit i stands for entry i of kTextureKinds, which makes that table's order part of the
    // format. Diffuse and normals, entries 1 and 2, give 2 | 4 = 6, then two paths.
    uint8_t kinds = 0;
    aiString paths[std::size(kTextureKinds)];
    for (size_t i = 0; i < std::size(kTextureKinds); ++i) {
        if (material.GetTextureCount(kTextureKinds[i]) > 0 &&
            material.GetTexture(kTextureKinds[i], 0, &paths[i]) == AI_SUCCESS) {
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

void WriteImages(StreamWriter& writer, const std::vector<Image>& images) {
    writer.U32(static_cast<uint32_t>(images.size()));
    for (const Image& image : images) {
        writer.U32(image.width);
        writer.U32(image.height);
        writer.U8(static_cast<uint8_t>(image.components));
        // No byte length precedes the pixels; the width, height and component count just written
        // are what a reader has to size them by.
        writer.Bytes(image.pixels.get(), static_cast<size_t>(image.Bytes()));
    }
}

void WriteTextureImage(StreamWriter& writer, const TextureImage& texture) {
    // Two names alike: TextureImage::kRefused is the image number that means there is no image,
    // while the plain kRefused below is the kind byte of the layout.
    if (texture.image != TextureImage::kRefused) {
        writer.U8(kDecoded);
        writer.U32(texture.image);
    } else {
        writer.U8(kRefused);
        writer.Text(texture.refusal);
    }
}

// A decoded result, even a refusal, takes precedence over the texture's own data. Null means the
// helper left no entry for this texture.
void WriteTexture(StreamWriter& writer, const aiTexture& texture, const TextureImage* decoded) {
    if (decoded != nullptr) {
        WriteTextureImage(writer, *decoded);
        return;
    }
    if (texture.mHeight == 0) {
        // Compressed and not decoded: the server decodes nothing a model
        // brings.
        WriteTextureImage(writer, TextureImage{TextureImage::kRefused, "it was not decoded"});
        return;
    }
    writer.U8(kTexels);
    writer.U32(texture.mWidth);
    writer.U32(texture.mHeight);
    // The hint has a fixed size and no length before it. Copying one byte less than the zeroed
    // array holds keeps its last byte zero, so it ends as a string.
    char hint[kHintBytes] = {};
    std::memcpy(hint, texture.achFormatHint, kHintBytes - 1);
    writer.Bytes(hint, kHintBytes);
    // Widening the width first makes the product a size_t one. A 64 x 32 texture writes 64 * 32 *
    // 4 = 8192 bytes.
    writer.Bytes(texture.pcData, size_t{texture.mWidth} * texture.mHeight * sizeof(aiTexel));
}

void WriteTextureFiles(StreamWriter& writer, const std::map<std::string, TextureImage>& files) {
    writer.U32(static_cast<uint32_t>(files.size()));
    for (const auto& [reference, texture] : files) {
        writer.Text(reference);
        WriteTextureImage(writer, texture);
    }
}

}  // namespace

StreamWriter::StreamWriter(int fd, Framing framing) : m_fd(fd), m_framing(framing) {
    m_buffer.reserve(kWriteBufferBytes);
}

// With a sink, Put appends directly and the buffer stays empty, so Flush and Finish never reach
// the descriptor of -1. The string is held by pointer and must outlive the writer.
StreamWriter::StreamWriter(std::string& sink) : m_fd(-1), m_sink(&sink), m_framing(Framing::kNone) {}

void StreamWriter::Text(std::string_view text) {
    // The cut comes before the length is written, so the length is that of the bytes that follow.
    text = text.substr(0, kMaxTextBytes);
    U32(static_cast<uint32_t>(text.size()));
    Put(text.data(), text.size());
}

// Fills the buffer and flushes it the moment it is full, so each pass has room to take something.
// With an empty buffer, 2.5 MiB flushes twice and leaves 512 KiB waiting. After a failed write the
// remaining bytes are dropped, and Finish reports it.
void StreamWriter::Put(const void* data, size_t size) {
    if (m_sink != nullptr) {
        m_sink->append(static_cast<const char*>(data), size);
        return;
    }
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

// write may accept fewer bytes than asked, so the loop continues from where it stopped. A failure
// sticks: later calls write nothing and return false.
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
    // An empty buffer must not become a chunk, because a length of zero is the end mark that
    // Finish writes.
    if (!m_buffer.empty()) {
        const uint32_t size = static_cast<uint32_t>(m_buffer.size());
        if (m_framing == Framing::kChunks) {
            WriteAll(&size, sizeof(size));
        }
        WriteAll(m_buffer.data(), m_buffer.size());
    }
    m_buffer.clear();
    return !m_failed;
}

// To be called once, after the last data: it sends what is still buffered and then, when framed in
// chunks, the zero length that ends the stream.
bool StreamWriter::Finish() {
    Flush();
    if (m_framing == Framing::kChunks) {
        const uint32_t end = 0;
        WriteAll(&end, sizeof(end));
    }
    return !m_failed;
}

// Goes straight to the descriptor, past the buffer and outside any chunk, so it has to come before
// other output. For a sink or another framing it writes nothing.
bool StreamWriter::Announce(uint64_t streamBytes, uint64_t heldBytes) {
    if (m_framing == Framing::kChunks && m_sink == nullptr) {
        const uint64_t announced[2] = {streamBytes, heldBytes};
        WriteAll(announced, sizeof(announced));
    }
    return !m_failed;
}

// The announced size counts the stream's own bytes, not the chunk lengths or the end mark.
bool WriteFramed(int fd, const std::string& stream, uint64_t heldBytes) {
    StreamWriter writer(fd, Framing::kChunks);
    writer.Announce(stream.size(), heldBytes);
    writer.Bytes(stream.data(), stream.size());
    return writer.Finish();
}

// Returns the first thing found that WriteScene could not write, or an empty string. Material
// indices are not checked here: a mesh naming a material the scene lacks passes, and ReadStream
// refuses it.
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
        for (unsigned f = 0; mesh->mFaces != nullptr && f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            // Corner counts travel as one byte: 255 passes, while 256 would be written as 0 and
            // put every index after it out of place.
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
    // The first operand is widened so that the sum is made in 64 bits.
    return uint64_t{scene.mNumMeshes} + scene.mNumMaterials + scene.mNumTextures;
}

bool WriteFailure(StreamWriter& writer, const std::vector<std::string>& notes, std::string_view reason) {
    writer.Bytes(kBegin, 4);
    writer.U32(kVersion);
    WriteNotes(writer, notes);
    // Where WriteScene writes 1: this byte tells a reader whether a reason or a scene follows.
    writer.U8(0);
    writer.Text(reason);
    writer.Bytes(kEnd, 4);
    return writer.Finish();
}

// The caller runs CheckWritable first, since meshes, materials and textures are dereferenced here
// unchecked. The order of the sections is the format, so a change here needs the same change in
// the reader.
bool WriteScene(StreamWriter& writer, const std::vector<std::string>& notes, const aiScene& scene,
                const ModelTextures& textures) {
    writer.Bytes(kBegin, 4);
    writer.U32(kVersion);
    WriteNotes(writer, notes);
    writer.U8(1);
    const aiNode* root = scene.mRootNode;
    // Of the node tree only the root's name is kept; a scene without a root gets an empty one.
    writer.Text(root != nullptr ? std::string_view(root->mName.C_Str(), root->mName.length) : std::string_view());
    writer.U32(scene.mNumMeshes);
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        WriteMesh(writer, *scene.mMeshes[m]);
    }
    writer.U32(scene.mNumMaterials);
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        WriteMaterial(writer, *scene.mMaterials[m]);
    }
    WriteImages(writer, textures.images);
    writer.U32(scene.mNumTextures);
    for (unsigned t = 0; t < scene.mNumTextures; ++t) {
        // Decoded results are keyed by the texture's index in the scene, and one without an entry
        // is passed on as null.
        const auto decoded = textures.embedded.find(t);
        WriteTexture(writer, *scene.mTextures[t], decoded != textures.embedded.end() ? &decoded->second : nullptr);
    }
    WriteTextureFiles(writer, textures.files);
    writer.Bytes(kEnd, 4);
    return writer.Finish();
}

}  // namespace qv::modelstream
