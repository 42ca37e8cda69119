// The model-import helper and the stream it hands back: a scene survives the
// round trip whole; a stream cut, grown or changed anywhere is refused or
// read into a scene that passes its checks, never read past its end; and
// however the helper ends (a signal, a hang, its memory limit, a flood of
// output, an exit status, none found) the import gives one clear error. The
// server's own files are told from the path as given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalemodelimport/modelimport.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalemodelimport/modelimportstream.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/sanitizerslowdown.h>

#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/logcapture.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

using test::TempDirectory;

// Two meshes (one with every vertex channel, one with positions only and a
// point and a line beside its triangle), two materials (one with every
// field and three texture kinds, one bare), an encoded and a raw texture.
std::unique_ptr<aiScene> FullScene() {
    auto scene = std::make_unique<aiScene>();
    scene->mRootNode = new aiNode("Chair");
    scene->mNumMeshes = 2;
    scene->mMeshes = new aiMesh*[2];
    for (unsigned m = 0; m < 2; ++m) {
        auto* mesh = new aiMesh();
        scene->mMeshes[m] = mesh;
        mesh->mMaterialIndex = m;
        mesh->mNumVertices = 3;
        mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1.5f, 0, 0}, {0, -2, 1e-7f}};
        if (m == 0) {
            mesh->mNormals = new aiVector3D[3]{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
            mesh->mTextureCoords[0] = new aiVector3D[3]{{0.25f, 0.5f, 9}, {1, 0, 9}, {0, 1, 9}};
            mesh->mNumUVComponents[0] = 2;
            mesh->mColors[0] = new aiColor4D[3]{{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 0}};
        }
        const std::vector<std::vector<unsigned>> faces =
            m == 0 ? std::vector<std::vector<unsigned>>{{0, 1, 2}}
                   : std::vector<std::vector<unsigned>>{{2}, {0, 1}, {2, 1, 0}};
        mesh->mNumFaces = static_cast<unsigned>(faces.size());
        mesh->mFaces = new aiFace[faces.size()];
        for (size_t f = 0; f < faces.size(); ++f) {
            mesh->mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
            mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
            std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
        }
    }
    scene->mNumMaterials = 2;
    scene->mMaterials = new aiMaterial*[2]{new aiMaterial(), new aiMaterial()};
    aiMaterial& full = *scene->mMaterials[0];
    const aiString name("Wood");
    full.AddProperty(&name, AI_MATKEY_NAME);
    const aiColor4D ambient(0.1f, 0.2f, 0.3f, 1), diffuse(0.5f, 0.04f, 1, 0.25f), emissive(0, 0, 0, 1),
        specular(1, 1, 1, 1);
    full.AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
    full.AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    full.AddProperty(&emissive, 1, AI_MATKEY_COLOR_EMISSIVE);
    full.AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
    const float shininess = 32;
    full.AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
    const aiString diffuseTexture("textures/wood.png"), normalTexture("*1"), specularTexture("spec ular.tga");
    full.AddProperty(&diffuseTexture, AI_MATKEY_TEXTURE_DIFFUSE(0));
    full.AddProperty(&normalTexture, AI_MATKEY_TEXTURE_NORMALS(0));
    full.AddProperty(&specularTexture, AI_MATKEY_TEXTURE_SPECULAR(0));

    scene->mNumTextures = 2;
    scene->mTextures = new aiTexture*[2]{new aiTexture(), new aiTexture()};
    aiTexture& encoded = *scene->mTextures[0];
    encoded.mWidth = 7;  // bytes of an encoded file
    encoded.mHeight = 0;
    std::strcpy(encoded.achFormatHint, "png");
    encoded.pcData = new aiTexel[2]();
    std::memcpy(encoded.pcData, "\x89PNG\r\n\x1a", 7);
    aiTexture& raw = *scene->mTextures[1];
    raw.mWidth = 2;
    raw.mHeight = 1;
    std::strcpy(raw.achFormatHint, "rgba8888");
    raw.pcData = new aiTexel[2]{aiTexel{3, 2, 1, 4}, aiTexel{7, 6, 5, 8}};
    return scene;
}

// What the helper decoded for FullScene: one 2 x 1 RGB image, which the
// encoded texture and the diffuse file both are (a file named twice is one
// image), and the specular file's refusal.
modelstream::ModelTextures FullSceneTextures() {
    modelstream::ModelTextures textures;
    modelstream::Image image;
    image.width = 2;
    image.height = 1;
    image.components = 3;
    image.pixels = std::shared_ptr<const uint8_t>(new uint8_t[6]{10, 20, 30, 40, 50, 60}, std::default_delete<uint8_t[]>());
    textures.images.push_back(image);
    textures.embedded.emplace(0, modelstream::TextureImage{0, ""});
    textures.files.emplace("textures/wood.png", modelstream::TextureImage{0, ""});
    textures.files.emplace("spec ular.tga",
                           modelstream::TextureImage{modelstream::TextureImage::kRefused, "it does not decode"});
    return textures;
}

