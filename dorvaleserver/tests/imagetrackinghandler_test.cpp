// The server's image-tracker handler on a running image-tracking device (the
// feature provider's runner, without a server or scene), and the image
// target gizmo's scale rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include <devicekind/kindtestsupport.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingcommandhandler.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <gltestsupport/logrecorder.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>

namespace qv {
namespace {

constexpr const char* kImageDeviceName = "ImageTrackingHandlerUnderTest";
constexpr uint64_t kNoHandle = ~uint64_t{0};

class ImageTrackerHandlerTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        KindTest::SetUp();
        ASSERT_TRUE(m_provider.RunDevice(LoadDataManifest("ImageTrackingSparseDevice.json", kImageDeviceName), nullptr));
        m_requests = std::make_unique<sd::test::KindClient>(*m_client, kImageDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    void TearDown() override {
        m_requests.reset();
        KindTest::TearDown();
    }

    // An add from an RGB array of width x height with byteCount bytes:
    // (result, handle).
    std::pair<int32_t, uint64_t> Add(uint32_t width, uint32_t height, size_t byteCount, int format = 1,
                                     uint64_t tracker = 8, float longerDimension = 0.5f) {
        sd::QVImageTrackerAddTargetFromArray add;
        add.mutable_tracker_handle()->set_handle(tracker);
        add.mutable_target_settings()->set_name("poster");
        add.mutable_target_settings()->set_longer_dimension(longerDimension);
        add.mutable_target_settings()->set_option_3(false);
        add.mutable_target_settings()->set_option_4(false);
        add.set_width(width);
        add.set_height(height);
        add.set_format(static_cast<sd::QVImageTrackerImageFormat>(format));
        add.set_image_data(std::string(byteCount, '\x40'));
        sd::test::KindClient::Answer answer;
        sd::QVImageTrackerAddTargetFromArray::Reply reply;
        EXPECT_TRUE(m_requests->Send(add.GetTypeName(), add, answer, &reply));
        EXPECT_EQ(answer.typeName, reply.GetTypeName()) << answer.errorText;
        return {reply.result(), reply.target_handle().handle()};
    }

    DorvaleImageTrackingFeatureProvider m_provider{nullptr};
    std::unique_ptr<sd::test::KindClient> m_requests;
};

TEST_F(ImageTrackerHandlerTest, HandlesAreLowestFreeFirstAndTheSetIsBounded) {
    using Result = std::pair<int32_t, uint64_t>;
    EXPECT_EQ(Add(2, 2, 12), Result(0, 0));
    EXPECT_EQ(Add(2, 2, 12), Result(0, 1));
    EXPECT_EQ(Add(2, 2, 12), Result(0, 2));

    sd::QVImageTrackerRemoveTarget remove;
    remove.mutable_tracker_handle()->set_handle(8);
    remove.mutable_target_handle()->set_handle(1);
    sd::QVImageTrackerRemoveTarget::Reply removed;
    ASSERT_TRUE(m_requests->Call(remove, removed));
    EXPECT_EQ(removed.result(), 0);
    ASSERT_TRUE(m_requests->Call(remove, removed));
    EXPECT_EQ(removed.result(), 4);
    EXPECT_EQ(Add(2, 2, 12), Result(0, 1));

    for (uint64_t handle = 3; handle < 1024; ++handle) {
        ASSERT_EQ(Add(1, 1, 3), Result(0, handle));
    }
    // The 1025th fails cleanly: the failure result and no handle.
    EXPECT_EQ(Add(1, 1, 3), Result(4, kNoHandle));

    // Destroy frees every handle whatever the tracker handle says.
    sd::QVImageTrackerDestroy destroy;
    destroy.mutable_tracker_handle()->set_handle(7);
    sd::QVImageTrackerDestroy::Reply destroyed;
    ASSERT_TRUE(m_requests->Call(destroy, destroyed));
    EXPECT_EQ(destroyed.result(), 4);
    EXPECT_EQ(Add(1, 1, 3), Result(0, 0));
}

TEST_F(ImageTrackerHandlerTest, BadImagesAreRefusedWithoutTakingAHandle) {
    using Result = std::pair<int32_t, uint64_t>;
    struct Case {
        uint32_t width;
        uint32_t height;
        size_t bytes;
        int format;
        Result expected;
    };
    const Case cases[] = {
        {2, 2, 11, 1, {4, kNoHandle}},          // short
        {2, 2, 13, 1, {4, kNoHandle}},          // oversized
        {0x10000, 0x10000, 12, 2, {4, kNoHandle}},  // a product far beyond the data
        {0, 2, 0, 1, {4, kNoHandle}},           // no pixels
        {2, 2, 12, 3, {5, kNoHandle}},          // a format outside the enumeration
        {2, 2, 4, 0, {0, 0}},                   // grey, one byte a pixel
        {2, 2, 16, 2, {0, 1}},                  // RGBA
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Add(c.width, c.height, c.bytes, c.format), c.expected) << c.width << "x" << c.height << " " << c.bytes;
    }
}

// An add names the tracker it adds to: one never created, or a target size
// that is no number, is refused with failure and takes no handle.
TEST_F(ImageTrackerHandlerTest, AnAddToAnUnknownTrackerOrOfNoSizeIsRefused) {
    using Result = std::pair<int32_t, uint64_t>;
    EXPECT_EQ(Add(2, 2, 12, 1, 12345), Result(4, kNoHandle));
    EXPECT_EQ(Add(2, 2, 12, 1, 7), Result(4, kNoHandle));
    EXPECT_EQ(Add(2, 2, 12, 1, kNoHandle), Result(4, kNoHandle));
    EXPECT_EQ(Add(2, 2, 12, 1, 8, std::numeric_limits<float>::quiet_NaN()), Result(4, kNoHandle));
    EXPECT_EQ(Add(2, 2, 12, 1, 8, std::numeric_limits<float>::infinity()), Result(4, kNoHandle));

    sd::QVImageTrackerAddTargetFromImageFile file;
    file.mutable_tracker_handle()->set_handle(9);
    file.mutable_target_settings()->set_name("poster");
    file.mutable_target_settings()->set_longer_dimension(1.0f);
    file.mutable_target_settings()->set_option_3(false);
    file.mutable_target_settings()->set_option_4(false);
    // A file that opens as an image (a one-pixel PPM): only the tracker is
    // wrong.
    const std::string path = ::testing::TempDir() + "imagetrackinghandler_pixel.ppm";
    {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n1 1\n255\n" << std::string(3, '\x40');
    }
    file.set_file_path(path);
    sd::QVImageTrackerAddTargetFromImageFile::Reply fromFile;
    ASSERT_TRUE(m_requests->Call(file, fromFile));
    EXPECT_EQ(fromFile.result(), 4);
    EXPECT_EQ(fromFile.target_handle().handle(), kNoHandle);

    // Nothing was taken: the first add to the tracker gets the first handle.
    EXPECT_EQ(Add(2, 2, 12), Result(0, 0));
}

TEST_F(ImageTrackerHandlerTest, TrackerCommandsAndStaticData) {
    sd::QVImageTrackerCreate create;
    create.mutable_settings()->set_option_1(1);
    create.mutable_settings()->set_option_2(false);
    sd::QVImageTrackerCreate::Reply created;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_requests->Call(create, created));
        EXPECT_EQ(created.result(), 0);
        EXPECT_EQ(created.tracker_handle().handle(), 8u);
    }
    sd::QVImageTrackerInitSettings init;
    sd::QVImageTrackerInitSettings::Reply settings;
    ASSERT_TRUE(m_requests->Call(init, settings));
    EXPECT_EQ(settings.settings().option_1(), 25u);

    std::shared_ptr<sd::ImageTrackingSparseDevice> device = m_provider.GetImageTrackingSparseDevice();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->AddTarget(5, sd::ImageTrackingSparseDevice::TargetFrameUID(5)));
    sd::QVImageTrackerGetTargetStaticData query;
    query.mutable_tracker_handle()->set_handle(8);
    query.mutable_target_handle()->set_handle(5);
    sd::QVImageTrackerGetTargetStaticData::Reply data;
    ASSERT_TRUE(m_requests->Call(query, data));
    EXPECT_EQ(data.result(), 0);
    ASSERT_EQ(data.static_data().coordinate_frame_uid().data_size(), 2);
    EXPECT_EQ(data.static_data().coordinate_frame_uid().data(0), 4u);
    EXPECT_EQ(data.static_data().coordinate_frame_uid().data(1), 5u);
    query.mutable_target_handle()->set_handle(6);
    ASSERT_TRUE(m_requests->Call(query, data));
    EXPECT_EQ(data.result(), 4);
    EXPECT_EQ(data.static_data().coordinate_frame_uid().data(1), 0u);

    // A file that does not open as an image takes no handle.
    sd::QVImageTrackerAddTargetFromImageFile file;
    file.mutable_tracker_handle()->set_handle(8);
    file.mutable_target_settings()->set_name("missing");
    file.mutable_target_settings()->set_longer_dimension(1.0f);
    file.mutable_target_settings()->set_option_3(false);
    file.mutable_target_settings()->set_option_4(false);
    file.set_file_path("/nonexistent/poster.png");
    sd::QVImageTrackerAddTargetFromImageFile::Reply fromFile;
    ASSERT_TRUE(m_requests->Call(file, fromFile));
    EXPECT_EQ(fromFile.result(), 4);
    EXPECT_EQ(fromFile.target_handle().handle(), kNoHandle);
}

