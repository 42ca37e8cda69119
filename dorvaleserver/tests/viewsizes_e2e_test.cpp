// View sizes the GL cannot build, asked of a server process: sizes past the
// largest the test's own GL context offers, a size it cannot allocate, 0 x 0
// and 1 x 1, with graphics and without (-g), each followed by a frame; the
// sequence of image targets and view sizes that once brought the server down;
// and graphics contracts that size the device view, among view sizes.
#include <gtest/gtest.h>

#include <glad/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <gltestsupport/gltestcontext.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"
#include "viewclient.h"

// A namespace of its own: the program is built from one unit of several files.
namespace qv::test::viewsizes {
namespace {

using standin::test::HubClient;
using standin::test::HubProcess;
using views::ChannelReader;
using views::ContractFeeder;
using views::DeviceClient;
using views::Frame;
using views::kDeviceViewDefault;
using views::kSceneViewDefault;
using views::kWaitMs;
using views::Size;
using views::Text;
// The server's render targets: four samples of sRGB colour and of 24-bit
// depth.
constexpr GLsizei kSamples = 4;

// What the test's own context (the suite's display, the server's GL) offers.
struct GLLimits {
    uint32_t largestSide = 0;  // textures, renderbuffers and viewports
    GLint samples = 0;
    bool largestSquareBuilds = false;  // a target of largestSide x largestSide
};

// Takes the GL error queue; the first error, GL_NO_ERROR for none.
GLenum TakeErrors() {
    const GLenum first = glGetError();
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    return first;
}

// Whether the multisample framebuffer of a server's render target of size
// can be made in the current context: both buffers allocated, complete.
bool CanBuild(const Size& size) {
    TakeErrors();
    GLuint framebuffer = 0;
    GLuint buffers[2] = {0, 0};
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(2, buffers);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    const GLenum formats[2] = {GL_SRGB8_ALPHA8, GL_DEPTH_COMPONENT24};
    const GLenum attachments[2] = {GL_COLOR_ATTACHMENT0, GL_DEPTH_ATTACHMENT};
    for (int i = 0; i < 2; ++i) {
        glBindRenderbuffer(GL_RENDERBUFFER, buffers[i]);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, kSamples, formats[i], static_cast<GLsizei>(size.width),
                                         static_cast<GLsizei>(size.height));
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachments[i], GL_RENDERBUFFER, buffers[i]);
    }
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(2, buffers);
    glDeleteFramebuffers(1, &framebuffer);
    return TakeErrors() == GL_NO_ERROR && complete;
}

// The limits, and the first of the squares from the largest side down that
// the GL cannot build (0 x 0 when it builds them all), from a context of the
// test's own.
void ProbeGL(GLLimits& limits, Size& unbuildable) {
    GLTestContext context;
    ASSERT_TRUE(context.Create()) << context.GetError();
    GLint texture = 0;
    GLint renderbuffer = 0;
    GLint viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    glGetIntegerv(GL_MAX_SAMPLES, &limits.samples);
    limits.largestSide = static_cast<uint32_t>(std::min({texture, renderbuffer, viewport[0], viewport[1]}));
    ASSERT_GT(limits.largestSide, 0u);
    ASSERT_GE(limits.samples, kSamples) << "the server's targets need four samples";
    unbuildable = Size();
    limits.largestSquareBuilds = CanBuild({limits.largestSide, limits.largestSide});
    for (uint32_t side = limits.largestSide; side >= 4096; side /= 2) {
        if (!CanBuild({side, side})) {
            unbuildable = {side, side};
            return;
        }
    }
}