// The stream of a scene as the helper writes it.
std::string StreamOf(const aiScene& scene, const std::vector<std::string>& notes,
                     const modelstream::ModelTextures& textures = {}) {
    TempDirectory directory;
    const std::string path = directory.Path("stream");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    modelstream::StreamWriter writer(fd);
    EXPECT_EQ(modelstream::CheckWritable(scene), "");
    EXPECT_TRUE(modelstream::WriteScene(writer, notes, scene, textures));
    close(fd);
    FILE* file = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        bytes.append(buffer, count);
    }
    std::fclose(file);
    return bytes;
}

std::string MaterialText(const aiMaterial& material, const char* key, unsigned type, unsigned index) {
    aiString text;
    return aiGetMaterialString(&material, key, type, index, &text) == AI_SUCCESS ? text.C_Str() : "(absent)";
}

TEST(ModelImportStream, AFlatSceneSurvivesTheRoundTrip) {
    const std::unique_ptr<aiScene> original = FullScene();
    const std::string stream =
        StreamOf(*original, {"Model file a names b, which is not a regular file"}, FullSceneTextures());
    modelstream::ReadOutcome outcome;
    std::string error;
    ASSERT_TRUE(modelstream::ReadStream(stream, outcome, error)) << error;
    ASSERT_NE(outcome.scene, nullptr);
    const aiScene& read = *outcome.scene;
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"Model file a names b, which is not a regular file"});
    EXPECT_TRUE(ModelFileValidator::CheckScene(read, error)) << error;

    ASSERT_NE(read.mRootNode, nullptr);
    EXPECT_STREQ(read.mRootNode->mName.C_Str(), "Chair");
    ASSERT_EQ(read.mRootNode->mNumMeshes, 2u);
    ASSERT_EQ(read.mNumMeshes, 2u);
    for (unsigned m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        const aiMesh& a = *original->mMeshes[m];
        const aiMesh& b = *read.mMeshes[m];
        EXPECT_EQ(b.mMaterialIndex, a.mMaterialIndex);
        ASSERT_EQ(b.mNumVertices, a.mNumVertices);
        EXPECT_EQ(b.HasNormals(), a.HasNormals());
        EXPECT_EQ(b.HasTextureCoords(0), a.HasTextureCoords(0));
        EXPECT_EQ(b.HasVertexColors(0), a.HasVertexColors(0));
        for (unsigned v = 0; v < a.mNumVertices; ++v) {
            EXPECT_EQ(b.mVertices[v], a.mVertices[v]);
            if (a.HasNormals()) {
                EXPECT_EQ(b.mNormals[v], a.mNormals[v]);
            }
            if (a.HasTextureCoords(0)) {
                EXPECT_EQ(b.mTextureCoords[0][v].x, a.mTextureCoords[0][v].x);
                EXPECT_EQ(b.mTextureCoords[0][v].y, a.mTextureCoords[0][v].y);
            }
            if (a.HasVertexColors(0)) {
                EXPECT_EQ(b.mColors[0][v], a.mColors[0][v]);
            }
        }
        ASSERT_EQ(b.mNumFaces, a.mNumFaces);
        for (unsigned f = 0; f < a.mNumFaces; ++f) {
            ASSERT_EQ(b.mFaces[f].mNumIndices, a.mFaces[f].mNumIndices);
            for (unsigned k = 0; k < a.mFaces[f].mNumIndices; ++k) {
                EXPECT_EQ(b.mFaces[f].mIndices[k], a.mFaces[f].mIndices[k]);
            }
        }
    }

    ASSERT_EQ(read.mNumMaterials, 2u);
    const aiMaterial& full = *read.mMaterials[0];
    EXPECT_EQ(MaterialText(full, AI_MATKEY_NAME), "Wood");
    const struct {
        const char* key;
        aiColor4D expected;
    } colors[] = {{"$clr.ambient", {0.1f, 0.2f, 0.3f, 1}},
                  {"$clr.diffuse", {0.5f, 0.04f, 1, 0.25f}},
                  {"$clr.emissive", {0, 0, 0, 1}},
                  {"$clr.specular", {1, 1, 1, 1}}};
    for (const auto& color : colors) {
        aiColor4D value;
        ASSERT_EQ(aiGetMaterialColor(&full, color.key, 0, 0, &value), AI_SUCCESS) << color.key;
        EXPECT_EQ(value, color.expected) << color.key;
    }
    ai_real shininess = 0;
    ASSERT_EQ(aiGetMaterialFloat(&full, "$mat.shininess", 0, 0, &shininess), AI_SUCCESS);
    EXPECT_EQ(shininess, 32);
    EXPECT_EQ(MaterialText(full, AI_MATKEY_TEXTURE_DIFFUSE(0)), "textures/wood.png");
    EXPECT_EQ(MaterialText(full, AI_MATKEY_TEXTURE_NORMALS(0)), "*1");
    EXPECT_EQ(MaterialText(full, AI_MATKEY_TEXTURE_SPECULAR(0)), "spec ular.tga");
    EXPECT_EQ(full.GetTextureCount(aiTextureType_AMBIENT), 0u);
    EXPECT_EQ(full.GetTextureCount(aiTextureType_DIFFUSE), 1u);
    const aiMaterial& bare = *read.mMaterials[1];
    EXPECT_EQ(MaterialText(bare, AI_MATKEY_NAME), "(absent)");
    aiColor4D none;
    EXPECT_NE(aiGetMaterialColor(&bare, "$clr.diffuse", 0, 0, &none), AI_SUCCESS);
    EXPECT_EQ(bare.GetTextureCount(aiTextureType_DIFFUSE), 0u);

    // The encoded texture comes as the image the helper decoded, the raw
    // one as its texels; the files by reference.
    ASSERT_EQ(read.mNumTextures, 2u);
    EXPECT_EQ(read.mTextures[0]->pcData, nullptr);
    const modelstream::ModelTextures& textures = outcome.textures;
    ASSERT_EQ(textures.images.size(), 1u);
    const modelstream::Image& image = textures.images[0];
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.components, 3u);
    EXPECT_EQ(std::memcmp(image.pixels.get(), FullSceneTextures().images[0].pixels.get(), 6), 0);
    ASSERT_EQ(textures.embedded.size(), 1u);
    EXPECT_EQ(textures.embedded.at(0).image, 0u);
    ASSERT_EQ(textures.files.size(), 2u);
    EXPECT_EQ(textures.files.at("textures/wood.png").image, 0u);
    EXPECT_EQ(textures.files.at("spec ular.tga").image, modelstream::TextureImage::kRefused);
    EXPECT_EQ(textures.files.at("spec ular.tga").refusal, "it does not decode");
    EXPECT_EQ(read.mTextures[1]->mWidth, 2u);
    EXPECT_EQ(read.mTextures[1]->mHeight, 1u);
    EXPECT_STREQ(read.mTextures[1]->achFormatHint, "rgba8888");
    EXPECT_EQ(std::memcmp(read.mTextures[1]->pcData, original->mTextures[1]->pcData, 8), 0);
}

