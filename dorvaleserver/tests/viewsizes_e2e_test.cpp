// View sizes the GL cannot build, asked of a server process: sizes past the
// largest the test's own GL context offers, a size it cannot allocate, 0 x 0
// and 1 x 1, with graphics and without (-g), each followed by a frame; and the
// sequence of image targets and view sizes that once brought the server down.
#include <gtest/gtest.h>

#include <glad/gl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <gltestsupport/gltestcontext.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

// A namespace of its own: the program is built from one unit of several files.
namespace qv::test::viewsizes {
namespace {

using standin::test::HubClient;
using standin::test::HubProcess;

constexpr int64_t kWaitMs = 30000;
constexpr uint32_t kDeviceViewDefault = 1024;
constexpr uint32_t kSceneViewDefault = 512;
// The server's render targets: four samples of sRGB colour and of 24-bit
// depth.
constexpr GLsizei kSamples = 4;

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

std::string Text(const Size& size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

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

// Reads a shared-buffer channel of the server as a client does: the hub's
// announcements of its frames, and the frames in its shared memory.
class ChannelReader {
public:
    // Subscribes to the channel's announcements and maps its memory (which
    // exists once the first frame was written). Failures are the test's.
    void Open(HubClient& client, const std::string& channel) {
        m_channel = channel;
        hvx::GetServerDataEventBroadcastAddress::Reply broadcast;
        ASSERT_TRUE(client.Call(hvx::GetServerDataEventBroadcastAddress(), broadcast));
        m_listener = client.Listen(MessageAddress::FromString(broadcast.address()),
                                   ch::SharedBufferChannelDataUpdatedEvent().GetTypeName());
        ASSERT_NE(m_listener, nullptr);
        hvx::FindServerSharedMemory find;
        find.set_name(channel);
        hvx::FindServerSharedMemory::Reply memory;
        ASSERT_TRUE(WaitUntil([&] { return client.Call(find, memory) && memory.found(); }, kWaitMs))
            << channel << " has no memory";
        m_mutex = std::make_unique<SharedMutex>(memory.mutex_name());
        m_memory = CreateSharedMemory(memory.memory_name(), memory.size(),
                                      memory.resizable() ? SharedMemory::FILE : SharedMemory::PAGEFILE);
        ASSERT_TRUE(m_mutex->Open());
        ASSERT_TRUE(m_memory && m_memory->Open() && m_memory->Attach(SharedMemory::Read) != nullptr);
    }

    // The size of the next frame announced that is still whole in the memory,
    // after checking that its payload holds four bytes a pixel; false when
    // none came in time or a frame was malformed (a failure of the test).
    bool Next(HubClient& client, Size& size) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kWaitMs));
        while (std::chrono::steady_clock::now() < deadline) {
            HubClient::RawEvent event;
            if (!client.NextEvent(m_listener, event, ScaledWaitMs(kWaitMs)) ||
                event.typeName != ch::SharedBufferChannelDataUpdatedEvent().GetTypeName()) {
                continue;
            }
            if (event.channelName != m_channel) {
                continue;
            }
            ch::SharedBufferChannelDataUpdatedEvent update;
            if (!update.ParseFromString(event.payload) || !update.descriptor().has_frame_buffer_descriptor()) {
                ADD_FAILURE() << "an announcement of " << m_channel << " without a frame";
                return false;
            }
            bool whole = false;
            if (!Read(update.descriptor().frame_buffer_descriptor(), size, whole)) {
                return false;
            }
            if (whole) {
                return true;
            }
        }
        ADD_FAILURE() << "no frame of " << m_channel;
        return false;
    }

private:
    bool Read(const bd::FrameBufferDescriptor& frame, Size& size, bool& whole) {
        const rss::ResourcePackage& package = frame.resource_package();
        if (package.resources_size() != 1 || frame.size() < 8 || frame.size() > m_memory->GetSize()) {
            ADD_FAILURE() << "a frame of " << frame.size() << " bytes with " << package.resources_size()
                          << " payloads in " << m_memory->GetSize();
            return false;
        }
        const rss::SharedResource& resource = package.resources(0);
        const rss::ResourceMemoryInfo& placement = resource.serializer().memory_info();
        size = {static_cast<uint32_t>(resource.surface_info().width()),
                static_cast<uint32_t>(resource.surface_info().height())};
        if (placement.size() != uint64_t{size.width} * size.height * 4 || placement.offset() != 0 ||
            placement.size() > frame.size() - 8) {
            ADD_FAILURE() << "a frame of " << Text(size) << " in " << placement.size() << " bytes at "
                          << placement.offset();
            return false;
        }
        if (!m_mutex->Lock(ScaledWaitMs(kWaitMs))) {
            ADD_FAILURE() << "the frame memory stayed locked";
            return false;
        }
        const auto* memory = static_cast<const uint8_t*>(m_memory->Attach(SharedMemory::Read));
        uint64_t linkId = 0;
        for (int i = 0; i < 8 && memory != nullptr; ++i) {
            linkId |= static_cast<uint64_t>(memory[frame.size() - 8 + i]) << (8 * i);
        }
        m_mutex->Unlock();
        whole = memory != nullptr && linkId == package.link_id();
        return true;
    }