// One server, with graphics or without, and a client of its device.
class ViewSizes : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProbeGL(m_limits, m_unbuildable));
        m_workDirectory = MakeWorkDirectory("viewsizes");
        ASSERT_FALSE(m_workDirectory.empty());
        const std::vector<std::string> arguments = Graphics() ? std::vector<std::string>{} : std::vector<std::string>{"-g"};
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, arguments));
        ASSERT_NO_FATAL_FAILURE(m_device.Open(m_hub.Entry().address, "sizes", m_server));
        m_client = &m_device.Hub();
    }

    void TearDown() override {
        if (m_server.IsRunning()) {
            EXPECT_TRUE(m_server.SendLine("quit"));
            EXPECT_EQ(m_server.WaitForExit(kWaitMs), 1) << m_server.Output();
        }
    }

    bool Graphics() const { return GetParam(); }

    // Sends the request; true when the server took it, false when it answered
    // with an error (of type Error). A missing answer fails the test.
    template <typename Request, typename Error = hvx::Error>
    bool Send(Request& request) {
        return m_device.template Send<Request, Error>(request);
    }

    bool Resize(bool deviceView, const Size& size) { return m_device.Resize(deviceView, size); }

    // With graphics, the size of the views' frames a few frames on: each is
    // the size before or the size expected, and the last ones are of the
    // size expected. Without graphics, the server counts frames on.
    void ExpectFrames(ChannelReader* reader, const Size& before, const Size& expected) {
        if (!Graphics()) {
            EXPECT_TRUE(WaitForServerFrames(m_hub, 2)) << m_server.Output();
            return;
        }
        // The frame drawn before the answer, and the one in flight then, may
        // still come.
        Size size;
        int expectedInARow = 0;
        for (int frame = 0; frame < 12 && expectedInARow < 2; ++frame) {
            ASSERT_TRUE(reader->Next(*m_client, size)) << m_server.Output();
            ASSERT_TRUE(size == before || size == expected) << Text(size);
            expectedInARow = size == expected ? expectedInARow + 1 : 0;
        }
        EXPECT_EQ(expectedInARow, 2) << "the frames are not of " << Text(expected);
    }

    // With graphics, frames of the stereo device view as ExpectFrames reads
    // them, up to frames of them; each says its eyes are half its width, and
    // where the frames expected are drawn under a contract (both eyes alike)
    // their two halves show one picture. Without graphics, the server counts
    // frames on.
    void ExpectStereoFrames(ChannelReader* reader, const Size& before, const Size& expected, bool eyesAlike,
                            int frames) {
        if (!Graphics()) {
            EXPECT_TRUE(WaitForServerFrames(m_hub, 2)) << m_server.Output();
            return;
        }
        Size size;
        Frame frame;
        int expectedInARow = 0;
        for (int i = 0; i < frames && expectedInARow < 2; ++i) {
            ASSERT_TRUE(reader->Next(*m_client, size, &frame)) << m_server.Output();
            ASSERT_TRUE(size == before || size == expected) << Text(size);
            const int32_t eyeWidth = frame.resource.context().contract_info().viewport_width();
            EXPECT_EQ(static_cast<uint32_t>(eyeWidth) * 2, size.width)
                << "a frame of " << Text(size) << " says its eyes are " << eyeWidth << " wide";
            if (size == expected && eyesAlike) {
                ExpectHalvesAlike(frame, size);
            }
            expectedInARow = size == expected ? expectedInARow + 1 : 0;
        }
        EXPECT_EQ(expectedInARow, 2) << "the frames are not of " << Text(expected);
    }

    // The left and the right half of a frame hold the same picture, and one
    // that is not a single colour: both eyes were drawn whole, each into its
    // half. The rasteriser may round an edge differently a viewport further
    // on; a hundredth of the pixels may differ.
    static void ExpectHalvesAlike(const Frame& frame, const Size& size) {
        const uint32_t half = size.width / 2;
        const auto* pixels = reinterpret_cast<const uint32_t*>(frame.pixels.data());
        uint64_t differing = 0;
        uint64_t unlikeFirst = 0;
        for (uint32_t row = 0; row < size.height; ++row) {
            const uint32_t* left = pixels + static_cast<size_t>(row) * size.width;
            for (uint32_t column = 0; column < half; ++column) {
                differing += left[column] != left[half + column] ? 1 : 0;
                unlikeFirst += left[column] != pixels[0] ? 1 : 0;
            }
        }
        const uint64_t halfPixels = uint64_t{half} * size.height;
        EXPECT_LE(differing * 100, halfPixels) << differing << " of " << halfPixels << " pixels differ in "
                                                << Text(size);
        EXPECT_GE(unlikeFirst * 100, halfPixels) << "a frame of " << Text(size) << " of one colour";
    }

    GLLimits m_limits;
    Size m_unbuildable;
    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
    DeviceClient m_device;
    HubClient* m_client = nullptr;  // m_device's
};

