// The file link: colour order, refused items, and files that cannot be
// written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include <resourcesharingservice/filelink.h>

namespace qv::graphics::ResourceSharingService {
namespace {

// Each test sends an item through a FileLink into a directory made for that test alone, then looks
// at the disk: Load decodes a written image, and access shows that a refused or failed send left
// nothing behind. Item points into a vector the test owns, so that vector must outlive the item
// and keep its storage until Send returns.
class FileLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/filelinkXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // A 2 x 2 item: row 0 (bottom) red, green; row 1 (top) blue, white.
    static SerializedResource Item(qv::rss::SurfaceResourceFormat format, std::vector<uint8_t>& pixels) {
        // Four bytes a pixel, bottom row first. The last pixel's alpha of 128 shows that alpha is
        // carried through instead of being filled with 255.
        pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
        SerializedResource item;
        item.message.mutable_surface_info()->set_format(format);
        item.message.mutable_surface_info()->set_width(2);
        item.message.mutable_surface_info()->set_height(2);
        item.data = pixels.data();
        item.size = pixels.size();
        return item;
    }

    // The image top-down, as stb_image reads it, 4 bytes a pixel.
    static std::vector<uint8_t> Load(const std::string& path) {
        int width = 0, height = 0, components = 0;
        // Asking for 4 components makes stb_image add an alpha byte where the file has none. A
        // file it cannot read gives null and so an empty result, which equals no expected image.
        stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &components, 4);
        std::vector<uint8_t> result;
        if (pixels != nullptr) {
            result.assign(pixels, pixels + width * height * 4);
            stbi_image_free(pixels);
        }
        return result;
    }

    std::string m_dir;
};

TEST_F(FileLinkTest, RedFirstIsWrittenAsItIsAndBlueFirstSwapped) {
    FileLink link;
    std::vector<uint8_t> pixels;
    const std::string path = m_dir + "/frame.tga";
    // Top-down: the item's row 1 first.
    const std::vector<uint8_t> topDown = {0, 0, 255, 255, 255, 255, 255, 128, 255, 0, 0, 255, 0, 255, 0, 255};
    for (auto format : {qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, qv::rss::SURFACE_RESOURCE_FORMAT_SRGB8_ALPHA8}) {
        ASSERT_TRUE(link.Send(path, {Item(format, pixels)}));
        EXPECT_EQ(Load(path), topDown) << format;
    }
    // Still zero after two sends: the red-first formats do not use the conversion buffer.
    EXPECT_EQ(link.GetConvertBufferSize(), 0u);

    ASSERT_TRUE(link.Send(path, {Item(qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8, pixels)}));
    // Bytes 0 and 2 of each pixel change places: the item's third pixel, 0 0 255 255, comes first
    // in the file and reads back as 255 0 0 255.
    const std::vector<uint8_t> swapped = {255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 255, 255, 0, 255, 0, 255};
    EXPECT_EQ(Load(path), swapped);
    EXPECT_EQ(link.GetConvertBufferSize(), 16u);
    // The source is left alone; no half-written file stays beside the image.
    EXPECT_EQ(pixels[0], 255);
    EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
}

TEST_F(FileLinkTest, RefusedItemsAndEmptyPaths) {
    FileLink link;
    std::vector<uint8_t> pixels;
    const std::string path = m_dir + "/frame.tga";
    // An empty path counts as success, unlike the refusals below.
    EXPECT_TRUE(link.Send("", {Item(qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, pixels)}));

    struct Case {
        const char* what;
        qv::rss::SurfaceResourceFormat format;
        int width;
        uint64_t size;
    };
    const Case cases[] = {
        {"depth", qv::rss::SURFACE_RESOURCE_FORMAT_DEPTH32F, 2, 16},
        {"one channel", qv::rss::SURFACE_RESOURCE_FORMAT_R8, 2, 16},
        {"short payload", qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, 2, 15},
        {"short blue-first payload", qv::rss::SURFACE_RESOURCE_FORMAT_BGRA8, 2, 12},
        {"no width", qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, 0, 16},
        {"negative width", qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, -2, 16},
    };
    for (const Case& c : cases) {
        SerializedResource item = Item(c.format, pixels);
        // Item describes a valid 2 x 2 picture of 2 * 2 * 4 = 16 bytes; overriding width and size
        // afterwards leaves one fault in each case, such as 15 bytes where 16 are needed.
        item.message.mutable_surface_info()->set_width(c.width);
        item.size = c.size;
        EXPECT_FALSE(link.Send(path, {item})) << c.what;
    }
    // The path was never written by an earlier case, so one existence check after the loop covers
    // all the refusals.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(link.GetConvertBufferSize(), 0u);
    std::vector<SerializedResource> received;
    EXPECT_FALSE(link.Receive(path, &received));
}

TEST_F(FileLinkTest, AnUnwritablePathFails) {
    FileLink link;
    std::vector<uint8_t> pixels;
    const SerializedResource item = Item(qv::rss::SURFACE_RESOURCE_FORMAT_RGBA8, pixels);
    EXPECT_FALSE(link.Send(m_dir + "/missing/frame.tga", {item}));
    // A directory in the way of the rename.
    ASSERT_EQ(mkdir((m_dir + "/taken").c_str(), 0700), 0);
    // With an entry inside, the directory cannot be cleared by a plain remove either, so the final
    // name stays blocked.
    ASSERT_EQ(mkdir((m_dir + "/taken/inner").c_str(), 0700), 0);
    EXPECT_FALSE(link.Send(m_dir + "/taken", {item}));
    EXPECT_NE(access((m_dir + "/taken.part").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
