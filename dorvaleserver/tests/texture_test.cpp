// Texture loading from arrays, files and embedded model images. No GL.
#include <gtest/gtest.h>

#include <assimp/texture.h>
#include <stb_image_write.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dorvaleserver/scene/resources/texture.h>
#include <gltestsupport/logrecorder.h>

#include "resourcetestsupport.h"

namespace qv {
namespace {

// Copies the stored bytes out, so that one EXPECT_EQ compares length and content and prints both
// on a mismatch. Callers assert that the load succeeded first: after a refused load GetPixels() is
// null and there is no image to copy.
std::vector<uint8_t> Pixels(const Texture& texture) {
    return std::vector<uint8_t>(texture.GetPixels(), texture.GetPixels() + texture.GetByteCount());
}

TEST(TextureTest, ArraysAreCopiedAndFlipped) {
    struct Case {
        uint32_t width, height, components;
        std::vector<uint8_t> in;
        // Exactly width * height * components bytes, so comparing it also checks GetByteCount().
        // In the last case that is 1 * 2 * 2 = 4 bytes, and the trailing 99 must not appear.
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        // 3 x 2 RGB: the two rows swap.
        {3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // One row stays.
        {2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Three rows: the middle one stays.
        {1, 3, 1, {1, 2, 3}, {3, 2, 1}},
        // A buffer larger than the image: only the image is taken.
        {1, 2, 2, {1, 2, 3, 4, 99}, {3, 4, 1, 2}},
    };
    for (const Case& c : cases) {
        Texture texture;
        // An ASSERT, since the pixel comparison below needs a loaded image.
        ASSERT_TRUE(texture.LoadTextureFromArray("array", c.width, c.height, c.components, c.in.data(), c.in.size()));
        EXPECT_EQ(texture.GetName(), "array");
        EXPECT_EQ(texture.GetWidth(), static_cast<int32_t>(c.width));
        EXPECT_EQ(texture.GetHeight(), static_cast<int32_t>(c.height));
        EXPECT_EQ(texture.GetComponents(), static_cast<int32_t>(c.components));
        EXPECT_EQ(Pixels(texture), c.out);
    }
}

TEST(TextureTest, ArraysThatDoNotHoldTheImageAreRefused) {
    // 64 bytes are exactly a 4 x 4 x 4 image, so the cases of that size fail only through the one
    // argument they spoil.
    const std::vector<uint8_t> buffer(64, 7);
    struct Case {
        uint32_t width, height, components;
        const uint8_t* pixels;
        // The size claimed to the loader, not that of the buffer. The two SIZE_MAX cases claim
        // more than there is, so that a plain "too few bytes" test cannot be what refuses them.
        // With 64-bit arithmetic (2^32 - 1)^2 * 4 wraps to 2^64 - 2^35 + 4, which is below
        // SIZE_MAX: a wrapped product would be let through. The 2 x 2 x 5 case needs only 20 of
        // its 64 bytes, so just its channel count is wrong.
        size_t byteCount;
    };
    const Case cases[] = {
        {4, 4, 4, buffer.data(), 63},                   // one byte short
        {4, 4, 4, buffer.data(), 0},                    // empty buffer
        {4, 4, 4, nullptr, 64},                         // no buffer
        {0, 4, 4, buffer.data(), 64},                   // no width
        {4, 0, 4, buffer.data(), 64},                   // no height
        {4, 4, 0, buffer.data(), 64},                   // no channels
        {2, 2, 5, buffer.data(), 64},                   // not an 8-bit texel
        {0xFFFFFFFFu, 0xFFFFFFFFu, 4, buffer.data(), SIZE_MAX},  // 2^66 bytes
        {0x80000000u, 1, 1, buffer.data(), SIZE_MAX},   // wider than the 32-bit size field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.components << " in "
                                        << c.byteCount);
        // Made anew for each case and before the load, so the count below covers this load alone.
        test::LogRecorder log;
        Texture texture;
        EXPECT_FALSE(texture.LoadTextureFromArray("refused", c.width, c.height, c.components, c.pixels, c.byteCount));
        // A refused load leaves the fresh texture as it was: no pixels and no name.
        EXPECT_EQ(texture.GetPixels(), nullptr);
        EXPECT_EQ(texture.GetName(), "");
        EXPECT_EQ(log.Texts(kLogError).size(), 1u);
    }
}

TEST(TextureTest, FilesDecodeWithTheirOwnChannelsAndFlip) {
    test::TempDirectory directory;
    // Rows top to bottom: red, green.
    const uint8_t rgb[] = {255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0};
    const uint8_t grey[] = {10, 20, 30, 40};
    // The last argument is the row stride in bytes: 2 texels * 3 channels = 6 here, 2 * 1 = 2 for
    // the grey image. PNG is lossless, so the decoded bytes can be compared exactly.
    ASSERT_NE(stbi_write_png(directory.Path("rgb.png").c_str(), 2, 2, 3, rgb, 6), 0);
    ASSERT_NE(stbi_write_png(directory.Path("grey.png").c_str(), 2, 2, 1, grey, 2), 0);

    Texture texture;
    ASSERT_TRUE(texture.LoadTexture("rgb", directory.Path("rgb.png")));
    EXPECT_EQ(texture.GetName(), "rgb");
    EXPECT_EQ(texture.GetWidth(), 2);
    EXPECT_EQ(texture.GetHeight(), 2);
    EXPECT_EQ(texture.GetComponents(), 3);
    // Bottom row first.
    EXPECT_EQ(Pixels(texture), (std::vector<uint8_t>{0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0}));

    Texture greyTexture;
    ASSERT_TRUE(greyTexture.LoadTexture("grey", directory.Path("grey.png")));
    // The single channel is kept, not widened to RGB.
    EXPECT_EQ(greyTexture.GetComponents(), 1);
    // Rows {10, 20} and {30, 40} swap, while the order within a row stays.
    EXPECT_EQ(Pixels(greyTexture), (std::vector<uint8_t>{30, 40, 10, 20}));
}

// A model or a client names the file: whatever it is, the load fails with one
// error saying why, and never blocks on a FIFO or reads a device without end.
TEST(TextureTest, BrokenMissingAndSpecialFilesAreRefused) {
    test::TempDirectory directory;
    // A correct eight-byte PNG signature with junk after it: recognising the format is not enough,
    // decoding has to fail.
    std::ofstream(directory.Path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
    // The unnamed stream creates the file and closes it at once, leaving it with zero bytes.
    std::ofstream(directory.Path("empty.png"), std::ios::binary);
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a loader that
    // just opened the path would hang the test.
    ASSERT_EQ(mkfifo(directory.Path("fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", directory.Path("zero.png").c_str()), 0);
    ASSERT_EQ(mkdir(directory.Path("i.png").c_str(), 0700), 0);
    const std::string notRegular = ", the file is not a regular file";
    // Each path with the ending its error message must have. An empty ending means the message
    // stops after the path.
    const std::pair<std::string, std::string> cases[] = {
        {directory.Path("missing.png"), ", the file does not exist"},
        {directory.Path("broken.png"), ""},
        {directory.Path("empty.png"), ""},
        {directory.Path(""), notRegular},
        {directory.Path("i.png"), notRegular},
        {directory.Path("fifo.png"), notRegular},
        {directory.Path("zero.png"), notRegular},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        test::LogRecorder log;
        Texture texture;
        EXPECT_FALSE(texture.LoadTexture("bad", path));
        EXPECT_EQ(texture.GetPixels(), nullptr);
        // Comparing the whole list checks the wording and also that nothing else was logged as an
        // error.
        EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{"Failed to load texture " + path + reason}));
    }
}

TEST(TextureTest, UncompressedEmbeddedTexturesReadTexelsByChannel) {
    struct Case {
        const char* hint;
        int32_t components;
        std::vector<uint8_t> pixels;
    };
    // Two texels, no flip; aiTexel keeps blue, green, red, alpha in memory.
    const Case cases[] = {
        {"rgba8888", 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"rgba8880", 3, {1, 2, 3, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        test::EmbeddedTexture embedded(2, 1, c.hint);
        // Blue 3, green 2, red 1, alpha 4 must come out as 1, 2, 3, 4. With "rgba8880" the alpha
        // is left out, which gives 1, 2, 3 and then 5, 6, 7.
        embedded.texture->pcData[0] = aiTexel{3, 2, 1, 4};  // b, g, r, a
        embedded.texture->pcData[1] = aiTexel{7, 6, 5, 8};
        Texture texture;
        ASSERT_TRUE(texture.LoadEmbeddedTexture("*0", "room.fbx", embedded.texture));
        // The name joins the model's name, "_tex_" and the texture's reference, so "*0" of two
        // differently named models gives two names.
        EXPECT_EQ(texture.GetName(), "room.fbx_tex_*0");
        EXPECT_EQ(texture.GetWidth(), 2);
        EXPECT_EQ(texture.GetHeight(), 1);
        EXPECT_EQ(texture.GetComponents(), c.components);
        EXPECT_EQ(Pixels(texture), c.pixels);
    }
}

TEST(TextureTest, UnsupportedHintsAndMissingDataAreRefused) {
    // Near misses of the two hints accepted above: another channel order, other bit depths, no
    // hint, and one digit short.
    for (const char* hint : {"argb8888", "rgba5650", "", "rgba888"}) {
        SCOPED_TRACE(hint);
        test::LogRecorder log;
        test::EmbeddedTexture embedded(1, 1, hint);
        Texture texture;
        EXPECT_FALSE(texture.LoadEmbeddedTexture("*1", "m.obj", embedded.texture));
        EXPECT_EQ(log.Texts(kLogError),
                  (std::vector<std::string>{std::string("Unsupported format hint for embedded texture: [") + hint + "]"}));
    }
    test::LogRecorder log;
    Texture texture;
    // A null texture has to be refused with an error, not dereferenced.
    EXPECT_FALSE(texture.LoadEmbeddedTexture("*0", "m.obj", nullptr));
    EXPECT_EQ(log.Texts(kLogError).size(), 1u);
}

TEST(TextureTest, CompressedEmbeddedTexturesDecodeFromMemory) {
    // A 1 x 2 RGBA PNG, top row red.
    const uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
    std::vector<uint8_t> png;
    // stb hands over encoded bytes through this callback, possibly in several pieces, so each call
    // appends. The lambda captures nothing, as it must convert to a plain function pointer; the
    // vector arrives through context.
    auto append = [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(context);
        bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    };
    ASSERT_NE(stbi_write_png_to_func(append, &png, 1, 2, 4, rgba, 4), 0);
    test::EmbeddedTexture embedded(png);

    struct Case {
        const char* path;
        const char* name;
    };
    // The name takes the reference's file-name part, wherever it resolved.
    const Case cases[] = {
        {"*0", "room.fbx_tex_*0"},
        {"/models/rooms/*0", "room.fbx_tex_*0"},
        {"C:\\models\\*0", "room.fbx_tex_*0"},
    };
    // All three loads read the same embedded object, so a load must not use up or alter its data.
    for (const Case& c : cases) {
        Texture texture;
        ASSERT_TRUE(texture.LoadEmbeddedTexture(c.path, "room.fbx", embedded.texture));
        EXPECT_EQ(texture.GetName(), c.name);
        EXPECT_EQ(texture.GetComponents(), 4);
        // Flipped: the bottom (blue) row first.
        EXPECT_EQ(Pixels(texture), (std::vector<uint8_t>{0, 0, 255, 128, 255, 0, 0, 255}));
    }

    // Five bytes that form no image.
    test::EmbeddedTexture garbage(std::vector<uint8_t>{1, 2, 3, 4, 5});
    test::LogRecorder log;
    Texture texture;
    EXPECT_FALSE(texture.LoadEmbeddedTexture("*1", "room.fbx", garbage.texture));
    // The error names the bare reference, not the combined texture name.
    EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{"Failed to load embedded texture *1"}));
}

}  // namespace
}  // namespace qv
