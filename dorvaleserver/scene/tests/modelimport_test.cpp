// The model-import helper and the stream it hands back: a scene survives the
// round trip whole; a stream cut, grown or changed anywhere is refused or
// read into a scene that passes its checks, never read past its end; and
// however the helper ends (a signal, a hang, its memory limit, a flood of
// output, an exit status, none found) the import gives one clear error.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include <json/json.h>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/resources/modelfilevalidator.h>
#include <dorvalescene/resources/modelimport.h>
#include <dorvalescene/resources/modelimportstream.h>
#include <utils/osutils.h>
#include <utils/sanitizerslowdown.h>

#include <dorvalescenetestsupport/resourcetestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::TempDirectory;

// Two meshes (one with every vertex channel, one with positions only and a
// point and a line beside its triangle), two materials (one with every
// field and three texture kinds, one bare), an encoded and a raw texture.
std::unique_ptr<aiScene> FullScene() {
    auto scene = std::make_unique<aiScene>();
    // The root node gets no mesh list here, yet the round trip expects two meshes on it after
    // reading, so that list is made on the way and not copied from this scene.
    scene->mRootNode = new aiNode("Chair");
    scene->mNumMeshes = 2;
    scene->mMeshes = new aiMesh*[2];
    for (unsigned m = 0; m < 2; ++m) {
        auto* mesh = new aiMesh();
        scene->mMeshes[m] = mesh;
        // Mesh m uses material m, so a material index that was lost or swapped in the stream would
        // show.
        mesh->mMaterialIndex = m;
        mesh->mNumVertices = 3;
        // The coordinates mix a fraction, a negative and the tiny 1e-7, which a rounded form of
        // the numbers would lose; the round trip compares them exactly.
        mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1.5f, 0, 0}, {0, -2, 1e-7f}};
        if (m == 0) {
            mesh->mNormals = new aiVector3D[3]{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
            // The third component, 9, lies outside the two declared by mNumUVComponents, so the
            // round trip compares x and y only.
            mesh->mTextureCoords[0] = new aiVector3D[3]{{0.25f, 0.5f, 9}, {1, 0, 9}, {0, 1, 9}};
            mesh->mNumUVComponents[0] = 2;
            mesh->mColors[0] = new aiColor4D[3]{{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 0}};
        }
        // Mesh 1 mixes faces of one, two and three indices, so a reader that took three indices
        // for granted would go wrong on it. Its triangle runs 2, 1, 0 to show that the order of
        // corners is kept.
        const std::vector<std::vector<unsigned>> faces =
            m == 0 ? std::vector<std::vector<unsigned>>{{0, 1, 2}}
                   : std::vector<std::vector<unsigned>>{{2}, {0, 1}, {2, 1, 0}};
        mesh->mNumFaces = static_cast<unsigned>(faces.size());
        mesh->mFaces = new aiFace[faces.size()];
        for (size_t f = 0; f < faces.size(); ++f) {
            mesh->mFaces[f].mNumIndices = static_cast<unsigned>(faces[f].size());
            // Assimp's destructors free the faces, indices and other arrays with delete[], so each
            // must come from new[] and belong to this scene alone.
            mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
            std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
        }
    }
    scene->mNumMaterials = 2;
    scene->mMaterials = new aiMaterial*[2]{new aiMaterial(), new aiMaterial()};
    aiMaterial& full = *scene->mMaterials[0];
    const aiString name("Wood");
    full.AddProperty(&name, AI_MATKEY_NAME);
    // The black emissive colour is a value that was set, which must stay distinct from a colour
    // that is absent, as on the bare second material. The diffuse alpha of 0.25 shows whether the
    // fourth component is carried.
    const aiColor4D ambient(0.1f, 0.2f, 0.3f, 1), diffuse(0.5f, 0.04f, 1, 0.25f), emissive(0, 0, 0, 1),
        specular(1, 1, 1, 1);
    full.AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
    full.AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
    full.AddProperty(&emissive, 1, AI_MATKEY_COLOR_EMISSIVE);
    full.AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
    const float shininess = 32;
    full.AddProperty(&shininess, 1, AI_MATKEY_SHININESS);
    // In Assimp "*1" names the embedded texture with index 1, here the raw one. The blank inside
    // the third name must survive too.
    const aiString diffuseTexture("textures/wood.png"), normalTexture("*1"), specularTexture("spec ular.tga");
    full.AddProperty(&diffuseTexture, AI_MATKEY_TEXTURE_DIFFUSE(0));
    full.AddProperty(&normalTexture, AI_MATKEY_TEXTURE_NORMALS(0));
    full.AddProperty(&specularTexture, AI_MATKEY_TEXTURE_SPECULAR(0));

    scene->mNumTextures = 2;
    scene->mTextures = new aiTexture*[2]{new aiTexture(), new aiTexture()};
    aiTexture& encoded = *scene->mTextures[0];
    // A height of 0 tells Assimp that the width counts bytes and not texels.
    encoded.mWidth = 7;  // bytes of an encoded file
    encoded.mHeight = 0;
    std::strcpy(encoded.achFormatHint, "png");
    // Two texels of 4 bytes hold the 7 bytes of the file; the parentheses zero them, so the spare
    // eighth byte has a defined value.
    encoded.pcData = new aiTexel[2]();
    std::memcpy(encoded.pcData, "\x89PNG\r\n\x1a", 7);
    aiTexture& raw = *scene->mTextures[1];
    raw.mWidth = 2;
    raw.mHeight = 1;
    // The hint array holds nine characters, so these eight and the terminator just fill it.
    std::strcpy(raw.achFormatHint, "rgba8888");
    // aiTexel stores blue, green, red, alpha in that order, so the first texel is red 1, green 2,
    // blue 3, alpha 4. Unequal values make a swapped channel visible.
    raw.pcData = new aiTexel[2]{aiTexel{3, 2, 1, 4}, aiTexel{7, 6, 5, 8}};
    return scene;
}