// The client names any path. A directory ended the server (an uncaught read
// exception), /dev/zero and a FIFO nobody writes held the device for ever:
// each is answered with the failure result, no handle taken, and the device
// still answers after them.
TEST_F(ImageTrackerHandlerTest, ImageFilesThatAreNotRegularOrTooLargeAreRefused) {
    char name[] = "/tmp/qvimagefileXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = std::string(name) + "/";
    ASSERT_EQ(mkdir((dir + "i.png").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir + "fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir + "zero.png").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (dir + "random.png").c_str()), 0);
    // Sparse: refused by its size before a byte is read.
    const int large = open((dir + "large.png").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(large, 0);
    ASSERT_EQ(ftruncate(large, static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
    close(large);
    // One pixel wider than the tracker takes from an array, and a good one.
    const std::vector<uint8_t> row(16385 * 3, 128);
    ASSERT_NE(stbi_write_png((dir + "wide.png").c_str(), 16385, 1, 3, row.data(), 16385 * 3), 0);
    ASSERT_NE(stbi_write_png((dir + "good.png").c_str(), 2, 1, 3, row.data(), 6), 0);

    auto addFromFile = [&](const std::string& path) {
        sd::QVImageTrackerAddTargetFromImageFile file;
        file.mutable_tracker_handle()->set_handle(8);
        file.mutable_target_settings()->set_name("poster");
        file.mutable_target_settings()->set_longer_dimension(1.0f);
        file.mutable_target_settings()->set_option_3(false);
        file.mutable_target_settings()->set_option_4(false);
        file.set_file_path(path);
        sd::QVImageTrackerAddTargetFromImageFile::Reply reply;
        EXPECT_TRUE(m_requests->Call(file, reply));
        return std::pair<int32_t, uint64_t>(reply.result(), reply.target_handle().handle());
    };
    using Result = std::pair<int32_t, uint64_t>;
    for (const std::string& path : {dir + "i.png", std::string("/"), dir, dir + "fifo.png", dir + "zero.png",
                                    std::string("/dev/zero"), dir + "random.png", std::string("/proc/self/fd/0"),
                                    dir + "large.png", dir + "wide.png"}) {
        EXPECT_EQ(addFromFile(path), Result(4, kNoHandle)) << path;
    }
    EXPECT_EQ(addFromFile(dir + "good.png"), Result(0, 0));

    std::ostringstream errors;
    RemoveDirectoryRecursive(dir, errors);
}

// The server's handler, as the device holds it.
DorvaleImageTrackingCommandHandler* HandlerOf(const std::shared_ptr<sd::ImageTrackingSparseDevice>& device) {
    for (const auto& [index, handler] : device->GetCommandHandlers()) {
        if (auto* own = dynamic_cast<DorvaleImageTrackingCommandHandler*>(handler.get())) {
            return own;
        }
    }
    return nullptr;
}

// Class of fault: an image target of the largest side accepted (16,384^2, a
// gibibyte decoded from a 1 MB file) held the device for 18-37 s and the
// memory for good. For every format the decoder reads, a file whose header
// promises a row or a column more than "MaxImagePixels" allows, or a
// gibibyte, is refused at once, before anything is decoded, with the bound
// named, and takes no handle; one at the bound is taken, and so is a small
// whole image, whose target is on the device when the reply comes, and one
// whose data inflates past its header, refused when it is decoded. Arrays
// past the bound are refused the same way.
TEST_F(ImageTrackerHandlerTest, ImagesPastThePixelBoundAreRefusedFromTheirHeader) {
    test::LogRecorder log(kLogError);
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = m_provider.GetImageTrackingSparseDevice();
    ASSERT_TRUE(device);
    DorvaleImageTrackingCommandHandler* handler = HandlerOf(device);
    ASSERT_NE(handler, nullptr);
    char name[] = "/tmp/qvimageboundXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = std::string(name) + "/";
    auto addFromFile = [&](const std::string& bytes) {
        const std::string path = dir + "image";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        sd::QVImageTrackerAddTargetFromImageFile file;
        file.mutable_tracker_handle()->set_handle(8);
        file.mutable_target_settings()->set_name("poster");
        file.mutable_target_settings()->set_longer_dimension(1.0f);
        file.mutable_target_settings()->set_option_3(false);
        file.mutable_target_settings()->set_option_4(false);
        file.set_file_path(path);
        sd::QVImageTrackerAddTargetFromImageFile::Reply reply;
        EXPECT_TRUE(m_requests->Call(file, reply));
        return std::pair<int32_t, uint64_t>(reply.result(), reply.target_handle().handle());
    };
    using Result = std::pair<int32_t, uint64_t>;
    const std::string bound = "more than MaxImagePixels (" + std::to_string(InputLimits::kDefaultMaxImagePixels) + ")";
    uint64_t next = 0;
    for (const test::ImageFileKind& kind : test::ImageFileKinds()) {
        SCOPED_TRACE(kind.name);
        if (!kind.read) {
            // Refused whole (the decoder's reader crashes on a truncated
            // one), at any size.
            const size_t before = log.Count("Softimage PIC");
            EXPECT_EQ(addFromFile(test::MakeImageHeader(kind.format, 64, 64)), Result(4, kNoHandle));
            EXPECT_EQ(addFromFile(test::MakeImageFile(kind.format, 64, 64)), Result(4, kNoHandle));
            EXPECT_EQ(log.Count("Softimage PIC"), before + 2);
            continue;
        }
        struct Refused {
            int32_t width;
            int32_t height;
        };
        for (const Refused& refused : {Refused{4097, 4096}, Refused{4096, 4097}, Refused{16384, 16384}}) {
            const size_t before = log.Count(bound);
            EXPECT_EQ(addFromFile(test::MakeImageHeader(kind.format, refused.width, refused.height)),
                      Result(4, kNoHandle));
            EXPECT_EQ(log.Count(bound), before + 1) << refused.width << " x " << refused.height;
        }
        // At the bound: taken (whether the few bytes after the header
        // decode does not matter here).
        EXPECT_EQ(addFromFile(test::MakeImageHeader(kind.format, 4096, 4096)), Result(0, next));
        ++next;
        ASSERT_TRUE(handler->WaitForImages(60000));
        // A whole image: taken, its target there at once, decoded after
        // (without a scene the provider makes no texture of it, so only
        // the decoder's own failure would be logged).
        const size_t undecoded = log.Count("does not decode");
        const Result whole = addFromFile(test::MakeImageFile(kind.format, 32, 16));
        EXPECT_EQ(whole, Result(0, next));
        EXPECT_TRUE(device->HasTarget(whole.second));
        ++next;
        ASSERT_TRUE(handler->WaitForImages(60000));
        EXPECT_EQ(log.Count("does not decode"), undecoded);
        // Data that says far more than its header (a PNG's zlib stream of
        // 64 MiB of zeros behind 1 x 1, runs and codes past the last row):
        // taken from its header, and decoded within what the header allows;
        // a zlib stream that inflates past it is refused naming the header.
        const bool png = kind.format == test::ImageFileFormat::Png;
        const size_t inflated = log.Count("its data would need more memory than its header's");
        const Result overfull =
            addFromFile(test::MakeOverfullImage(kind.format, png ? 1 : 16, png ? 1 : 16, png ? 64u << 20 : 1u << 20));
        EXPECT_EQ(overfull, Result(0, next));
        ++next;
        ASSERT_TRUE(handler->WaitForImages(60000));
        EXPECT_EQ(log.Count("its data would need more memory than its header's"), inflated + (png ? 1 : 0));
    }

    // An array past the bound, one byte a pixel.
    EXPECT_EQ(Add(4097, 4096, size_t{4097} * 4096, 0), Result(4, kNoHandle));
    EXPECT_EQ(log.Count("Image tracker image from an array is refused, it is 4097 x 4096 pixels"), 1u);

    std::ostringstream errors;
    RemoveDirectoryRecursive(dir, errors);
}

// Images are copied and shown on the handler's own thread, after the reply:
// each add's target is on the device when its reply comes (its static data
// answers at once), adds and removes of one handle in a row leave it not
// tracked once the images are through, and the queue drains.
TEST_F(ImageTrackerHandlerTest, EachAddsTargetIsOnTheDeviceWithItsReply) {
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = m_provider.GetImageTrackingSparseDevice();
    ASSERT_TRUE(device);
    DorvaleImageTrackingCommandHandler* handler = HandlerOf(device);
    ASSERT_NE(handler, nullptr);
    using Result = std::pair<int32_t, uint64_t>;
    sd::QVImageTrackerRemoveTarget remove;
    remove.mutable_tracker_handle()->set_handle(8);
    remove.mutable_target_handle()->set_handle(0);
    sd::QVImageTrackerRemoveTarget::Reply removed;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Add(64, 64, 64 * 64 * 3), Result(0, 0));
        EXPECT_TRUE(device->HasTarget(0));
        sd::QVImageTrackerGetTargetStaticData query;
        query.mutable_tracker_handle()->set_handle(8);
        query.mutable_target_handle()->set_handle(0);
        sd::QVImageTrackerGetTargetStaticData::Reply data;
        ASSERT_TRUE(m_requests->Call(query, data));
        EXPECT_EQ(data.result(), 0);
        ASSERT_TRUE(m_requests->Call(remove, removed));
        EXPECT_EQ(removed.result(), 0);
    }
    ASSERT_TRUE(handler->WaitForImages(60000));
    int state = -1;
    ASSERT_TRUE(device->GetTargetState(0, &state));
    EXPECT_EQ(state, sd::ImageTrackingSparseDevice::kStatusNotTracked);
}

TEST(ImageTargetGizmoTest, ImageScaleKeepsTheAspectWithTheLongerSideScaled) {
    struct Case {
        int32_t width;
        int32_t height;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {200, 100, {0.5f, 0.25f, 1.0f}},
        {100, 200, {0.25f, 0.5f, 1.0f}},
        {64, 64, {0.5f, 0.5f, 1.0f}},
        {200, 0, {0.5f, 0.5f, 1.0f}},  // no height: taken as square, never a division by zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageTargetGizmo::ImageScale(c.width, c.height, 0.5f), c.expected) << c.width << "x" << c.height;
    }
}

TEST(ImageTargetGizmoTest, TextureNamesDifferWithTheImage) {
    const std::string first = DorvaleImageTrackingCommandHandler::TextureName(0, "poster", "abc");
    EXPECT_EQ(first.rfind("Image Tracker 0 Texture poster", 0), 0u) << first;
    EXPECT_NE(first, DorvaleImageTrackingCommandHandler::TextureName(0, "poster", "abd"));
    EXPECT_EQ(first, DorvaleImageTrackingCommandHandler::TextureName(0, "poster", "abc"));
}

}  // namespace
}  // namespace qv