    std::string m_channel;
    AMessagePipeEventListener* m_listener = nullptr;  // the client's
    std::unique_ptr<SharedMutex> m_mutex;
    std::shared_ptr<SharedMemory> m_memory;
};

// One server, with graphics or without, and a client of its device.
class ViewSizes : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProbeGL(m_limits, m_unbuildable));
        m_workDirectory = MakeWorkDirectory("viewsizes");
        ASSERT_FALSE(m_workDirectory.empty());
        const std::vector<std::string> arguments = Graphics() ? std::vector<std::string>{} : std::vector<std::string>{"-g"};
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, arguments));
        m_client = std::make_unique<HubClient>(m_hub.Entry().address);
        ASSERT_TRUE(m_client->IsValid());
        hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name("DorvaleServer");
        request.set_flag(false);
        hvx::GetDeviceRequestReplyAddress_Reply reply;
        ASSERT_TRUE(m_client->Call(request, reply));
        m_device = m_client->Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                              standin::test::UniqueName("sizes"));
        ASSERT_NE(m_device, nullptr);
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
        typename Request::Reply reply;
        Error error;
        const bool answered =
            MessageUtils::SendReceive(m_device, request, reply, error, ScaledWaitMs(kWaitMs));
        EXPECT_TRUE(answered) << request.GetTypeName() << " unanswered";
        return answered && error.ByteSizeLong() == 0;
    }

    bool Resize(bool deviceView, const Size& size) {
        if (deviceView) {
            sd::ResizeDeviceViewCamera request;
            request.set_width(size.width);
            request.set_height(size.height);
            return Send(request);
        }
        sd::ResizeSceneViewCamera request;
        request.set_width(size.width);
        request.set_height(size.height);
        return Send(request);
    }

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

    GLLimits m_limits;
    Size m_unbuildable;
    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
    std::unique_ptr<HubClient> m_client;
    AMessagePipeRequestReply* m_device = nullptr;  // the client's provider's
};

// For each view, sizes the request refuses (a side past the GL's largest, the
// largest 32-bit numbers, 65536 x 1 whose bytes need more than 32 bits once
// sampled), the square the GL cannot allocate (refused once the server tried
// it, with graphics), 0 x 0 (the view's own size) and 1 x 1, each followed by
// frames: the server stays up and its frames keep the size it kept.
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
            ASSERT_NO_FATAL_FAILURE(reader.Open(*m_client, deviceView ? "Device View" : "Scene View"));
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
            ASSERT_NO_FATAL_FAILURE(reader.Open(*m_client, view.deviceView ? "Device View" : "Scene View"));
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

INSTANTIATE_TEST_SUITE_P(GraphicsOrNot, ViewSizes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Graphics" : "NoGraphics";
                         });

}  // namespace
}  // namespace qv::test::viewsizes
