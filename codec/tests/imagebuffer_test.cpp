// Image buffers in host memory and the converter table.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <codec/formatconverter.h>
#include <codec/imagebuffer.h>
#include <graphicsdriverinterfacetestsupport/forwardingcontext.h>
#include <logging/logger.h>

namespace qv::codec {
namespace {

using graphics::DriverInterface::ImageFormat;
using graphics::DriverInterface::RenderContextType;
using graphics::DriverInterface::test::ForwardingContext;

// Checks two table-driven contracts of the codec: the layout InitImageBufferWithHostMemory records
// for a format, and which converter CreateFormatConverter picks from context, source, destination
// and GPU flag. The buffer test prefills the fields with marker values, so a field left alone can
// be told from one that was written. The converter test compares the runtime type name of the
// result and, where no converter is expected, captures the logged error through a handler
// registered on the global logger for the run of the table.
constexpr int32_t F(ImageFormat format) {
    return static_cast<int32_t>(format);
}

TEST(ImageBufferTest, HostMemoryLayouts) {
    struct Case {
        int32_t format;
        uint32_t width, height;
        int32_t planeCount;
        std::array<uint32_t, 4> strides;  // entries the format leaves alone stay 99
        uint64_t size;
    };
    // Strides count pixels, not bytes: RGBA8 at 640 wide has 640 in all four entries, while its
    // size is 640 * 480 * 4 = 1228800. The odd-sized I420 row pins rounding down: 5 / 2 gives
    // chroma strides of 2, and 5 * 3 * 3 / 2 = 22.5 gives 22.
    const Case cases[] = {
        {F(ImageFormat::I420), 5, 3, 3, {5, 2, 2, 99}, 22},
        {F(ImageFormat::NV12), 640, 480, 2, {640, 320, 99, 99}, 460800},
        {F(ImageFormat::RGBA8), 640, 480, 4, {640, 640, 640, 640}, 1228800},
        {F(ImageFormat::SRGB8_ALPHA8), 3, 1, 4, {3, 3, 3, 3}, 12},
        {F(ImageFormat::DEPTH), 2, 2, 4, {2, 2, 2, 2}, 16},
        {kImageFormatNone, 7, 7, 0, {0, 0, 0, 99}, 0},
        // Unsupported: plane count, strides and size stay as they were.
        {F(ImageFormat::RG8), 4, 4, 42, {99, 99, 99, 99}, 4242},
        {F(ImageFormat::BGRA8), 4, 4, 42, {99, 99, 99, 99}, 4242},
    };
    // Four bytes suffice although rows describe up to 1228800, because the call is expected to
    // keep the pointer and not touch the pixels.
    uint8_t memory[4];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        ImageBuffer buffer;
        buffer.planeCount = 42;
        buffer.size = 4242;
        buffer.strides = {99, 99, 99, 99};
        // Starts as the other memory type so the HostMemory check below proves a write; that
        // check, like those on format, width, height and data, applies to unsupported formats too.
        buffer.memoryType = MemoryType::DeviceSurface;
        InitImageBufferWithHostMemory(buffer, c.width, c.height, c.format, memory);
        EXPECT_EQ(buffer.format, c.format);
        EXPECT_EQ(buffer.memoryType, MemoryType::HostMemory);
        EXPECT_EQ(buffer.width, c.width);
        EXPECT_EQ(buffer.height, c.height);
        EXPECT_EQ(buffer.data, memory);
        EXPECT_EQ(buffer.planeCount, c.planeCount);
        EXPECT_EQ(buffer.strides, c.strides);
        EXPECT_EQ(buffer.size, c.size);
    }
}

struct ErrorSink : LogHandler {
    ErrorSink() : LogHandler(nullptr, 9) {}
    void Log(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        // Other levels are dropped, so the test's error counts are not disturbed by informational
        // messages.
        if (record.level == kLogError) {
            errors.push_back(record.text);
        }
    }
    std::mutex mutex;
    std::vector<std::string> errors;
};

TEST(FormatConverterTableTest, LooksUpAllFourValues) {
    auto gl = std::make_shared<ForwardingContext>(nullptr);
    gl->type = RenderContextType::GL;
    auto vulkan = std::make_shared<ForwardingContext>(nullptr);
    vulkan->type = RenderContextType::Vulkan;
    // A row sets exactly one of made and error, and the loop branches on which one is null.
    struct Case {
        std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context;
        ImageFormat source, destination;
        int32_t gpu;
        const char* made;  // null: nothing
        const char* error;
    };
    // The numbers in the errors are format values; SRGB8_ALPHA8 is reported as 0, just like RGBA8.
    // A null context still yields converters, the same ones as GL for the pairs listed.
    const Case cases[] = {
        {gl, ImageFormat::SRGB8_ALPHA8, ImageFormat::NV12, 1, "FormatConverterRGBAToNV12GPU", nullptr},
        {gl, ImageFormat::RGBA8, ImageFormat::NV12, 1, "FormatConverterRGBAToNV12GPU", nullptr},
        {nullptr, ImageFormat::RGBA8, ImageFormat::I420, 1, "FormatConverterRGBAToI420GPU", nullptr},
        {gl, ImageFormat::DEPTH, ImageFormat::I420, 1, "FormatConverterDEPTHToI420GPU", nullptr},
        {gl, ImageFormat::DEPTH, ImageFormat::NV12, 1, "FormatConverterDEPTHToNV12GPU", nullptr},
        {gl, ImageFormat::I420, ImageFormat::RGBA8, 1, "FormatConverterI420ToRGBAGPU", nullptr},
        {gl, ImageFormat::NV12, ImageFormat::SRGB8_ALPHA8, 1, "FormatConverterNV12ToRGBAGPU", nullptr},
        {nullptr, ImageFormat::RGBA8, ImageFormat::I420, 0, "FormatConverterRGBAToI420CPU", nullptr},
        {gl, ImageFormat::I420, ImageFormat::RGBA8, 0, "FormatConverterI420ToRGBACPU", nullptr},
        {gl, ImageFormat::BGRA8, ImageFormat::I420, 1, nullptr, "Unsupported format converting from 4 to 6"},
        {gl, ImageFormat::SRGB8_ALPHA8, ImageFormat::BGRA8, 1, nullptr,
         "Unsupported format converting from 0 to 4"},
        {gl, ImageFormat::NV12, ImageFormat::I420, 1, nullptr, "Unsupported format converting from 7 to 6"},
        {gl, ImageFormat::RGBA8, ImageFormat::DEPTH, 1, nullptr, "Unsupported format converting from 0 to 3"},
        {gl, ImageFormat::DEPTH, ImageFormat::I420, 0, nullptr, "Unsupported format converting from 3 to 6"},
        // No host converter on a Vulkan context; the GPU rows make the Vulkan twins.
        {vulkan, ImageFormat::RGBA8, ImageFormat::I420, 0, nullptr, "Unsupported format converting from 0 to 6"},
        {vulkan, ImageFormat::RGBA8, ImageFormat::I420, 1, "FormatConverterRGBAToI420GPUVulkan", nullptr},
        {vulkan, ImageFormat::DEPTH, ImageFormat::NV12, 1, "FormatConverterDEPTHToNV12GPUVulkan", nullptr},
        {vulkan, ImageFormat::NV12, ImageFormat::SRGB8_ALPHA8, 1, "FormatConverterNV12ToRGBAGPUVulkan", nullptr},
    };
    auto sink = std::make_shared<ErrorSink>();
    // The test keeps its own reference to the sink, to read the errors and to name the handler
    // when removing it.
    Logger::Get().AddHandler(sink);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.made ? c.made : c.error));
        // Clearing per row makes the exact count of one error below refer to this lookup alone.
        sink->errors.clear();
        std::unique_ptr<FormatConverter> converter = CreateFormatConverter({c.context, F(c.source), F(c.destination), c.gpu});
        if (c.made != nullptr) {
            // Must stop here on null, since the next line dereferences the converter.
            ASSERT_TRUE(converter);
            // typeid names are implementation-defined and usually carry namespace decoration,
            // hence the substring search instead of equality.
            const std::string type = typeid(*converter).name();
            EXPECT_NE(type.find(c.made), std::string::npos) << type;
            EXPECT_TRUE(sink->errors.empty());
        } else {
            EXPECT_FALSE(converter);
            // Asserted before errors[0] is read, which would be out of range on an empty list.
            ASSERT_EQ(sink->errors.size(), 1u);
            EXPECT_NE(sink->errors[0].find(c.error), std::string::npos) << sink->errors[0];
        }
    }
    Logger::Get().RemoveHandler(sink.get());
}

}  // namespace
}  // namespace qv::codec