// For each view, sizes the request refuses (a side past the GL's largest, the
// largest 32-bit numbers, 65536 x 1 whose bytes need more than 32 bits once
// sampled), the square the GL cannot allocate (with graphics, refused by the
// request: past what the views may hold), 0 x 0 (the view's own size) and
// 1 x 1, each followed by frames: the server stays up and its frames keep the
// size it kept.
TEST_P(ViewSizes, SizesTheGLCannotBuildAreRefusedAndFramesKeepTheSizeKept) {
    const uint32_t past = m_limits.largestSide + 1;
    const uint32_t most = std::numeric_limits<uint32_t>::max();
    struct Step {
        Size size;
        bool refused;
    };
    std::vector<Step> steps = {{{1, 1}, false},
                               {{past, 1}, true},
                               {{1, past}, true},
                               {{most, most}, true},
                               {{65536, 1}, 65536 > m_limits.largestSide},
                               {{0, 0}, false}};
    if (m_unbuildable.width != 0) {
        // Past the GL's memory only where something is drawn.
        steps.insert(steps.begin() + 1, Step{m_unbuildable, Graphics()});
        steps.push_back(Step{{1, 1}, false});
        steps.push_back(Step{m_unbuildable, Graphics()});
    }
    for (const bool deviceView : {true, false}) {
        SCOPED_TRACE(deviceView ? "device view" : "scene view");
        const Size own = deviceView ? Size{kDeviceViewDefault, kDeviceViewDefault}
                                    : Size{kSceneViewDefault, kSceneViewDefault};
        ChannelReader reader;
        if (Graphics()) {
            ASSERT_NO_FATAL_FAILURE(reader.Open(*m_client, deviceView ? "Device View" : "Scene View", m_server));
        }
        ASSERT_NO_FATAL_FAILURE(ExpectFrames(&reader, own, own));
        Size current = own;
        for (const Step& step : steps) {
            SCOPED_TRACE(Text(step.size));
            EXPECT_EQ(Resize(deviceView, step.size), !step.refused);
            const Size asked = step.size.width == 0 || step.size.height == 0 ? own : step.size;
            const Size kept = step.refused ? current : asked;
            ASSERT_NO_FATAL_FAILURE(ExpectFrames(&reader, current, kept));
            current = kept;
        }
    }
}

// The sequence that once ended the server: many image targets, then a row of
// device-view sizes (0 x 0, 1 x 1, the largest square, the largest 32-bit
// numbers, 65536 x 1, 1024 x 1024) and of scene-view sizes (0 x 0, the
// largest 32-bit width, the largest square), each followed by frames. The
// server stays up, answers each size as taken or refused, its frames keep the
// size it kept, and it quits cleanly.
TEST_P(ViewSizes, ImageTargetsAndARowOfSizesLeaveTheServerUp) {
    // The server keeps 1,024 targets and refuses those past them.
    constexpr int kImageTargets = 1100;
    constexpr int kKeptImageTargets = 1024;
    for (int i = 0; i < kImageTargets; ++i) {
        sd::AddImageTarget add;
        ASSERT_EQ((Send<sd::AddImageTarget, sd::AddImageTarget::Error>(add)), i < kKeptImageTargets)
            << "image target " << i;
    }
    const uint32_t most = std::numeric_limits<uint32_t>::max();
    const Size largest{m_limits.largestSide, m_limits.largestSide};
    const bool largestRefused = Graphics() && !m_limits.largestSquareBuilds;
    struct Step {
        Size size;
        bool refused;
    };
    const struct {
        bool deviceView;
        Size own;
        std::vector<Step> steps;
    } views[] = {
        {true,
         {kDeviceViewDefault, kDeviceViewDefault},
         {{{0, 0}, false},
          {{1, 1}, false},
          {largest, largestRefused},
          {{most, most}, true},
          {{65536, 1}, 65536 > m_limits.largestSide},
          {{1024, 1024}, false}}},
        {false,
         {kSceneViewDefault, kSceneViewDefault},
         {{{0, 0}, false}, {{most, 1}, true}, {largest, largestRefused}}},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.deviceView ? "device view" : "scene view");
        ChannelReader reader;
        if (Graphics()) {
            ASSERT_NO_FATAL_FAILURE(reader.Open(*m_client, view.deviceView ? "Device View" : "Scene View", m_server));
        }
        Size current = view.own;
        for (const Step& step : view.steps) {
            SCOPED_TRACE(Text(step.size));
            EXPECT_EQ(Resize(view.deviceView, step.size), !step.refused);
            ASSERT_TRUE(m_server.IsRunning()) << m_server.Output();
            const Size asked = step.size.width == 0 || step.size.height == 0 ? view.own : step.size;
            const Size kept = step.refused ? current : asked;
            ASSERT_NO_FATAL_FAILURE(ExpectFrames(&reader, current, kept));
            current = kept;
        }
    }
}

