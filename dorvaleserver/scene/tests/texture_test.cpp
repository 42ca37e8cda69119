// Texture loading from arrays, files and embedded model images. No GL.
#include <gtest/gtest.h>

#include <assimp/texture.h>
#include <stb_image_write.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalemodelimport/imagedecoder.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/resources/texturepixelbudget.h>
#include <gltestsupport/logrecorder.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalescenetestsupport/resourcetestsupport.h>

namespace qv {
namespace {

std::vector<uint8_t> Pixels(const Texture& texture) {
    return std::vector<uint8_t>(texture.GetPixels(), texture.GetPixels() + texture.GetByteCount());
}

TEST(TextureTest, ArraysAreCopiedAndFlipped) {
    struct Case {
        uint32_t width, height, components;
        std::vector<uint8_t> in;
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
        ASSERT_TRUE(texture.LoadTextureFromArray("array", c.width, c.height, c.components, c.in.data(), c.in.size()));
        EXPECT_EQ(texture.GetName(), "array");
        EXPECT_EQ(texture.GetWidth(), static_cast<int32_t>(c.width));
        EXPECT_EQ(texture.GetHeight(), static_cast<int32_t>(c.height));
        EXPECT_EQ(texture.GetComponents(), static_cast<int32_t>(c.components));
        EXPECT_EQ(Pixels(texture), c.out);
    }
}

TEST(TextureTest, ArraysThatDoNotHoldTheImageAreRefused) {
    const std::vector<uint8_t> buffer(64, 7);
    struct Case {
        uint32_t width, height, components;
        const uint8_t* pixels;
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
        test::LogRecorder log;
        Texture texture;
        EXPECT_FALSE(texture.LoadTextureFromArray("refused", c.width, c.height, c.components, c.pixels, c.byteCount));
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
    EXPECT_EQ(greyTexture.GetComponents(), 1);
    EXPECT_EQ(Pixels(greyTexture), (std::vector<uint8_t>{30, 40, 10, 20}));
}

// A model or a client names the file: whatever it is, the load fails with one
// error saying why (and, for a file it cannot read, what to do), and never
// blocks on a FIFO or reads a device without end.
TEST(TextureTest, BrokenMissingAndSpecialFilesAreRefused) {
    test::TempDirectory directory;
    std::ofstream(directory.Path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
    std::ofstream(directory.Path("empty.png"), std::ios::binary);
    ASSERT_EQ(mkfifo(directory.Path("fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", directory.Path("zero.png").c_str()), 0);
    ASSERT_EQ(mkdir(directory.Path("i.png").c_str(), 0700), 0);
    const std::string notRegular = ", the file is not a regular file; name an image file";
    const std::string notImage = ", it is not an image of a known format";
    const std::pair<std::string, std::string> cases[] = {
        {directory.Path("missing.png"),
         ", the file does not exist; put the image at that path, or name one that exists"},
        {directory.Path("broken.png"), notImage},
        {directory.Path("empty.png"), notImage},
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
        embedded.texture->pcData[0] = aiTexel{3, 2, 1, 4};  // b, g, r, a
        embedded.texture->pcData[1] = aiTexel{7, 6, 5, 8};
        Texture texture;
        ASSERT_TRUE(texture.LoadEmbeddedTexture("*0", "room.fbx", embedded.texture));
        EXPECT_EQ(texture.GetName(), "room.fbx_tex_*0");
        EXPECT_EQ(texture.GetWidth(), 2);
        EXPECT_EQ(texture.GetHeight(), 1);
        EXPECT_EQ(texture.GetComponents(), c.components);
        EXPECT_EQ(Pixels(texture), c.pixels);
    }
}

TEST(TextureTest, UnsupportedHintsAndMissingDataAreRefused) {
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
    EXPECT_FALSE(texture.LoadEmbeddedTexture("*0", "m.obj", nullptr));
    EXPECT_EQ(log.Texts(kLogError).size(), 1u);
}

TEST(TextureTest, CompressedEmbeddedTexturesDecodeFromMemory) {
    // A 1 x 2 RGBA PNG, top row red.
    const uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
    std::vector<uint8_t> png;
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
    for (const Case& c : cases) {
        Texture texture;
        ASSERT_TRUE(texture.LoadEmbeddedTexture(c.path, "room.fbx", embedded.texture));
        EXPECT_EQ(texture.GetName(), c.name);
        EXPECT_EQ(texture.GetComponents(), 4);
        // Flipped: the bottom (blue) row first.
        EXPECT_EQ(Pixels(texture), (std::vector<uint8_t>{0, 0, 255, 128, 255, 0, 0, 255}));
    }

    test::EmbeddedTexture garbage(std::vector<uint8_t>{1, 2, 3, 4, 5});
    test::LogRecorder log;
    Texture texture;
    EXPECT_FALSE(texture.LoadEmbeddedTexture("*1", "room.fbx", garbage.texture));
    EXPECT_EQ(log.Texts(kLogError), (std::vector<std::string>{
                                        "Failed to load embedded texture *1, it is not an image of a known format"}));
}

// ---- Bounds read from the header ------------------------------------------------

// Which road an encoded image takes: a file, or a compressed image a model
// embeds.
enum class ImageRoad { File, Embedded };

// Loads bytes as a texture by road under maxPixels; the error logged when
// refused.
bool LoadEncoded(const test::TempDirectory& directory, const std::string& bytes, ImageRoad road, int64_t maxPixels,
                 Texture& texture, std::string& outError) {
    test::LogRecorder log;
    bool loaded = false;
    if (road == ImageRoad::File) {
        const std::string path = directory.Path("image.bin");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        loaded = texture.LoadTexture("image", path, maxPixels);
    } else {
        test::EmbeddedTexture embedded(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        loaded = texture.LoadEmbeddedTexture("*0", "model.fbx", embedded.texture, maxPixels);
    }
    const std::vector<std::string> errors = log.Texts(kLogError);
    outError = errors.empty() ? "" : errors.front();
    EXPECT_EQ(errors.size(), loaded ? 0u : 1u);
    return loaded;
}

// Class of fault: a small file of any format that decodes to a huge picture
// (a 21 MB TGA of 23,170 x 23,170 held 2.2 GB). Every format the decoder
// reads, from a file and embedded in a model: at a bound of 64 x 64 pixels
// an image of 64 x 64 decodes, one a row or a column larger is refused with
// the bound named; a header alone that promises 4097 x 4096 or 16384 x 16384
// pixels is refused at the default bound the same way (decoding it would
// have failed otherwise, so the refusal came from the header), and one
// wider or taller than 16384 whatever the bound. PIC images are refused
// whole: the decoder's reader of them crashes on a truncated file.
TEST(TextureBoundsTest, EveryFormatIsBoundedFromItsHeaderBeforeDecoding) {
    constexpr int64_t kSmallBound = 64 * 64;
    const int64_t kDefault = InputLimits::kDefaultMaxImagePixels;
    struct Case {
        const char* label;
        int32_t width;
        int32_t height;
        bool wholeImage;  // else the header alone
        int64_t maxPixels;
        const char* refusal;  // a fragment of the error; null: loads
    };
    const Case cases[] = {
        {"at the bound", 64, 64, true, kSmallBound, nullptr},
        {"a column past it", 65, 64, true, kSmallBound, "more than MaxImagePixels (4096)"},
        {"a row past it", 64, 65, true, kSmallBound, "more than MaxImagePixels (4096)"},
        {"a row past the default", 4096, 4097, false, kDefault, "more than MaxImagePixels (16777216)"},
        {"a gibibyte's header", 16384, 16384, false, kDefault, "(268435456), more than MaxImagePixels (16777216)"},
        {"wider than a texture", 16385, 1, false, int64_t{1} << 40, "more than 16384 on a side"},
        {"taller than a texture", 1, 20000, false, int64_t{1} << 40, "more than 16384 on a side"},
    };
    test::TempDirectory directory;
    for (const test::ImageFileKind& kind : test::ImageFileKinds()) {
        for (const ImageRoad road : {ImageRoad::File, ImageRoad::Embedded}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << kind.name << (road == ImageRoad::File ? " file, " : " embedded, ")
                                                << c.label);
                const std::string bytes = c.wholeImage ? test::MakeImageFile(kind.format, c.width, c.height)
                                                       : test::MakeImageHeader(kind.format, c.width, c.height);
                ImageHeader header;
                ASSERT_EQ(ImageDecoder::ReadHeader(bytes, header), kind.read);
                Texture texture;
                std::string error;
                const bool loaded = LoadEncoded(directory, bytes, road, c.maxPixels, texture, error);
                if (!kind.read) {
                    // Refused whole, whatever its size: never decoded.
                    EXPECT_FALSE(loaded);
                    EXPECT_NE(error.find("it is a Softimage PIC image, a format not read"), std::string::npos)
                        << error;
                    continue;
                }
                ASSERT_EQ(header.width, c.width);
                ASSERT_EQ(header.height, c.height);
                if (c.refusal == nullptr) {
                    ASSERT_TRUE(loaded) << error;
                    EXPECT_EQ(texture.GetWidth(), c.width);
                    EXPECT_EQ(texture.GetHeight(), c.height);
                    ASSERT_NE(texture.GetPixels(), nullptr);
                    // One colour: 200, 100, 50 (HDR and JPEG round it).
                    EXPECT_NEAR(texture.GetPixels()[0], 200, 8);
                    EXPECT_NEAR(texture.GetPixels()[1], 100, 8);
                    EXPECT_NEAR(texture.GetPixels()[2], 50, 8);
                } else {
                    EXPECT_FALSE(loaded);
                    EXPECT_EQ(texture.GetPixels(), nullptr);
                    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
                }
            }
        }
    }
    // And an image at the default bound decodes whole.
    Texture largest;
    std::string error;
    ASSERT_TRUE(LoadEncoded(directory, test::MakeImageFile(test::ImageFileFormat::Png, 4096, 4096), ImageRoad::File,
                            kDefault, largest, error))
        << error;
    EXPECT_EQ(largest.GetByteCount(), size_t{4096} * 4096 * 3);
}

// Class of fault: a model naming many textures, each within the bound (six
// of 16,384^2 passed 4 GiB). The textures one load decodes share a budget:
// three of 64 x 64 fit a budget of three such, the fourth is refused naming
// the bound (a compressed or uncompressed embedded one too), an image that
// fails to decode gives its pixels back, a nested scope shares the outer
// account, and outside any scope nothing is counted.
TEST(TextureBoundsTest, OneLoadsTexturesShareOneBudget) {
    test::TempDirectory directory;
    const std::string png = test::MakeImageFile(test::ImageFileFormat::Png, 64, 64);
    constexpr int64_t kImage = 64 * 64;
    auto load = [&](std::string& error) {
        Texture texture;
        return LoadEncoded(directory, png, ImageRoad::File, InputLimits::kDefaultMaxImagePixels, texture, error);
    };
    std::string error;
    EXPECT_EQ(TexturePixelBudget::GetLeftPixels(), -1);
    {
        TexturePixelBudget::Scope scope(3 * kImage);
        {
            TexturePixelBudget::Scope nested(kImage / 2);  // the outer account holds
            EXPECT_TRUE(load(error)) << error;
        }
        EXPECT_EQ(TexturePixelBudget::GetLeftPixels(), 2 * kImage);
        // A header that promises 64 x 64 and a body that does not decode.
        Texture broken;
        std::string header = test::MakeImageHeader(test::ImageFileFormat::Png, 64, 64);
        EXPECT_FALSE(LoadEncoded(directory, header, ImageRoad::File, InputLimits::kDefaultMaxImagePixels, broken,
                                 error));
        EXPECT_NE(error.find("does not decode"), std::string::npos) << error;
        EXPECT_EQ(TexturePixelBudget::GetLeftPixels(), 2 * kImage);
        EXPECT_TRUE(load(error)) << error;
        EXPECT_TRUE(load(error)) << error;
        EXPECT_FALSE(load(error));
        EXPECT_NE(error.find("would pass MaxLoadTexturePixels (12288) for one load, 0 are left"), std::string::npos)
            << error;

        Texture embedded;
        EXPECT_FALSE(LoadEncoded(directory, png, ImageRoad::Embedded, InputLimits::kDefaultMaxImagePixels, embedded,
                                 error));
        EXPECT_NE(error.find("MaxLoadTexturePixels"), std::string::npos) << error;
        test::LogRecorder log;
        test::EmbeddedTexture texels(2, 2, "rgba8888");
        Texture uncompressed;
        EXPECT_FALSE(uncompressed.LoadEmbeddedTexture("*1", "model.fbx", texels.texture));
        ASSERT_EQ(log.Texts(kLogError).size(), 1u);
        EXPECT_NE(log.Texts(kLogError)[0].find("MaxLoadTexturePixels"), std::string::npos);
    }
    EXPECT_EQ(TexturePixelBudget::GetLeftPixels(), -1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(load(error)) << error;
    }
}

// ---- What a decode may hold ------------------------------------------------------

// Class of fault: compressed data that inflates far past what its header
// declares (a 2.5 MB PNG saying 1 x 1 inflated to 2.4 GiB, held for half a
// minute, and loaded without an error). Every format the decoder reads, and
// PNG's variants (palette, 16-bit interlaced, iPhone's raw deflate), with
// small and larger headers, data that says far more than the header: the
// decode never holds more than the header's budget, and comes out refused
// or at the header's size; a zlib stream that inflates past the picture is
// refused, through a file and embedded in a model, with the header named.
TEST(TextureBoundsTest, DataPastTheHeaderIsBoundedInEveryFormat) {
    constexpr uint64_t kInflatedZeros = uint64_t{64} << 20;
    constexpr uint64_t kExtraPixels = uint64_t{1} << 20;
    struct Case {
        std::string label;
        std::string bytes;
        bool inflates;  // a zlib stream: must be refused
    };
    std::vector<Case> cases;
    for (const test::ImageFileKind& kind : test::ImageFileKinds()) {
        if (!kind.read) {
            continue;
        }
        for (const int32_t side : {1, 8, 64}) {
            const bool png = kind.format == test::ImageFileFormat::Png;
            cases.push_back({std::string(kind.name) + " of " + std::to_string(side) + " x " + std::to_string(side),
                             test::MakeOverfullImage(kind.format, side, side, png ? kInflatedZeros : kExtraPixels),
                             png});
        }
    }
    struct PngVariant {
        const char* label;
        test::PngShape shape;
    };
    const PngVariant variants[] = {
        {"PNG palette", {1, 1, 3, 8, false, false, kInflatedZeros}},
        {"PNG grey 1-bit", {1, 1, 0, 1, false, false, kInflatedZeros}},
        {"PNG RGBA 16-bit interlaced", {64, 64, 6, 16, true, false, kInflatedZeros}},
        {"PNG iPhone", {1, 1, 6, 8, false, true, kInflatedZeros}},
        {"PNG iPhone interlaced", {64, 64, 6, 8, true, true, kInflatedZeros}},
    };
    for (const PngVariant& variant : variants) {
        cases.push_back({variant.label, test::MakePng(variant.shape), true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ImageHeader header;
        ASSERT_TRUE(ImageDecoder::ReadHeader(c.bytes, header));
        DecodedImage image;
        std::string error;
        ImageDecodeCost cost;
        const bool decoded =
            ImageDecoder::Decode(c.bytes, InputLimits::kDefaultMaxImagePixels, true, image, error, nullptr, &cost);
        EXPECT_EQ(cost.allowedBytes, ImageDecoder::DecodeBudgetBytes(header, c.bytes.size()));
        EXPECT_LE(cost.peakBytes, cost.allowedBytes);
        EXPECT_GT(cost.peakBytes, 0u);
        if (c.inflates) {
            EXPECT_FALSE(decoded);
            EXPECT_NE(error.find("its data would need more memory than its header's " + std::to_string(header.width) +
                                 " x " + std::to_string(header.height) + " pixels"),
                      std::string::npos)
                << error;
            EXPECT_NE(error.find("inflates past what the header declares"), std::string::npos) << error;
        } else if (decoded) {
            EXPECT_EQ(image.header.width, header.width);
            EXPECT_EQ(image.header.height, header.height);
        } else {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_EQ(image.pixels != nullptr, decoded);
    }

    // The refusal reaches a texture's log by both roads, the header named.
    test::TempDirectory directory;
    const std::string bomb = test::MakeOverfullImage(test::ImageFileFormat::Png, 1, 1, kInflatedZeros);
    for (const ImageRoad road : {ImageRoad::File, ImageRoad::Embedded}) {
        Texture texture;
        std::string error;
        EXPECT_FALSE(LoadEncoded(directory, bomb, road, InputLimits::kDefaultMaxImagePixels, texture, error));
        EXPECT_NE(error.find("its data would need more memory than its header's 1 x 1 pixels"), std::string::npos)
            << error;
        EXPECT_EQ(texture.GetPixels(), nullptr);
    }
}

// The budget leaves room for every image that holds what its header says:
// each format at 512 x 512 (per-pixel needs well past the fixed part), and
// PNG at its costliest (16-bit RGBA interlaced, whose inflated passes, the
// image and one pass are held at once) and its other kinds, decode within
// the budget their header sets.
TEST(TextureBoundsTest, EveryWholeImageDecodesWithinItsBudget) {
    constexpr int32_t kSide = 512;
    struct Case {
        std::string label;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (const test::ImageFileKind& kind : test::ImageFileKinds()) {
        if (kind.read) {
            cases.push_back({kind.name, test::MakeImageFile(kind.format, kSide, kSide)});
        }
    }
    for (const int colorType : {0, 2, 3, 4, 6}) {
        for (const int bitDepth : {8, 16}) {
            for (const bool interlaced : {false, true}) {
                if (colorType == 3 && bitDepth == 16) {
                    continue;  // a palette index has at most 8 bits
                }
                // iPhone's variant is left out: the decoder misreads some
                // valid raw deflate streams ("bad huffman code"), an error
                // of its own whatever the budget.
                test::PngShape shape{kSide, kSide, colorType, bitDepth, interlaced, false, 0};
                cases.push_back({"PNG type " + std::to_string(colorType) + ", " + std::to_string(bitDepth) +
                                     " bits" + (interlaced ? ", interlaced" : ""),
                                 test::MakePng(shape)});
            }
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DecodedImage image;
        std::string error;
        ImageDecodeCost cost;
        ASSERT_TRUE(
            ImageDecoder::Decode(c.bytes, InputLimits::kDefaultMaxImagePixels, true, image, error, nullptr, &cost))
            << error;
        EXPECT_EQ(image.header.width, kSide);
        EXPECT_EQ(image.header.height, kSide);
        EXPECT_LE(cost.peakBytes, cost.allowedBytes);
    }
}

// Decodes run on several threads at once (loads in parallel, image targets
// beside them), each under its own budget: threads decoding bombs and
// threads decoding whole images of the costliest kind at once, each again
// and again, see every bomb refused and every image decoded, none holding
// more than its own budget.
TEST(TextureBoundsTest, DecodesOnSeveralThreadsKeepTheirOwnBudgets) {
    const std::string bomb = test::MakeOverfullImage(test::ImageFileFormat::Png, 1, 1, uint64_t{16} << 20);
    const std::string image = test::MakePng(test::PngShape{256, 256, 6, 16, true, false, 0});
    constexpr int kRounds = 4;
    std::atomic<int> refused{0};
    std::atomic<int> decoded{0};
    std::atomic<int> overspent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string& bytes = t % 2 == 0 ? bomb : image;
            for (int round = 0; round < kRounds; ++round) {
                DecodedImage out;
                std::string error;
                ImageDecodeCost cost;
                const bool ok = ImageDecoder::Decode(bytes, InputLimits::kDefaultMaxImagePixels, round % 2 == 0, out,
                                                     error, nullptr, &cost);
                (ok ? decoded : refused).fetch_add(1);
                if (cost.peakBytes > cost.allowedBytes) {
                    overspent.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 2 * kRounds);
    EXPECT_EQ(decoded.load(), 2 * kRounds);
    EXPECT_EQ(overspent.load(), 0);
}

// Uncompressed texels a model embeds are bounded by the model's sizes.
TEST(TextureBoundsTest, UncompressedEmbeddedTexelsAreBoundedToo) {
    struct Case {
        unsigned width;
        unsigned height;
        bool loads;
    };
    for (const Case& c : {Case{8, 8, true}, Case{9, 8, false}, Case{8, 9, false}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        test::EmbeddedTexture texels(c.width, c.height, "rgba8880");
        test::LogRecorder log;
        Texture texture;
        EXPECT_EQ(texture.LoadEmbeddedTexture("*0", "model.fbx", texels.texture, 64), c.loads);
        if (!c.loads) {
            ASSERT_EQ(log.Texts(kLogError).size(), 1u);
            EXPECT_NE(log.Texts(kLogError)[0].find("more than MaxImagePixels (64)"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qv
