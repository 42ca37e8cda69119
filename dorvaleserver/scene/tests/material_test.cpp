// Materials: defaults, model materials with their colours and textures, and
// the scene's texture loaders that share textures by name. No GL.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>
#include <stb_image_write.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <gltestsupport/logrecorder.h>

#include <dorvalescenetestsupport/resourcetestsupport.h>

namespace qv {
namespace {

// The sRGB to linear curve for one channel from 0 to 1, kept here so that expected values do not
// come from Material itself. Up to 0.04045 it is a straight line, so 0.04 gives about 0.0031;
// above that it is a power curve, so 0.5 gives about 0.214.
float MaterialLinear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Writes a 2 x 2 RGB image with every byte equal to value, so a single pixel byte tells which file
// a texture came from. It returns void because ASSERT macros need that; a failure leaves only this
// helper, and the calling test runs on.
void WritePng(const std::string& path, uint8_t value) {
    const uint8_t pixels[4 * 3] = {value, value, value, value, value, value,
                                   value, value, value, value, value, value};
    // The last argument is the row stride, 2 pixels of 3 bytes. stb returns 0 when the write
    // fails.
    ASSERT_NE(stbi_write_png(path.c_str(), 2, 2, 3, pixels, 6), 0) << path;
}

// Binary mode keeps the text byte for byte. The temporary stream is closed at the end of the
// statement, so the file is complete before anything reads it.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MaterialTest, DefaultsAndCopies) {
    Material material("plain");
    EXPECT_EQ(material.GetAmbient(), glm::vec4(1.0f));
    EXPECT_EQ(material.GetDiffuse(), glm::vec4(1.0f));
    EXPECT_EQ(material.GetEmissive(), glm::vec4(1.0f));
    EXPECT_EQ(material.GetSpecular(), glm::vec4(1.0f));
    EXPECT_EQ(material.GetShininess(), 1.0f);
    EXPECT_EQ(material.GetDiffuseTexture(), nullptr);
    // Succeeds with no texture set.
    EXPECT_TRUE(material.InitGfx());