// The stream of a scene as the helper writes it.
std::string StreamOf(const aiScene& scene, const std::vector<std::string>& notes) {
    // The writer takes a file descriptor, so the stream goes through a temporary file and is read
    // back as binary bytes.
    TempDirectory directory;
    const std::string path = directory.Path("stream");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    modelstream::StreamWriter writer(fd);
    // The check answers with text, and an empty answer means that the scene can be written. It
    // comes before the write, so a scene that does not fit is reported as such.
    EXPECT_EQ(modelstream::CheckWritable(scene), "");
    EXPECT_TRUE(modelstream::WriteScene(writer, notes, scene));
    close(fd);
    FILE* file = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[4096];
    // fread returns 0 at the end of the file, which ends the loop; a short last block is appended
    // at its true length.
    for (size_t count; (count = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        bytes.append(buffer, count);
    }
    std::fclose(file);
    return bytes;
}

// The AI_MATKEY macros expand to three arguments (key, type, index), which fill the last three
// parameters here. A missing property becomes "(absent)", so it can be told from one that holds an
// empty string.
std::string MaterialText(const aiMaterial& material, const char* key, unsigned type, unsigned index) {
    aiString text;
    return aiGetMaterialString(&material, key, type, index, &text) == AI_SUCCESS ? text.C_Str() : "(absent)";
}

TEST(ModelImportStream, AFlatSceneSurvivesTheRoundTrip) {
    const std::unique_ptr<aiScene> original = FullScene();
    const std::string stream = StreamOf(*original, {"Model file a names b, which is not a regular file"});
    modelstream::ReadOutcome outcome;
    std::string error;
    // The assertion stops the test here on failure, because the lines below dereference the scene.
    ASSERT_TRUE(modelstream::ReadStream(stream, outcome, error)) << error;
    ASSERT_NE(outcome.scene, nullptr);
    const aiScene& read = *outcome.scene;
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"Model file a names b, which is not a regular file"});
    // The scene that was read must also pass the validator, the same check that the altered
    // streams below have to meet.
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
        // The counts are asserted before the loops, since the loops index the arrays of both
        // meshes by the original's counts.
        ASSERT_EQ(b.mNumVertices, a.mNumVertices);
        EXPECT_EQ(b.HasNormals(), a.HasNormals());
        EXPECT_EQ(b.HasTextureCoords(0), a.HasTextureCoords(0));
        EXPECT_EQ(b.HasVertexColors(0), a.HasVertexColors(0));
        for (unsigned v = 0; v < a.mNumVertices; ++v) {
            // Assimp's == on vectors compares the components exactly, so the floats have to come
            // back without any rounding.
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
    // The keys are written out as plain strings because each AI_MATKEY macro expands to three
    // arguments and cannot fill one field. The type and index, both 0 for colours, are passed by
    // hand below.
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
    // No ambient texture was set, so a count of 0 shows that the reader adds no texture kind of
    // its own.
    EXPECT_EQ(full.GetTextureCount(aiTextureType_AMBIENT), 0u);
    EXPECT_EQ(full.GetTextureCount(aiTextureType_DIFFUSE), 1u);
    const aiMaterial& bare = *read.mMaterials[1];
    // The bare material must come back without a name, colour or texture, and not with defaults in
    // their place.
    EXPECT_EQ(MaterialText(bare, AI_MATKEY_NAME), "(absent)");
    aiColor4D none;
    EXPECT_NE(aiGetMaterialColor(&bare, "$clr.diffuse", 0, 0, &none), AI_SUCCESS);
    EXPECT_EQ(bare.GetTextureCount(aiTextureType_DIFFUSE), 0u);

    ASSERT_EQ(read.mNumTextures, 2u);
    EXPECT_EQ(read.mTextures[0]->mWidth, 7u);
    EXPECT_EQ(read.mTextures[0]->mHeight, 0u);
    EXPECT_STREQ(read.mTextures[0]->achFormatHint, "png");
    // Only the 7 bytes counted by the width are compared; the eighth byte of the two texels is
    // padding.
    EXPECT_EQ(std::memcmp(read.mTextures[0]->pcData, "\x89PNG\r\n\x1a", 7), 0);
    EXPECT_EQ(read.mTextures[1]->mWidth, 2u);
    EXPECT_EQ(read.mTextures[1]->mHeight, 1u);
    EXPECT_STREQ(read.mTextures[1]->achFormatHint, "rgba8888");
    // Two texels of 4 bytes make the 8 bytes compared here.
    EXPECT_EQ(std::memcmp(read.mTextures[1]->pcData, original->mTextures[1]->pcData, 8), 0);
}

