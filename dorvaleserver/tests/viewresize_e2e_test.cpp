// The views resized end to end while their frames are downloaded: clients'
// resize requests in a row, sizes the server refuses and sizes the GL cannot
// build among them, on a server that draws and shares every frame.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"
#include "viewclient.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

using views::kDeviceViewDefault;
using views::kSceneViewDefault;
constexpr int64_t kResizeTimeoutMs = views::kWaitMs;
// OpenGL guarantees 16384, and the software renderer offers no more: a side
// past it is refused by the request; so is a square of it, past what the
// views may hold ("MaxViewMemoryBytes").
constexpr uint32_t kLargestSide = 16384;

struct FrameFile {
    ino_t inode = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The frame file the server wrote last (its size from the TGA header), or
// nothing while there is none.
bool ReadFrameFile(const std::string& path, FrameFile& out) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    unsigned char header[18] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof(header))) {
        return false;
    }
    out.inode = status.st_ino;
    out.width = header[12] | (header[13] << 8);
    out.height = header[14] | (header[15] << 8);
    return true;
}

class ViewResize : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("resize");
        ASSERT_FALSE(m_workDirectory.empty());
        // Every frame of both views is also written to a file there, so the
        // test sees each frame's size.
        m_frames = m_workDirectory + "frames/";
        ASSERT_EQ(mkdir(m_frames.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, {"-s" + m_frames}));
        ASSERT_NO_FATAL_FAILURE(m_device.Open(m_hub.Entry().address, "resizer", m_server));
    }

    // Sends the resize; true when the server took it, false when it answered
    // with an error. A missing answer fails the test.
    template <bool DeviceView>
    bool Resize(uint32_t width, uint32_t height) {
        return m_device.Resize(DeviceView, {width, height});
    }

    // Waits for the second frame file written after the call (the first may
    // have been drawn before the request was taken) and returns it.
    FrameFile NextFrames(const std::string& name) {
        FrameFile frame;
        const std::string path = m_frames + name;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kResizeTimeoutMs));
        ino_t seen = ReadFrameFile(path, frame) ? frame.inode : 0;
        for (int fresh = 0; fresh < 2;) {
            if (std::chrono::steady_clock::now() > deadline || !m_server.IsRunning()) {
                ADD_FAILURE() << "no new frame in " << path;
                return frame;
            }
            if (ReadFrameFile(path, frame) && frame.inode != seen) {
                seen = frame.inode;
                ++fresh;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return frame;
    }

    std::string m_workDirectory;
    std::string m_frames;
    HubProcess m_hub;
    ServerProcess m_server;
    views::DeviceClient m_device;
};

// For each view a row of sizes, as a client sends them: the default (0 x 0),
// one pixel, the largest square, sizes past the largest side, a side of 0,
// and back. A size past the largest side, and the largest square, are
// refused by their request; any other is taken whole:
// the frames that follow are of the size asked for, or, for a refused one, of
// the size before, drawn and downloaded without end, and the last size of
// each row is the view's own.
TEST_F(ViewResize, ResizesInARowWhileFramesDownloadLeaveWholeFrames) {
    struct Step {
        uint32_t width;
        uint32_t height;
    };
    const std::vector<Step> row = {{0, 0},
                                   {1, 1},
                                   {kLargestSide, kLargestSide},
                                   {kLargestSide + 1, kLargestSide + 1},
                                   {100000, 1},
                                   {1, kLargestSide + 1},
                                   {0, 5},
                                   {1, 1},
                                   {kLargestSide, kLargestSide}};
    const struct {
        const char* file;
        uint32_t size;
        bool (ViewResize::*resize)(uint32_t, uint32_t);
    } views[] = {
        {"device_view_color.tga", kDeviceViewDefault, &ViewResize::Resize<true>},
        {"scene_view_color.tga", kSceneViewDefault, &ViewResize::Resize<false>},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.file);
        FrameFile current = NextFrames(view.file);
        ASSERT_EQ(current.width, view.size);
        for (const Step& step : row) {
            SCOPED_TRACE(std::to_string(step.width) + " x " + std::to_string(step.height));
            const bool refused = step.width >= kLargestSide || step.height >= kLargestSide;
            EXPECT_EQ((this->*view.resize)(step.width, step.height), !refused);
            const bool reset = step.width == 0 || step.height == 0;
            const uint32_t width = refused ? current.width : reset ? view.size : step.width;
            const uint32_t height = refused ? current.height : reset ? view.size : step.height;
            const FrameFile frame = NextFrames(view.file);
            EXPECT_TRUE(frame.width == width && frame.height == height) << frame.width << " x " << frame.height;
            current = frame;
        }
        // Back to the view's own size.
        EXPECT_TRUE((this->*view.resize)(view.size, view.size));
        const FrameFile last = NextFrames(view.file);
        EXPECT_EQ(last.width, view.size);
        EXPECT_EQ(last.height, view.size);
    }
    ASSERT_TRUE(m_server.SendLine("quit"));
    EXPECT_EQ(m_server.WaitForExit(kResizeTimeoutMs), 1) << m_server.Output();
}

}  // namespace
}  // namespace qv::test