    Material other("other");
    other.SetDiffuse(glm::vec4(0.1f, 0.2f, 0.3f, 0.5f));
    other.SetShininess(32.0f);
    // The texture is never given pixels, since only its pointer is compared.
    auto texture = std::make_shared<Texture>();
    other.SetSpecularTexture(texture);
    material.CopyProperties(other);
    // The name and id are the material's identity and stay its own; colours, shininess and
    // textures are taken over.
    EXPECT_EQ(material.GetName(), "plain");
    EXPECT_NE(material.GetID(), other.GetID());
    EXPECT_EQ(material.GetDiffuse(), other.GetDiffuse());
    EXPECT_EQ(material.GetShininess(), 32.0f);
    // Textures are shared, not copied.
    EXPECT_EQ(material.GetSpecularTexture(), texture);
}

TEST(MaterialTest, ModelColoursAreLinearised) {
    aiMaterial empty;
    // Model and scene may be null here because the material refers to no texture. Properties that
    // are absent leave the defaults in place.
    Material defaults("dir/", "m.obj", "empty", nullptr, &empty, nullptr);
    EXPECT_EQ(defaults.GetDiffuse(), glm::vec4(1.0f));
    EXPECT_EQ(defaults.GetShininess(), 1.0f);
    EXPECT_EQ(defaults.GetAmbientTexture(), nullptr);

    aiMaterial coloured;
    // Each channel tests a different path: 0.5 takes the power curve, 0.04 lies just under the
    // limit of the straight part, 1.0 maps to itself, and alpha must pass through unconverted.
    const aiColor4D diffuse(0.5f, 0.04f, 1.0f, 0.25f);
    const aiColor4D emissive(0.2f, 0.2f, 0.2f, 1.0f);
    const float shininess = 12.5f;
    // These are Assimp's own property keys written out; the two zeros are the texture type and
    // index, which colours and shininess do not use.
    coloured.AddProperty(&diffuse, 1, "$clr.diffuse", 0, 0);
    coloured.AddProperty(&emissive, 1, "$clr.emissive", 0, 0);
    coloured.AddProperty(&shininess, 1, "$mat.shininess", 0, 0);
    Material material("dir/", "m.obj", "coloured", nullptr, &coloured, nullptr);
    EXPECT_FLOAT_EQ(material.GetDiffuse().r, MaterialLinear(0.5f));
    // Worked out without the helper, so the straight part of the curve is pinned down on its own.
    EXPECT_FLOAT_EQ(material.GetDiffuse().g, 0.04f / 12.92f);
    EXPECT_FLOAT_EQ(material.GetDiffuse().b, 1.0f);
    EXPECT_FLOAT_EQ(material.GetDiffuse().a, 0.25f);
    EXPECT_FLOAT_EQ(material.GetEmissive().g, MaterialLinear(0.2f));
    // Colours the model does not give stay white, even when others are set.
    EXPECT_EQ(material.GetAmbient(), glm::vec4(1.0f));
    EXPECT_EQ(material.GetSpecular(), glm::vec4(1.0f));
    EXPECT_FLOAT_EQ(material.GetShininess(), 12.5f);
}

// Loads an OBJ file with its MTL and makes the materials the way the model
// loader does.
std::vector<std::shared_ptr<Material>> LoadModelMaterials(Scene& scene, const std::string& directory,
                                                          const std::string& fileName) {
    // The importer owns the model and frees it when this function returns. The materials are used
    // after that, so their constructor must take all it needs from the model.
    Assimp::Importer importer;
    // The path is joined without a separator, so directory has to end in a slash. The 0 asks for
    // no post-processing.
    const aiScene* model = importer.ReadFile(directory + fileName, 0);
    EXPECT_NE(model, nullptr) << importer.GetErrorString();
    std::vector<std::shared_ptr<Material>> materials;
    // A function that returns a value cannot use ASSERT, so a failed import is recorded above and
    // ends here with an empty list.
    if (model == nullptr) {
        return materials;
    }
    for (unsigned i = 0; i < model->mNumMaterials; ++i) {
        aiString name;
        model->mMaterials[i]->Get(AI_MATKEY_NAME, name);
        materials.push_back(std::make_shared<Material>(directory, fileName, name.C_Str(), model,
                                                       model->mMaterials[i], &scene));
    }
    return materials;
}

// Looking up by name keeps the tests independent of how many materials the importer makes and in
// what order. The first match wins, and null means none.
std::shared_ptr<Material> Named(const std::vector<std::shared_ptr<Material>>& materials, const std::string& name) {
    for (const auto& material : materials) {
        if (material->GetName() == name) {
            return material;
        }
    }
    return nullptr;
}

TEST(MaterialTest, ModelTexturesAreFoundAndSharedByFileName) {
    test::TempDirectory root;
    ASSERT_TRUE(MakeDirectory(root.Path("a")));
    ASSERT_TRUE(MakeDirectory(root.Path("a/textures")));
    ASSERT_TRUE(MakeDirectory(root.Path("b")));
    // The two wood.png files hold different bytes, 10 and 30, so the pixel checked later shows
    // which of them was loaded.
    WritePng(root.Path("a/textures/wood.png"), 10);
    WritePng(root.Path("a/textures/bump.png"), 20);
    WritePng(root.Path("b/wood.png"), 30);
    WriteText(root.Path("a/model.obj"), "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl woodA\nf 1 2 3\n");
    // Written with backslashes and relative to the model.
    WriteText(root.Path("a/model.mtl"),
              "newmtl woodA\nKd 0.5 0.5 0.5\nNs 8\nmap_Kd textures\\wood.png\nnorm textures\\bump.png\n"
              "map_Ks textures\\missing.png\n");
    WriteText(root.Path("b/model.obj"), "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl woodB\nf 1 2 3\n");
    WriteText(root.Path("b/model.mtl"), "newmtl woodB\nmap_Kd wood.png\nmap_Ka wood.png\n");

    // Both models load into this one scene, because sharing happens through its resource manager.
    Scene scene;
    test::LogRecorder log;
    auto first = Named(LoadModelMaterials(scene, root.Path("a/"), "model.obj"), "woodA");
    auto second = Named(LoadModelMaterials(scene, root.Path("b/"), "model.obj"), "woodB");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    ASSERT_NE(first->GetDiffuseTexture(), nullptr);
    EXPECT_EQ(first->GetDiffuseTexture()->GetName(), "wood.png");
    // The 10 comes from the file in a/textures, so the backslash path was resolved against the
    // model's directory.
    EXPECT_EQ(first->GetDiffuseTexture()->GetPixels()[0], 10);
    ASSERT_NE(first->GetNormalTexture(), nullptr);
    EXPECT_EQ(first->GetNormalTexture()->GetName(), "bump.png");
    EXPECT_EQ(first->GetSpecularTexture(), nullptr);
    // Only missing.png fails. It leaves the specular texture null while the rest of the material
    // is still filled in.
    EXPECT_EQ(log.Count("Failed to load texture"), 1u);
    EXPECT_FLOAT_EQ(first->GetDiffuse().r, MaterialLinear(0.5f));
    EXPECT_FLOAT_EQ(first->GetShininess(), 8.0f);

    // A different file of the same name: the texture registered first serves.
    EXPECT_EQ(second->GetDiffuseTexture(), first->GetDiffuseTexture());
    EXPECT_EQ(second->GetAmbientTexture(), first->GetDiffuseTexture());
    // Four references resolve to two entries, wood.png and bump.png; the wood.png in b is never
    // registered.
    EXPECT_EQ(scene.GetResourceManager()->GetAllTextures().size(), 2u);
}

TEST(MaterialTest, EmbeddedReferencesMustNameAnEmbeddedTexture) {
    // A model that embeds one 1 x 1 RGBA texture.
    aiScene model;
    test::EmbeddedTexture* embedded = new test::EmbeddedTexture(1, 1, "rgba8888");
    model.mNumTextures = 1;
    // aiScene's destructor deletes each texture and then the array, so the array must come from
    // new[] and mNumTextures must match its length.
    model.mTextures = new aiTexture*[1]{embedded->texture};
    embedded->texture = nullptr;  // the scene owns it now
    delete embedded;

    struct Case {
        const char* reference;
        bool found;
    };
    // With one texture, only index 0 exists. 4294967296 is 2 to the power 32 and would wrap to 0
    // in 32 bits, while "*" and "*x" hold no number and must not be read as 0 either.
    const Case cases[] = {{"*0", true}, {"*1", false}, {"*4294967296", false}, {"*", false}, {"*x", false}};
    Scene scene;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        test::LogRecorder log;
        aiMaterial material;
        const aiString reference(c.reference);
        material.AddProperty(&reference, AI_MATKEY_TEXTURE_DIFFUSE(0));
        Material made("/models/", "room.fbx", "m", &model, &material, &scene);
        if (c.found) {
            ASSERT_NE(made.GetDiffuseTexture(), nullptr);
            // The model's file name is part of the texture's name. Textures are shared by name, so
            // without it "*0" of two models would collide.
            EXPECT_EQ(made.GetDiffuseTexture()->GetName(), "room.fbx_tex_*0");
            EXPECT_TRUE(log.Texts(kLogWarning).empty());
        } else {
            EXPECT_EQ(made.GetDiffuseTexture(), nullptr);
            // A bad reference costs one warning and the texture, but the material is still made.
            EXPECT_EQ(log.Texts(kLogWarning).size(), 1u);
        }
    }
    // Without a model to look in, no embedded texture can be had.
    aiMaterial material;
    const aiString reference("*0");
    material.AddProperty(&reference, AI_MATKEY_TEXTURE_DIFFUSE(0));
    // The first case registered a texture for this same file name and reference in this scene. It
    // must not be handed out when there is no model to back the reference.
    Material orphan("/models/", "room.fbx", "m", nullptr, &material, &scene);
    EXPECT_EQ(orphan.GetDiffuseTexture(), nullptr);
}