// Every prefix of the stream, and seeded changes anywhere in it: a stream
// that is refused says why; one that is read holds a scene within its
// checks. Under the address sanitizer any read past the stream shows.
TEST(ModelImportStream, CutOrChangedStreamsAreRefusedOrReadWithinTheirChecks) {
    const std::string stream = StreamOf(*FullScene(), {"a note"});
    modelstream::ReadOutcome outcome;
    std::string error;
    // The loop starts with the empty stream and stops one byte short of the whole, since the full
    // length would rightly be accepted.
    for (size_t length = 0; length < stream.size(); ++length) {
        SCOPED_TRACE(length);
        // substr copies just the prefix, so the bytes that were cut off do not follow it in memory
        // and a read beyond the cut cannot quietly find them.
        EXPECT_FALSE(modelstream::ReadStream(stream.substr(0, length), outcome, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(outcome.scene, nullptr);
    }
    // A single byte too many is enough for a refusal: the stream has to end where its content
    // does.
    EXPECT_FALSE(modelstream::ReadStream(stream + "x", outcome, error));
    EXPECT_NE(error.find("bytes after the end"), std::string::npos) << error;

    // The fixed seed repeats the same changes on each run with the same standard library, so a
    // failing trial can be reproduced.
    std::mt19937 random(72);
    std::uniform_int_distribution<size_t> position(0, stream.size() - 1);
    // These values lie at the edges where counts and sizes tend to go wrong: zero, one byte's
    // limit, and the signed and unsigned limits of 32 bits.
    const uint32_t values[] = {0, 1, 3, 255, 256, 99999, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    size_t refused = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        std::string changed = stream;
        if (trial % 2 == 0) {
            // Even trials walk through the values in turn: trial 0 takes the first, trial 2 the
            // second, and trial 18 the first again.
            const uint32_t value = values[trial / 2 % std::size(values)];
            // The position is held back so that the four bytes fit: in a stream of 100 bytes, 99
            // becomes 96. This needs a stream of at least 4 bytes, or the unsigned subtraction
            // would wrap.
            const size_t at = std::min(position(random), changed.size() - 4);
            std::memcpy(&changed[at], &value, 4);
        } else {
            // The mask runs from 1 to 255 and is never 0, so an odd trial really changes its byte:
            // trial 255 gives 1 and trial 509 gives 255.
            changed[position(random)] ^= static_cast<char>(1 + trial % 255);
        }
        if (!modelstream::ReadStream(changed, outcome, error)) {
            ++refused;
            EXPECT_FALSE(error.empty());
            // The outcome is shared by the trials, so nothing in it is looked at after a refusal.
            continue;
        }
        // Acceptance alone does not promise a scene, so the pointer is tested before the scene is
        // checked.
        if (outcome.scene) {
            EXPECT_TRUE(ModelFileValidator::CheckScene(*outcome.scene, error)) << error;
        }
    }
    // At least one refusal proves that the changes reach data which the reader checks.
    EXPECT_GT(refused, 0u);
}

// ---- the helper's ends --------------------------------------------------------

// A stand-in for the helper: a shell script with the given body.
std::string WriteHelper(const TempDirectory& directory, const std::string& name, const std::string& body) {
    const std::string path = directory.Path(name);
    // The #! line has to come first in the file for the system to run the script through the
    // shell.
    EXPECT_TRUE(test::WriteTextFile(path, "#!/bin/sh\n" + body + "\n"));
    // A script can only be started as a program with the execute permission set.
    chmod(path.c_str(), 0700);
    return path;
}

TEST(ModelImport, EveryWayTheHelperEndsIsOneClearError) {
    TempDirectory directory;
    const std::string model = directory.Path("m.obj");
    // The model itself is valid, so each error below comes from the way the helper ends.
    ASSERT_TRUE(test::WriteTextFile(model, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    struct Case {
        // The label also becomes part of the script's file name, so the labels have to differ.
        const char* label;
        std::string helperBody;  // empty: no such program
        int64_t timeoutMs;
        int64_t maxMemoryBytes;
        // This is the start of the expected message; some messages go on with a detail that is not
        // fixed here.
        std::string error;
    };
    // "$$" is the script's own process id, so the signal hits the helper itself. "exec" lets the
    // command take over that process, so ending it leaves no child behind. One hang writes the
    // first bytes of a stream and another closes its output, so neither output nor its end passes
    // for success. Status 3 is reported as the memory limit, while 7 is an ordinary exit status.
    // The flood shows that the memory limit also bounds the bytes handed back.
    const Case cases[] = {
        {"crash", "kill -SEGV $$", 20000, 1 << 30, "the model importer ended by signal 11 (SIGSEGV)"},
        {"abort", "kill -ABRT $$", 20000, 1 << 30, "the model importer ended by signal 6 (SIGABRT)"},
        {"hang", "exec sleep 600", 300, 1 << 30, "the model importer took longer than 300 ms"},
        {"hang after its stream", "printf DVMI; exec sleep 600", 300, 1 << 30,
         "the model importer took longer than 300 ms"},
        {"closes its output and hangs", "exec >&-; exec sleep 600", 300, 1 << 30,
         "the model importer took longer than 300 ms"},
        {"memory", "exit 3", 20000, 12345678, "the model importer exceeded its memory limit of 12345678 bytes"},
        {"flood", "exec cat /dev/zero", 20000, 100000, "the model importer handed back more than 100000 bytes"},
        {"exit status", "exit 7", 20000, 1 << 30, "the model importer ended with exit status 7"},
        {"garbage", "printf 'DVMI\\001\\000\\000\\000junk'", 20000, 1 << 30,
         "the model importer handed back a malformed result: "},
        {"nothing", "exit 0", 20000, 1 << 30, "the model importer handed back a malformed result: "},
        {"missing", "", 20000, 1 << 30, "the model importer could not be started: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ModelImportLimits limits;
        limits.timeoutMs = c.timeoutMs;
        limits.maxMemoryBytes = c.maxMemoryBytes;
        limits.helperPath = c.helperBody.empty() ? directory.Path("absent")
                                                 : WriteHelper(directory, std::string("helper-") + c.label, c.helperBody);
        std::string error;
        EXPECT_EQ(ModelImport::Import(model, limits, error), nullptr);
        // rfind from position 0 can match only at the start, so a result of 0 means that the
        // message begins with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(ModelImport, TheBuiltHelperIsFoundAndImports) {
    std::string error;
    const std::string helper = ModelImport::FindHelper(error);
    ASSERT_FALSE(helper.empty()) << error;
    // The part after the last slash is the file name, so this checks the name and leaves the
    // folder open.
    EXPECT_EQ(helper.substr(helper.rfind('/') + 1), ModelImport::kHelperName);

    TempDirectory directory;
    const std::string model = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(model, "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const std::unique_ptr<aiScene> scene = ModelImport::Import(model, ModelImportLimits(), error);
    ASSERT_NE(scene, nullptr) << error;
    ASSERT_EQ(scene->mNumMeshes, 1u);
    EXPECT_EQ(scene->mMeshes[0]->mNumVertices, 3u);
    // The file has no "vn" lines, so these normals were made during the import.
    EXPECT_TRUE(scene->mMeshes[0]->HasNormals());
    EXPECT_EQ(scene->mMeshes[0]->mNumFaces, 1u);

    // What the importer refuses comes back as its reason.
    EXPECT_EQ(ModelImport::Import(directory.Path("absent.obj"), ModelImportLimits(), error), nullptr);
    EXPECT_EQ(error, "the file does not exist");
}

// Class of fault: a time limit that overflowed ("ModelImportTimeoutMs" of
// 10^13 made every import fail at once, "took longer than 10000000000000
// ms"). A limit of any length up to the largest integer lets a model import,
// and the shortest still ends a helper that hangs.
TEST(ModelImport, AnyTimeLimitLetsAModelImport) {
    TempDirectory directory;
    const std::string model = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(model, "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    // Each value strains a different conversion. 10^13 ms is 10^19 ns, beyond the 64-bit limit of
    // about 9.22 * 10^18; INT64_MAX / 1000 still fits once multiplied by 1000; INT64_MAX overflows
    // as soon as anything positive is added to it.
    for (const int64_t timeoutMs : {int64_t{10000000000000}, int64_t{1} << 53, INT64_MAX / 1000, INT64_MAX}) {
        SCOPED_TRACE(timeoutMs);
        ModelImportLimits limits;
        limits.timeoutMs = timeoutMs;
        std::string error;
        EXPECT_NE(ModelImport::Import(model, limits, error), nullptr) << error;
    }
    // At the other end, 1 ms must still count as a limit and not as none.
    ModelImportLimits shortest;
    shortest.timeoutMs = 1;
    shortest.helperPath = WriteHelper(directory, "helper-hang", "exec sleep 600");
    std::string error;
    EXPECT_EQ(ModelImport::Import(model, shortest, error), nullptr);
    EXPECT_EQ(error, "the model importer took longer than 1 ms");
}

// The models the server ships are read in this process (the server starts
// with dozens); any other file, and any path that only passes through the
// data folder, goes to the helper.
TEST(ModelImport, OnlyTheServersOwnFilesAreReadInThisProcess) {
    TempDirectory directory;
    const std::string triangle = "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string outside = directory.Path("tri.obj");
    ASSERT_TRUE(test::WriteTextFile(outside, triangle));
    // mkdir makes one level at a time, so the outer folder has to come first.
    ASSERT_EQ(mkdir(directory.Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(directory.Path("data/models").c_str(), 0755), 0);
    const std::string gizmo = directory.Path("data/models/tri.obj");
    ASSERT_TRUE(test::WriteTextFile(gizmo, triangle));
    // The path keeps its trailing slash because the cases below append to it directly.
    const std::string data = directory.Path("data/");
    // The server's data folder for this test; the variable it reads first.
    struct DataFolderSetting {
        explicit DataFolderSetting(const std::string& folder) { setenv("QV_HVX_DATA", folder.c_str(), 1); }
        // The destructor clears the variable even when an assertion leaves the test early, so
        // tests that run later in this process do not see the folder.
        ~DataFolderSetting() { unsetenv("QV_HVX_DATA"); }
    } dataFolder(data);
    const std::string linkToGizmo = directory.Path("link.obj");
    // This link lies outside the data folder and leads into it; the next one lies inside and leads
    // out.
    ASSERT_EQ(symlink(gizmo.c_str(), linkToGizmo.c_str()), 0);
    const std::string linkToOutside = directory.Path("data/outside");
    ASSERT_EQ(symlink(directory.Root().c_str(), linkToOutside.c_str()), 0);
    struct Case {
        std::string path;
        bool installed;
    };
    // What counts is the file a path leads to, not its spelling. "models/../models/tri.obj" stays
    // inside, while "models/../../tri.obj" climbs out to the outer triangle, as does the path
    // through the inner link. Folders and a file that does not exist are not installed files, even
    // under the data folder.
    for (const Case& c : std::vector<Case>{{gizmo, true},
                                           {data + "models/../models/tri.obj", true},
                                           {linkToGizmo, true},
                                           {data, false},
                                           {data + "..", false},
                                           {data + "models/../../tri.obj", false},
                                           {outside, false},
                                           {linkToOutside + "/tri.obj", false},
                                           {data + "models/absent.obj", false}}) {
        EXPECT_EQ(ModelImport::IsInstalledFile(c.path), c.installed) << c.path;
    }

    std::string error;
    const std::unique_ptr<aiScene> scene = ModelImport::Import(gizmo, ModelImportLimits(), error);
    ASSERT_NE(scene, nullptr) << error;
    EXPECT_GT(scene->mNumMeshes, 0u);
    // A helper the caller names is used whatever the file.
    ModelImportLimits named;
    // The named program does not exist, so the failure shows that an installed file is not quietly
    // read in this process instead.
    named.helperPath = directory.Path("absent");
    EXPECT_EQ(ModelImport::Import(gizmo, named, error), nullptr);
    EXPECT_NE(error.find("could not be started"), std::string::npos) << error;
}

// The helper's own address-space limit: a model whose import needs more
// than the limit ends the helper, not this process.
TEST(ModelImport, AModelBeyondTheMemoryLimitEndsTheHelperWithThatError) {
    if (kSanitizerSlowdown > 1) {
        GTEST_SKIP() << "sanitizer builds do not limit the helper's address space";
    }
    TempDirectory directory;
    // 100,000 triangles of their own vertices: the importer holds some
    // hundreds of MiB for them.
    std::string obj;
    // Triangle i has its corners at distance i on the three axes, so no vertex is shared between
    // triangles and the file holds 300,000 of them.
    for (int i = 0; i < 100000; ++i) {
        obj += "v " + std::to_string(i) + " 0 0\nv 0 " + std::to_string(i) + " 0\nv 0 0 " + std::to_string(i) + "\n";
    }
    for (int i = 0; i < 100000; ++i) {
        // OBJ counts vertices from 1 and each triangle owns three: triangle 0 uses 1, 2, 3 and the
        // last uses 299998 to 300000.
        obj += "f " + std::to_string(3 * i + 1) + " " + std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3) +
               "\n";
    }
    ASSERT_TRUE(test::WriteTextFile(directory.Path("big.obj"), obj));
    ASSERT_TRUE(test::WriteTextFile(directory.Path("small.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    ModelImportLimits limits;
    // 192 MiB is 201326592 bytes, the number expected in the message.
    limits.maxMemoryBytes = int64_t{192} << 20;
    std::string error;
    EXPECT_EQ(ModelImport::Import(directory.Path("big.obj"), limits, error), nullptr);
    EXPECT_EQ(error, "the model importer exceeded its memory limit of " + std::to_string(limits.maxMemoryBytes) +
                         " bytes");
    // A small model within the same limit.
    EXPECT_NE(ModelImport::Import(directory.Path("small.obj"), limits, error), nullptr) << error;
}

// The two bounds are settings of the server device: declared with their
// defaults in its manifest, followed when set (a 64-bit value included), and
// a value that is not positive leaves the default.
TEST(ModelImport, ItsLimitsAreServerSettingsWithTheirDefaults) {
    std::ifstream in(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
    Json::Value manifest;
    // A file that is missing or is not valid JSON fails to parse, and the test stops here before
    // it looks anything up.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &manifest, nullptr));
    const struct {
        const char* key;
        int64_t defaultValue;
        // A pointer to the getter lets one loop run the same checks on both settings.
        int64_t (InputLimits::*get)() const;
    } settings[] = {
        {InputLimits::kModelImportTimeoutMsKey, InputLimits::kDefaultModelImportTimeoutMs,
         &InputLimits::GetModelImportTimeoutMs},
        {InputLimits::kModelImportMaxMemoryBytesKey, InputLimits::kDefaultModelImportMaxMemoryBytes,
         &InputLimits::GetModelImportMaxMemoryBytes},
    };
    cfg::ConfigurationState state;
    InputLimits limits;
    limits.InitSettings(&state);
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.key);
        // The manifest states the default twice, as the property's declaration and as the initial
        // setting, and both have to agree with the constant in the code.
        EXPECT_EQ(manifest["ConfigurationProperties"][setting.key]["Default"].asInt64(), setting.defaultValue);
        EXPECT_EQ(manifest["ConfigurationSettings"][setting.key].asInt64(), setting.defaultValue);
        EXPECT_EQ((limits.*setting.get)(), setting.defaultValue);
        // 2^34 + 1 would become 1 if it were cut to 32 bits, so any narrowing on the way shows.
        // The getter follows the change without a second InitSettings.
        state.SetInt64(setting.key, (int64_t{1} << 34) + 1);
        EXPECT_EQ((limits.*setting.get)(), (int64_t{1} << 34) + 1);
        state.SetInt64(setting.key, 0);
        EXPECT_EQ((limits.*setting.get)(), setting.defaultValue);
    }
    limits.ClearSettings();
}

}  // namespace
}  // namespace qv
