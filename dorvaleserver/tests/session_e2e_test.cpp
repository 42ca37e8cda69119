// Sessions end to end: the stand-in hub, DorvaleServer and a session client
// as separate processes; the client saves the scene, clears it and loads it
// back, and the nodes must come back as they were. And what the user sees:
// the frames before a save and after the clear and the load are the same.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

TEST(SessionEndToEnd, ASavedSceneComesBackAfterAClear) {
    std::string directory = "/tmp/dorvalesession.XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    ClientRunOptions options;
    options.waitForDefaultRoom = true;  // the room is saved and reloaded too
    RunClientAgainstServer(SESSIONCLIENT_PATH, {"DorvaleServer", directory + "/scene.session"}, "session", options);
    std::ostringstream errors;
    RemoveDirectoryRecursive(directory, errors);
}

// The number of pixels in which two frames differ by more than tolerance in
// any channel (the scene view's camera pose goes through decimal text, which
// may move an edge by a level of rounding).
size_t DifferingPixels(const TgaImage& a, const TgaImage& b, int tolerance) {
    size_t differing = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int left = static_cast<int>((a.pixels[i] >> shift) & 0xff);
            const int right = static_cast<int>((b.pixels[i] >> shift) & 0xff);
            if (std::abs(left - right) > tolerance) {
                ++differing;
                break;
            }
        }
    }
    return differing;
}

// A scene as a user makes it from the console in the default room: a
// light (directional, as create-light makes it), a sphere and a cube of the
// white primitives the light shines on. Its frames (device view and scene
// view, written with -s) are kept once the save is written and again once
// the clear and the load of that save have ended: the views are the same.
TEST(SessionEndToEnd, ASavedSceneLooksTheSameAfterAClearAndALoad) {
    const std::string work = MakeWorkDirectory("sessionview");
    ASSERT_FALSE(work.empty());
    const std::string frames = work + "frames/";
    const std::string session = work + "view.session";
    standin::test::HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, work, {"-s", frames}));
    ASSERT_TRUE(WaitForRoomEvent(hub, 1, 60000)) << "the default room was not loaded";
    // A load announces its end while it still runs, and the server updates
    // no scene while a load runs: the device gizmos (the eye fixation point,
    // the hands, the controllers) take their starting poses in front of the
    // head, and the device-view camera the head's pose, only in the frames
    // after it. A save made sooner keeps them where they stood (the eye
    // fixation point at the origin), where no frame after the save shows them.
    ASSERT_TRUE(WaitForLoadsToEnd(hub)) << "the default room's load did not end";
    ASSERT_TRUE(WaitForFrameFiles(frames + "scene_view_color.tga", 2));
    // The eye fixation gizmo turns towards the eyes for hundreds of frames
    // after its placement, by a part of the turn left at each frame, and the
    // frames compared follow the save and the load by a frame more or less:
    // a pixel of its facets may differ. It is not drawn.
    ASSERT_TRUE(server.SendLine("gizmo-filter EyeFixationGizmoEnabled false"));
    for (const char* line : {"create-light Lamp", "create-icosphere Ball", "create-cube Box"}) {
        ASSERT_TRUE(server.SendLine(line));
    }
    // The console runs its lines in order: once the save is written, the
    // scene holds what the lines made.
    ASSERT_TRUE(server.SendLine("save-session " + session));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(30000));
    struct stat saved {};
    while (stat(session.c_str(), &saved) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session was not saved";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const char* views[] = {"device_view_color.tga", "scene_view_color.tga"};
    TgaImage before[2];
    for (int view = 0; view < 2; ++view) {
        // A frame that began before the last change may be the next one out.
        ASSERT_TRUE(WaitForFrameFiles(frames + views[view], 2)) << views[view];
        ASSERT_TRUE(ReadTga(frames + views[view], before[view])) << views[view];
    }

    ASSERT_TRUE(server.SendLine("clear-scene"));
    ASSERT_TRUE(server.SendLine("load-session " + session));
    ASSERT_TRUE(WaitForSessionEvent(hub, 1, 60000)) << "the session did not load";
    EXPECT_TRUE(SessionEvents(hub)[0].success());
    // The frames compared are those of scene updates after the load, as
    // before it.
    ASSERT_TRUE(WaitForLoadsToEnd(hub)) << "the session's load did not end";
    for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE(views[view]);
        ASSERT_TRUE(WaitForFrameFiles(frames + views[view], 2));
        TgaImage after;
        ASSERT_TRUE(ReadTga(frames + views[view], after));
        ASSERT_EQ(after.pixels.size(), before[view].pixels.size());
        EXPECT_EQ(DifferingPixels(before[view], after, 2), 0u);
    }
    ASSERT_TRUE(server.SendLine("quit"));
    EXPECT_EQ(server.WaitForExit(30000), 1) << server.Output();
}

}  // namespace
}  // namespace qv::test