// Every prefix of the stream, and seeded changes anywhere in it: a stream
// that is refused says why; one that is read holds a scene within its
// checks. Under the address sanitizer any read past the stream shows.
TEST(ModelImportStream, CutOrChangedStreamsAreRefusedOrReadWithinTheirChecks) {
    const std::string stream = StreamOf(*FullScene(), {"a note"}, FullSceneTextures());
    modelstream::ReadOutcome outcome;
    std::string error;
    for (size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(modelstream::ReadStream(stream.substr(0, length), outcome, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(outcome.scene, nullptr);
    }
    EXPECT_FALSE(modelstream::ReadStream(stream + "x", outcome, error));
    EXPECT_NE(error.find("bytes after the end"), std::string::npos) << error;

    std::mt19937 random(72);
    std::uniform_int_distribution<size_t> position(0, stream.size() - 1);
    const uint32_t values[] = {0, 1, 3, 255, 256, 99999, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    size_t refused = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        std::string changed = stream;
        if (trial % 2 == 0) {
            const uint32_t value = values[trial / 2 % std::size(values)];
            const size_t at = std::min(position(random), changed.size() - 4);
            std::memcpy(&changed[at], &value, 4);
        } else {
            changed[position(random)] ^= static_cast<char>(1 + trial % 255);
        }
        if (!modelstream::ReadStream(changed, outcome, error)) {
            ++refused;
            EXPECT_FALSE(error.empty());
            continue;
        }
        if (outcome.scene) {
            EXPECT_TRUE(ModelFileValidator::CheckScene(*outcome.scene, error)) << error;
        }
    }
    EXPECT_GT(refused, 0u);
}

// ---- what a stream may make the server hold ------------------------------------

// A stream written field by field, in the layout modelimportstream.h gives,
// for records no importer would make.
class RawStream {
public:
    RawStream() {
        Raw("DVMI");
        U32(modelstream::kVersion);
        U32(0);  // notes
        U8(1);   // a scene
        Text("Root");
    }
    RawStream& U8(uint8_t value) { return Raw(std::string(1, static_cast<char>(value))); }
    RawStream& U32(uint32_t value) { return Raw(std::string(reinterpret_cast<const char*>(&value), 4)); }
    RawStream& Floats(size_t count) { return Raw(std::string(count * sizeof(float), '\0')); }
    RawStream& Text(const std::string& text) {
        U32(static_cast<uint32_t>(text.size()));
        return Raw(text);
    }
    RawStream& Raw(const std::string& bytes) {
        m_bytes += bytes;
        return *this;
    }
    std::string End() { return m_bytes + "DVME"; }

private:
    std::string m_bytes;
};

struct Records {
    uint32_t meshes = 0;
    uint32_t vertices = 0;   // per mesh, positions only
    uint32_t faces = 0;      // per mesh
    uint8_t corners = 3;     // per face
    uint32_t materials = 0;
    uint8_t materialFields = 0;  // 1 name, 2..16 colours, 32 shininess
    uint8_t textureKinds = 0;    // 5 bits
    uint32_t images = 0;         // decoded, of one grey pixel
    uint32_t textures = 0;
    uint32_t textureHeight = 0;  // 0: a refused one (no reason), else 1 x height texels
    uint32_t files = 0;          // texture files refused (no reason)
};

std::string StreamOf(const Records& r) {
    RawStream stream;
    stream.U32(r.meshes);
    for (uint32_t m = 0; m < r.meshes; ++m) {
        stream.U32(0).U32(r.vertices).U8(0).Floats(size_t{3} * r.vertices).U32(r.faces);
        for (uint32_t f = 0; f < r.faces; ++f) {
            stream.U8(r.corners);
        }
        for (uint32_t f = 0; f < r.faces; ++f) {
            for (uint8_t k = 0; k < r.corners; ++k) {
                stream.U32(k % std::max<uint32_t>(r.vertices, 1));
            }
        }
    }
    stream.U32(r.materials);
    for (uint32_t m = 0; m < r.materials; ++m) {
        stream.U8(r.materialFields);
        if ((r.materialFields & 1) != 0) {
            stream.Text("M" + std::to_string(m));
        }
        for (uint8_t field = 2; field <= 16; field <<= 1) {
            if ((r.materialFields & field) != 0) {
                stream.Floats(4);
            }
        }
        if ((r.materialFields & 32) != 0) {
            stream.Floats(1);
        }
        stream.U8(r.textureKinds);
        for (int kind = 0; kind < 5; ++kind) {
            if ((r.textureKinds & (1 << kind)) != 0) {
                stream.Text("t.png");
            }
        }
    }
    stream.U32(r.images);
    for (uint32_t i = 0; i < r.images; ++i) {
        stream.U32(1).U32(1).U8(1).Raw("x");
    }
    stream.U32(r.textures);
    for (uint32_t t = 0; t < r.textures; ++t) {
        if (r.textureHeight == 0) {
            stream.U8(2).Text("");
            continue;
        }
        stream.U8(0).U32(1).U32(r.textureHeight).Raw(std::string(9, '\0'));
        stream.Raw(std::string(4 * size_t{r.textureHeight}, 'x'));
    }
    stream.U32(r.files);
    for (uint32_t f = 0; f < r.files; ++f) {
        stream.Text("f" + std::to_string(f)).U8(2).Text("");
    }
    return stream.End();
}

// The heap bytes in use, as the allocator counts them.
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// Class of fault: what the server built from a helper's stream grew far
// past the stream (an empty mesh record of 13 bytes is a mesh object of a
// kilobyte). Streams of about 1 MB made of the smallest record of each
// kind: a stream whose records would cost more than the bound is refused
// before they are allocated; one that is read holds no more than its
// charge, which is what the heap shows.
TEST(ModelImportStream, ManySmallRecordsAreChargedWhatTheServerHoldsForThem) {
    constexpr size_t kStreamBytes = size_t{1} << 20;
    struct Case {
        const char* label;
        Records records;
        size_t recordBytes;  // in the stream, to fill it
        bool refused;
    };
    auto count = [](size_t recordBytes) { return static_cast<uint32_t>(kStreamBytes / recordBytes); };
    std::vector<Case> cases = {
        {"empty meshes", {}, 13, true},
        {"one-vertex meshes", {}, 25, true},
        {"point faces", {}, 5, false},
        {"line faces", {}, 9, false},
        {"triangles", {}, 13, false},
        {"bare materials", {}, 2, true},
        {"named materials", {}, 12, true},
        {"full materials", {}, 142, true},
        {"refused textures", {}, 5, true},
        {"raw textures of a texel", {}, 22, true},
        {"refused texture files", {}, 15, false},
        {"images of a pixel", {}, 10, false},
    };
    cases[0].records.meshes = count(13);
    cases[1].records.meshes = count(25);
    cases[1].records.vertices = 1;
    for (int i : {2, 3, 4}) {
        cases[i].records.meshes = 1;
        cases[i].records.vertices = 3;
        cases[i].records.corners = static_cast<uint8_t>(i - 1);
        cases[i].records.faces = count(cases[i].recordBytes);
        // The material its mesh names.
        cases[i].records.materials = 1;
    }
    cases[5].records.materials = count(2);
    cases[6].records.materials = count(12);
    cases[6].records.materialFields = 1;
    cases[7].records.materials = count(142);
    cases[7].records.materialFields = 63;
    cases[7].records.textureKinds = 31;
    cases[8].records.textures = count(5);
    cases[9].records.textures = count(22);
    cases[9].records.textureHeight = 1;
    cases[10].records.files = count(15);
    cases[11].records.images = count(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string stream = StreamOf(c.records);
        const uint64_t bound = stream.size() * modelstream::kHeldBytesPerStreamByte + modelstream::kHeldSlackBytes;
        modelstream::ReadOutcome outcome;
        std::string error;
        const size_t before = HeapInUse();
        const bool read = modelstream::ReadStream(stream, outcome, error);
        const size_t held = HeapInUse() - before;
        EXPECT_EQ(read, !c.refused) << error;
        if (!read) {
            EXPECT_NE(error.find("would make the server hold more than " + std::to_string(bound) + " bytes"),
                      std::string::npos)
                << error;
            continue;
        }
        EXPECT_LE(outcome.heldBytes, bound);
        if (kSanitizerSlowdown == 1) {
            // The charge is what the heap shows, within a tenth.
            EXPECT_LE(held, outcome.heldBytes + outcome.heldBytes / 10) << "charged " << outcome.heldBytes;
        }
    }
}

// Class of fault: a count or length in a stream claims more than the stream
// holds. Every position of a stream holding every kind of record, each
// overwritten with values past any bound: the read refuses it or reads
// what passes the scene checks and the charge, never more.
TEST(ModelImportStream, EveryCountOrLengthClaimingMoreThanTheStreamIsRefused) {
    std::unique_ptr<aiScene> scene = FullScene();
    const modelstream::ModelTextures textures = FullSceneTextures();
    TempDirectory directory;
    const std::string path = directory.Path("stream");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    modelstream::StreamWriter writer(fd);
    ASSERT_TRUE(modelstream::WriteScene(writer, {"a note"}, *scene, textures));
    close(fd);
    std::string stream;
    ASSERT_EQ(ReadRegularFile(path, 1 << 20, stream), FileStatus::kOk);
    modelstream::ReadOutcome outcome;
    std::string error;
    ASSERT_TRUE(modelstream::ReadStream(stream, outcome, error)) << error;
    EXPECT_EQ(outcome.textures.files.size(), textures.files.size());
    const uint64_t bound = stream.size() * modelstream::kHeldBytesPerStreamByte + modelstream::kHeldSlackBytes;
    for (size_t at = 0; at + 4 <= stream.size(); ++at) {
        for (uint32_t value : {0x00010000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            std::string changed = stream;
            std::memcpy(&changed[at], &value, 4);
            if (modelstream::ReadStream(changed, outcome, error)) {
                ASSERT_NE(outcome.scene, nullptr);
                EXPECT_LE(outcome.heldBytes, bound) << at;
                EXPECT_TRUE(ModelFileValidator::CheckScene(*outcome.scene, error)) << at << ": " << error;
            } else {
                EXPECT_FALSE(error.empty()) << at;
            }
        }
    }
    // Fewer elements allowed than the stream holds: refused from its
    // counts.
    modelstream::ReadLimits limits;
    limits.maxElements = 5;  // two meshes, two materials, two textures
    EXPECT_FALSE(modelstream::ReadStream(stream, limits, outcome, error));
    EXPECT_NE(error.find("are more elements than its load may still hold"), std::string::npos) << error;
    limits.maxElements = 6;
    EXPECT_TRUE(modelstream::ReadStream(stream, limits, outcome, error)) << error;
}

// The folders a helper is sent before its first request: what the server
// writes is read back whole, and a message out of shape (a helper's socket
// is the server's alone, but a fault there must not become a confinement to
// the wrong folders) is refused with why, never read as folders.
TEST(ModelImportStream, FoldersComeBackWholeAndFoldersOutOfShapeAreRefused) {
    auto readBack = [](const std::string& bytes, std::vector<std::string>& folders, bool& end, std::string& error) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        EXPECT_EQ(write(ends[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(ends[0]);
        const bool read = modelstream::ReadFolders(ends[1], folders, end, error);
        close(ends[1]);
        return read;
    };
    const std::vector<std::string> two = {"/rooms/a", "/models/b c"};
    std::vector<std::string> folders;
    bool end = true;
    std::string error;
    ASSERT_TRUE(readBack(modelstream::EncodeFolders(two), folders, end, error)) << error;
    EXPECT_EQ(folders, two);
    EXPECT_FALSE(end);
    // None: a helper of a model whose folder can be no pack reads no folder.
    ASSERT_TRUE(readBack(modelstream::EncodeFolders({}), folders, end, error)) << error;
    EXPECT_TRUE(folders.empty());

    EXPECT_FALSE(readBack("", folders, end, error));
    EXPECT_TRUE(end);
    EXPECT_TRUE(folders.empty());

    const std::string good = modelstream::EncodeFolders({"/rooms/a"});
    auto withNumber = [&good](size_t at, uint32_t number) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &number, sizeof(number));
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c : {Case{"another mark", "DVMQ" + good.substr(4)},
                          Case{"another version", withNumber(4, modelstream::kVersion + 1)},
                          Case{"too many folders", withNumber(8, static_cast<uint32_t>(modelstream::kMaxFolders + 1))},
                          Case{"an empty folder", withNumber(12, 0)},
                          Case{"a folder longer than a path", withNumber(12, modelstream::kMaxRequestPathBytes + 1)},
                          Case{"a relative folder", modelstream::EncodeFolders({"rooms/a"})},
                          Case{"a folder with a zero byte", modelstream::EncodeFolders({std::string("/rooms\0/a", 9)})},
                          Case{"cut in its header", good.substr(0, 6)},
                          Case{"cut in its folder", good.substr(0, good.size() - 1)},
                          Case{"a second folder missing", withNumber(8, 2)}}) {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(readBack(c.bytes, folders, end, error));
        EXPECT_FALSE(end);
        EXPECT_FALSE(error.empty());
    }
}

// ---- the helper's ends --------------------------------------------------------

// A stand-in for the helper: a shell script with the given body. Its
// standard input and output are the socket the pool asks it through.
std::string WriteHelper(const TempDirectory& directory, const std::string& name, const std::string& body) {
    const std::string path = directory.Path(name);
    EXPECT_TRUE(test::WriteTextFile(path, "#!/bin/sh\n" + body + "\n"));
    chmod(path.c_str(), 0700);
    return path;
}

TEST(ModelImport, EveryWayTheHelperEndsIsOneClearError) {
    TempDirectory directory;
    const std::string model = directory.Path("m.obj");
    ASSERT_TRUE(test::WriteTextFile(model, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    // The stream's size and what reading it holds (8 bytes each), a chunk's
    // count before its bytes, a chunk of 0 after the last.
    const std::string size12 = "printf '\\014\\000\\000\\000\\000\\000\\000\\000"
                               "\\000\\000\\000\\000\\000\\000\\000\\000'; ";
    const std::string garbage = size12 + "printf '\\014\\000\\000\\000DVMI\\002\\000\\000\\000junk\\000\\000\\000\\000'";
    struct Case {
        const char* label;
        std::string helperBody;  // empty: no such program
        int64_t timeoutMs;
        int64_t memoryBytes;
        std::string error;
        // The process's work-memory limit meanwhile; 0: as it is.
        int64_t workMemoryBytes = 0;
    };
    const Case cases[] = {
        {"crash", "kill -SEGV $$", 20000, 1 << 30, "the model importer ended by signal 11 (SIGSEGV)"},
        {"abort", "kill -ABRT $$", 20000, 1 << 30, "the model importer ended by signal 6 (SIGABRT)"},
        {"hang", "exec sleep 600", 300, 1 << 30, "the model importer took longer than 300 ms"},
        {"hang inside its stream", size12 + "printf '\\004\\000\\000\\000DVMI'; exec sleep 600", 300, 1 << 30,
         "the model importer took longer than 300 ms"},
        {"closes its socket and hangs", "exec >&- <&-; exec sleep 600", 20000, 1 << 30,
         "the model importer closed its stream without ending it"},
        {"memory", "exit 3", 20000, 12345678, "the model importer exceeded its memory limit of 12345678 bytes"},
        {"forbidden call", "exit 5", 20000, 1 << 30, "the model importer made a system call its sandbox forbids"},
        {"announces a flood",
         "printf '\\000\\000\\020\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'; exec cat /dev/zero",
         20000, 1 << 30,
         "the model " + model + " needs 1048576 bytes of work memory, more than MaxWorkMemoryBytes (100000)", 100000},
        {"announces a hold past its stream's bound",
         "printf '\\014\\000\\000\\000\\000\\000\\000\\000\\377\\377\\377\\377\\377\\377\\377\\177'; exec sleep 600", 20000,
         1 << 30,
         "the model importer handed back a malformed result: a chunk out of shape"},
        {"floods past what it announced", size12 + "printf '\\000\\000\\020\\000'; exec cat /dev/zero", 20000,
         1 << 30, "the model importer handed back a malformed result: a chunk out of shape"},
        {"chunk out of shape", size12 + "exec yes", 20000, 1 << 30,
         "the model importer handed back a malformed result: a chunk out of shape"},
        {"exit status", "exit 7", 20000, 1 << 30, "the model importer ended with exit status 7"},
        {"garbage", garbage + "; exec sleep 600", 20000, 1 << 30,
         "the model importer handed back a malformed result: "},
        {"nothing", "exit 0", 20000, 1 << 30, "the model importer ended with exit status 0"},
        {"missing", "", 20000, 1 << 30, "the model importer could not be started: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::ImportPoolBounds bounds;
        bounds.timeoutMs = c.timeoutMs;
        bounds.helperMemoryBytes = c.memoryBytes;
        bounds.helperPath = c.helperBody.empty()
                                ? directory.Path("absent")
                                : WriteHelper(directory, std::string("helper-") + c.label, c.helperBody);
        const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
        const test::WorkMemoryLimit limit(c.workMemoryBytes);
        std::string error;
        EXPECT_EQ(pool->Import(model, error), nullptr);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(ModelImport, TheBuiltHelperIsFoundAndImports) {
    std::string error;
    const std::string helper = ModelImport::FindHelper(error);
    ASSERT_FALSE(helper.empty()) << error;
    EXPECT_EQ(helper.substr(helper.rfind('/') + 1), ModelImport::kHelperName);

    TempDirectory directory;
    const std::string model = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(model, "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    const std::unique_ptr<ImportedModel> imported = pool->Import(model, error);
    ASSERT_NE(imported, nullptr) << error;
    const aiScene* scene = imported->scene.get();
    ASSERT_EQ(scene->mNumMeshes, 1u);
    EXPECT_EQ(scene->mMeshes[0]->mNumVertices, 3u);
    EXPECT_TRUE(scene->mMeshes[0]->HasNormals());
    EXPECT_EQ(scene->mMeshes[0]->mNumFaces, 1u);

    // What the importer refuses comes back as its reason.
    EXPECT_EQ(pool->Import(directory.Path("absent.obj"), error), nullptr);
    EXPECT_EQ(error, "the file does not exist");
}

// Class of fault: a time limit that overflowed ("ModelImportTimeoutMs" of
// 10^13 made every import fail at once, "took longer than 10000000000000
// ms"). Either limit (one file's, one load's) of any length up to the
// largest integer lets a model import, and the shortest still ends a helper
// that hangs.
TEST(ModelImport, AnyTimeLimitLetsAModelImport) {
    TempDirectory directory;
    const std::string model = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(model, "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    for (const int64_t timeoutMs : {int64_t{10000000000000}, int64_t{1} << 53, INT64_MAX / 1000, INT64_MAX}) {
        for (const bool perLoad : {false, true}) {
            SCOPED_TRACE(testing::Message() << timeoutMs << (perLoad ? " for the load" : " for the file"));
            test::ImportPoolBounds bounds;
            (perLoad ? bounds.loadTimeoutMs : bounds.timeoutMs) = timeoutMs;
            const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
            std::string error;
            EXPECT_NE(pool->Import(model, error), nullptr) << error;
        }
    }
    test::ImportPoolBounds shortest;
    shortest.timeoutMs = 1;
    shortest.helperPath = WriteHelper(directory, "helper-hang", "exec sleep 600");
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(shortest);
    std::string error;
    EXPECT_EQ(pool->Import(model, error), nullptr);
    EXPECT_EQ(error, "the model importer took longer than 1 ms");
}

// The models the server ships are read in this process (the server starts
// with dozens); any other file goes to a helper, and so does any path that
// reaches the data folder through a link or a "..", wherever it resolves.
TEST(ModelImport, OnlyTheServersOwnFilesByTheirPathAsGivenAreReadInThisProcess) {
    TempDirectory directory;
    const std::string triangle = "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string outside = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(outside, triangle));
    ASSERT_EQ(mkdir(directory.Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(directory.Path("data/models").c_str(), 0755), 0);
    const std::string gizmo = directory.Path("data/models/tri.obj");
    ASSERT_TRUE(test::WriteTextFile(gizmo, triangle));
    const std::string data = directory.Path("data/");
    // The server's data folder for this test; the variable it reads first.
    struct DataFolderSetting {
        explicit DataFolderSetting(const std::string& folder) { setenv("QV_HVX_DATA", folder.c_str(), 1); }
        ~DataFolderSetting() { unsetenv("QV_HVX_DATA"); }
    } dataFolder(data);
    const std::string linkToGizmo = directory.Path("link.obj");
    ASSERT_EQ(symlink(gizmo.c_str(), linkToGizmo.c_str()), 0);
    const std::string linkToOutside = directory.Path("data/outside");
    ASSERT_EQ(symlink(directory.Root().c_str(), linkToOutside.c_str()), 0);
    const std::string linkToModels = directory.Path("data/linked");
    ASSERT_EQ(symlink(directory.Path("data/models").c_str(), linkToModels.c_str()), 0);
    struct Case {
        std::string path;
        bool installed;
    };
    for (const Case& c : std::vector<Case>{{gizmo, true},
                                           {data + "models//tri.obj", false},
                                           {data + "models/./tri.obj", false},
                                           {data + "models/../models/tri.obj", false},
                                           {linkToGizmo, false},
                                           {linkToModels + "/tri.obj", false},
                                           {data, false},
                                           {data + "..", false},
                                           {data + "models/../../tri.obj", false},
                                           {outside, false},
                                           {linkToOutside + "/tri.obj", false},
                                           {data + "models", false},
                                           {data + "models/absent.obj", false}}) {
        EXPECT_EQ(ModelImport::IsInstalledFile(c.path), c.installed) << c.path;
    }

    // The folder as the server names it may pass through ".." itself (a
    // data folder beside the executable's parent): that part is the
    // server's own.
    {
        const std::string indirect = directory.Path("data/../data/");
        setenv("QV_HVX_DATA", indirect.c_str(), 1);
        EXPECT_TRUE(ModelImport::IsInstalledFile(indirect + "models/tri.obj"));
        EXPECT_FALSE(ModelImport::IsInstalledFile(indirect + "models/../models/tri.obj"));
        setenv("QV_HVX_DATA", data.c_str(), 1);
    }

    // Read here: no helper starts. Through the link: a helper reads it.
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    std::string error;
    ASSERT_NE(pool->Import(gizmo, error), nullptr) << error;
    EXPECT_EQ(pool->GetCounts().helpersStarted, 0);
    ASSERT_NE(pool->Import(linkToGizmo, error), nullptr) << error;
    EXPECT_EQ(pool->GetCounts().helpersStarted, 1);
    // A helper the caller names is used whatever the file.
    test::ImportPoolBounds named;
    named.helperPath = directory.Path("absent");
    EXPECT_EQ(test::MakeImportPool(named)->Import(gizmo, error), nullptr);
    EXPECT_NE(error.find("could not be started"), std::string::npos) << error;
}

// The helper's own address-space limit: a model whose import needs more
// than the limit ends the helper, not this process, and the next model
// imports in a fresh one.
TEST(ModelImport, AModelBeyondTheMemoryLimitEndsTheHelperWithThatError) {
    if (kSanitizerSlowdown > 1) {
        GTEST_SKIP() << "sanitizer builds do not limit the helper's address space";
    }
    TempDirectory directory;
    // 100,000 triangles of their own vertices: the importer holds some
    // hundreds of MiB for them.
    std::string obj;
    for (int i = 0; i < 100000; ++i) {
        obj += "v " + std::to_string(i) + " 0 0\nv 0 " + std::to_string(i) + " 0\nv 0 0 " + std::to_string(i) + "\n";
    }
    for (int i = 0; i < 100000; ++i) {
        obj += "f " + std::to_string(3 * i + 1) + " " + std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3) +
               "\n";
    }
    ASSERT_TRUE(test::WriteTextFile(directory.Path("big.obj"), obj));
    ASSERT_TRUE(test::WriteTextFile(directory.Path("small.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    test::ImportPoolBounds bounds;
    bounds.helpers = 1;
    bounds.helperMemoryBytes = int64_t{192} << 20;
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    std::string error;
    EXPECT_EQ(pool->Import(directory.Path("big.obj"), error), nullptr);
    EXPECT_EQ(error, "the model importer exceeded its memory limit of " + std::to_string(bounds.helperMemoryBytes) +
                         " bytes");
    // A small model within the same limit.
    EXPECT_NE(pool->Import(directory.Path("small.obj"), error), nullptr) << error;
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
}

}  // namespace
}  // namespace qv
