// The image decoder on files: an image is read no further than the picture
// needs, and what a file's length may make a decode hold is bounded by the
// picture its header gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <dorvalemodelimport/imagedecoder.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/regularfile.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

using test::ImageFileFormat;

// Zeros to this length follow each picture; the file is sparse.
constexpr off_t kPaddedBytes = off_t{200} << 20;

// Writes bytes at path, then pads the file with zeros to kPaddedBytes.
void WritePadded(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(test::WriteTextFile(path, bytes));
    ASSERT_EQ(truncate(path.c_str(), kPaddedBytes), 0);
}

// Class of fault: a texture file was read whole whatever its picture (a 1 x
// 1 PNG followed by 255 MiB of zeros cost 255 MiB, nine such 2.4 GB). Every
// format the decoder reads, an 8 x 8 picture followed by 200 MiB of zeros:
// it decodes, having read a small part of the file, within a budget its
// header sets (not the file's length).
TEST(ImageDecoderFiles, AFileIsReadNoFurtherThanItsPictureNeeds) {
    test::TempDirectory directory;
    for (const test::ImageFileKind& kind : test::ImageFileKinds()) {
        if (!kind.read) {
            continue;
        }
        SCOPED_TRACE(kind.name);
        const std::string path = directory.Path(std::string("padded.") + kind.name);
        WritePadded(path, test::MakeImageFile(kind.format, 8, 8));
        OwnedDescriptor fd;
        uint64_t size = 0;
        ASSERT_EQ(OpenRegularFile(path, kMaxImageFileBytes, fd, size), FileStatus::kOk);
        ASSERT_EQ(size, static_cast<uint64_t>(kPaddedBytes));
        DecodedImage image;
        std::string error;
        ImageDecodeCost cost;
        uint64_t bytesRead = 0;
        ASSERT_TRUE(ImageDecoder::DecodeFile(fd.Get(), size, 1 << 20, true, image, error, nullptr, &cost, &bytesRead))
            << error;
        EXPECT_EQ(image.header.width, 8);
        EXPECT_EQ(image.header.height, 8);
        EXPECT_LE(bytesRead, uint64_t{1} << 20);
        EXPECT_LE(cost.allowedBytes, size_t{4} << 20);
    }
}

// A PNG whose compressed data, inside its chunks, inflates past what its
// 1 x 1 header needs, in a file padded far past it: refused for that, within
// the header's budget.
TEST(ImageDecoderFiles, DataPastThePictureInAPaddedFileIsRefusedWithinTheHeadersBudget) {
    test::TempDirectory directory;
    const std::string path = directory.Path("overfull.png");
    WritePadded(path, test::MakeOverfullImage(ImageFileFormat::Png, 1, 1, uint64_t{64} << 20));
    OwnedDescriptor fd;
    uint64_t size = 0;
    ASSERT_EQ(OpenRegularFile(path, kMaxImageFileBytes, fd, size), FileStatus::kOk);
    DecodedImage image;
    std::string error;
    ImageDecodeCost cost;
    EXPECT_FALSE(ImageDecoder::DecodeFile(fd.Get(), size, 1 << 20, true, image, error, nullptr, &cost));
    EXPECT_NE(error.find("its data would need more memory than its header's 1 x 1 pixels"), std::string::npos)
        << error;
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_LE(cost.peakBytes, cost.allowedBytes);
    EXPECT_LE(cost.allowedBytes, size_t{4} << 20);
}

}  // namespace
}  // namespace qv