// A stereo device view under a client's graphics contracts, as one sends them
// (anew every few milliseconds), among view sizes: a larger, a smaller and an
// unchanged eye image, one past the largest side the test's own GL context
// offers and one past what it can allocate (refused as the view is built,
// by the GL and by the views' memory budget: the view stays at its size),
// view sizes (which the contract leaves alone), 0 x 0 (back to the
// contract's size) and the contract's end (back to the view's own size). Frames follow each step: of the size before or the
// size expected, each saying its eye width, both halves drawn whole.
TEST_P(ViewSizes, ContractsSizeTheDeviceViewAmongViewSizes) {
    // The default room in place: what the view shows stays as it is.
    ASSERT_TRUE(WaitForLoadsToEnd(m_hub)) << "the default room's load did not end";
    sd::ConfigureDeviceViewCamera stereo;
    stereo.set_stereo(true);
    ASSERT_TRUE(Send(stereo));
    ChannelReader reader;
    const Size own{kDeviceViewDefault, kDeviceViewDefault};
    if (Graphics()) {
        ASSERT_NO_FATAL_FAILURE(reader.Open(*m_client, "Device View", m_server));
        // Until the view is drawn in stereo: eyes half its width.
        Size size;
        Frame frame;
        bool drawnInStereo = false;
        for (int i = 0; i < 60 && !drawnInStereo; ++i) {
            ASSERT_TRUE(reader.Next(*m_client, size, &frame)) << m_server.Output();
            drawnInStereo = frame.resource.context().contract_info().viewport_width() * 2 ==
                            static_cast<int32_t>(own.width);
        }
        ASSERT_TRUE(drawnInStereo);
    }
    ContractFeeder feeder;
    ASSERT_NO_FATAL_FAILURE(feeder.Start(m_hub.Entry().address));

    // Two eyes of it are past the largest side.
    const Size pastLargest{m_limits.largestSide / 2 + 1, 64};
    enum class Kind { Contract, ViewSize, Silence };
    struct Step {
        const char* what;
        Kind kind;
        Size size;    // the contract's eye image, or the view size asked
        Size frames;  // the frames' size after it
        bool underContract;
    };
    std::vector<Step> steps = {
        {"a larger eye image", Kind::Contract, {800, 1100}, {1600, 1100}, true},
        {"a smaller eye image", Kind::Contract, {160, 120}, {320, 120}, true},
        {"an unchanged eye image", Kind::Contract, {160, 120}, {320, 120}, true},
        {"an eye image past the largest side", Kind::Contract, pastLargest, {320, 120}, true},
        {"an eye image after a refused one", Kind::Contract, {300, 200}, {600, 200}, true},
        {"a view size", Kind::ViewSize, {500, 400}, {500, 400}, false},
        {"a contract under a view size", Kind::Contract, {250, 100}, {500, 400}, false},
        {"the view's own size: the contract's", Kind::ViewSize, {0, 0}, {500, 100}, true},
        {"past the largest side again", Kind::Contract, pastLargest, {500, 100}, true},
        {"another view size", Kind::ViewSize, {640, 480}, {640, 480}, false},
        {"the view's own size again", Kind::ViewSize, {0, 0}, {500, 100}, true},
        {"the contract's end", Kind::Silence, {0, 0}, own, false},
    };
    if (m_unbuildable.width != 0) {
        // Past the GL's memory: both eyes together are the square it could
        // not allocate.
        steps.insert(steps.begin() + 4, Step{"an eye image past the GL's memory", Kind::Contract,
                                             {m_unbuildable.width / 2, m_unbuildable.height}, {320, 120}, true});
    }
    Size current = own;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what) + ", " + Text(step.size));
        switch (step.kind) {
            case Kind::Contract:
                feeder.SetEyeSize(step.size);
                break;
            case Kind::ViewSize:
                EXPECT_TRUE(Resize(true, step.size));
                break;
            case Kind::Silence:
                feeder.SetEyeSize({0, 0});
                break;
        }
        const Size expected = Graphics() ? step.frames : own;
        // The contract's end shows after 800 ms without one, stretched by
        // the machine's load up to six times: some 300 frames at the
        // server's rate.
        ASSERT_NO_FATAL_FAILURE(ExpectStereoFrames(&reader, current, expected, step.underContract, 600));
        ASSERT_TRUE(m_server.IsRunning()) << m_server.Output();
        current = expected;
    }
    feeder.Stop();
    EXPECT_EQ(feeder.Failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(GraphicsOrNot, ViewSizes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Graphics" : "NoGraphics";
                         });

}  // namespace
}  // namespace qv::test::viewsizes