TEST(SceneTexturesTest, OneTexturePerName) {
    test::TempDirectory directory;
    WritePng(directory.Path("grid.png"), 50);
    Scene scene;
    Uuid first;
    Uuid second;
    // This overload takes the name from the last part of the path, here "grid.png", which is the
    // name the next call uses.
    ASSERT_TRUE(scene.LoadTexture(directory.Path("grid.png"), first));
    // The second load of the name loads nothing: even a missing path serves.
    ASSERT_TRUE(scene.LoadTexture("grid.png", directory.Path("gone.png"), second));
    EXPECT_EQ(first, second);
    auto texture = scene.GetResourceManager()->GetTextureByID(first);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetName(), "grid.png");

    const std::vector<uint8_t> pixels(2 * 2 * 4, 1);
    Uuid fromArray;
    Uuid again;
    ASSERT_TRUE(scene.LoadTextureFromArray("target", 2, 2, 4, pixels.data(), pixels.size(), fromArray));
    // Textures made from memory follow the same rule: a known name gives back the first id.
    ASSERT_TRUE(scene.LoadTextureFromArray("target", 2, 2, 4, pixels.data(), pixels.size(), again));
    EXPECT_EQ(fromArray, again);

    // A failed load registers nothing and leaves the id alone.
    test::LogRecorder log;
    // Starts nil and goes through both failing calls, so it shows that neither wrote an id.
    Uuid untouched;
    EXPECT_FALSE(scene.LoadTexture(directory.Path("none.png"), untouched));
    // A 2 x 2 image with 4 channels needs 16 bytes; 15 are offered, so the load is refused.
    EXPECT_FALSE(scene.LoadTextureFromArray("short", 2, 2, 4, pixels.data(), pixels.size() - 1, untouched));
    EXPECT_FALSE(untouched);
    // Just "grid.png" and "target": neither the repeated nor the failed loads added an entry.
    EXPECT_EQ(scene.GetResourceManager()->GetAllTextures().size(), 2u);
}

}  // namespace
}  // namespace qv
