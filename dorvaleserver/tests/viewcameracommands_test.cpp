// The view-camera commands of the server's handler against a stand-in host:
// what each asks of the server (a redraw, the mode, reset or size the main
// thread is to apply, and what became of a size), and that a refused size
// asks nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "sparsedevice.pb.h"

#include <gltestsupport/logrecorder.h>

#include "commandhostmock.h"
#include "commandtestsupport.h"

namespace qv {
namespace {

using ::testing::_;
using ::testing::Return;

constexpr int kMaxCameraSize = 4096;

class ViewCameraCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ON_CALL(m_host, GetMaxCameraSize()).WillByDefault(Return(kMaxCameraSize));
    }

    template <typename Request>
    static Request Resize(uint32_t width, uint32_t height, float scale) {
        Request request;
        request.set_width(width);
        request.set_height(height);
        if (scale != 0.0f) {
            sd::MonitorInfo* monitor = request.mutable_monitor_info();
            monitor->set_int_1(0);
            monitor->set_int_2(0);
            monitor->set_int_3(0);
            monitor->set_int_4(0);
            monitor->set_scale(scale);
        }
        return request;
    }

    ::testing::NiceMock<test::MockCommandHost> m_host;
    test::CommandBench m_bench{m_host};
};

// The stereo switch redraws and asks the host for the device view's mode,
// which the host has the main thread set (coalescing modes asked faster than
// it draws); nothing is set on the device's thread. The reset asks the host
// for one and no redraw.
TEST_F(ViewCameraCommandsTest, StereoAndResetAreAskedOfTheHostAndSetNothingHere) {
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        EXPECT_CALL(m_host, RequestRefresh());
        EXPECT_CALL(m_host, RequestDeviceViewCameraMode(stereo ? 1 : 0)).WillOnce(Return(true));
        EXPECT_CALL(m_host, QueueViewportTask(_)).Times(0);
        EXPECT_CALL(m_host, SetDeviceViewCameraMode(_)).Times(0);
        sd::ConfigureDeviceViewCamera request;
        request.set_stereo(stereo);
        sd::ConfigureDeviceViewCamera::Reply reply;
        ASSERT_TRUE(m_bench.Call(request, reply));
        ::testing::Mock::VerifyAndClearExpectations(&m_host);
    }
    EXPECT_CALL(m_host, RequestRefresh()).Times(0);
    EXPECT_CALL(m_host, RequestSceneViewCameraReset()).WillOnce(Return(true));
    EXPECT_CALL(m_host, QueueViewportTask(_)).Times(0);
    EXPECT_CALL(m_host, ResetSceneViewCamera()).Times(0);
    sd::ResetSceneViewCamera::Reply reset;
    ASSERT_TRUE(m_bench.Call(sd::ResetSceneViewCamera(), reset));
}

// Each view's resize, at and past the host's largest size and with display
// scales good and bad: an accepted one asks the host for that view's size
// (which the host checks and has the main thread apply) and is answered at
// once; a refused one asks nothing of the host but its limit and is answered
// with the reason.
TEST_F(ViewCameraCommandsTest, ResizesReachTheirViewWithinTheHostsLimit) {
    const uint32_t limit = static_cast<uint32_t>(kMaxCameraSize);
    struct Case {
        uint32_t width;
        uint32_t height;
        float scale;
        const char* refused;  // the error's start; null: accepted
    };
    const Case cases[] = {
        {0, 0, 0.0f, nullptr},
        {640, 480, 0.0f, nullptr},
        {limit, limit, 1.5f, nullptr},
        {limit + 1, 1, 0.0f, "Invalid camera size"},
        {1, limit + 1, 0.0f, "Invalid camera size"},
        {0xffffffffu, 0xffffffffu, 0.0f, "Invalid camera size"},
        {8, 8, -1.0f, "Invalid display scale"},
    };
    for (const bool deviceView : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(deviceView ? "device view " : "scene view ") + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + " scale " + std::to_string(c.scale));
            const int calls = c.refused == nullptr ? 1 : 0;
            const int width = static_cast<int>(c.width);
            const int height = static_cast<int>(c.height);
            EXPECT_CALL(m_host, RequestViewSize(_, _, _, _)).Times(0);
            EXPECT_CALL(m_host, RequestViewSize(deviceView, width, height, c.scale)).Times(calls);
            EXPECT_CALL(m_host, SetDeviceViewCameraSize(_, _, _, _)).Times(0);
            EXPECT_CALL(m_host, SetSceneViewCameraSize(_, _, _, _)).Times(0);
            if (c.refused == nullptr) {
                if (deviceView) {
                    sd::ResizeDeviceViewCamera::Reply reply;
                    ASSERT_TRUE(m_bench.Call(Resize<sd::ResizeDeviceViewCamera>(c.width, c.height, c.scale), reply));
                } else {
                    sd::ResizeSceneViewCamera::Reply reply;
                    ASSERT_TRUE(m_bench.Call(Resize<sd::ResizeSceneViewCamera>(c.width, c.height, c.scale), reply));
                }
            } else {
                const std::string error =
                    deviceView ? m_bench.CallForHubError(Resize<sd::ResizeDeviceViewCamera>(c.width, c.height, c.scale))
                               : m_bench.CallForHubError(Resize<sd::ResizeSceneViewCamera>(c.width, c.height, c.scale));
                EXPECT_EQ(error.rfind(c.refused, 0), 0u) << error;
            }
            ::testing::Mock::VerifyAndClearExpectations(&m_host);
        }
    }
}

// A size the host refuses (past what the views may hold, or one the GL could
// not build before) is answered with the host's reason, which is logged
// once.
TEST_F(ViewCameraCommandsTest, ASizeTheHostRefusesIsAnsweredWithItsReason) {
    const std::string reason =
        "Invalid camera size 4096 x 4096, it needs 1073741824 bytes, more than MaxViewMemoryBytes (1073741824) "
        "leaves beside the other view's 16777216";
    for (const bool deviceView : {true, false}) {
        SCOPED_TRACE(deviceView ? "device view" : "scene view");
        EXPECT_CALL(m_host, RequestViewSize(deviceView, kMaxCameraSize, kMaxCameraSize, 0.0f))
            .WillOnce(Return(ICommandHost::ViewSizeAnswer{false, reason}));
        test::LogRecorder log(kLogError);
        const std::string error =
            deviceView
                ? m_bench.CallForHubError(Resize<sd::ResizeDeviceViewCamera>(kMaxCameraSize, kMaxCameraSize, 0.0f))
                : m_bench.CallForHubError(Resize<sd::ResizeSceneViewCamera>(kMaxCameraSize, kMaxCameraSize, 0.0f));
        EXPECT_EQ(error, reason);
        EXPECT_EQ(log.Count(reason), 1u);
        ::testing::Mock::VerifyAndClearExpectations(&m_host);
    }
}

}  // namespace
}  // namespace qv
