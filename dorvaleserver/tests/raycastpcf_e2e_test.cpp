// Raycasts and persistent coordinate frames end to end: the stand-in hub,
// DorvaleServer with its default manifest and sample room, and an
// independent client process.
#include <gtest/gtest.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

TEST(RaycastEndToEnd, ARayFromTheRoomCentreHitsTheObservedWall) {
    RunClientAgainstServer(KINDCLIENT_PATH, {"raycast"}, "raycast");
}

TEST(PcfEndToEnd, AskingForAllFramesYieldsFrames) {
    RunClientAgainstServer(KINDCLIENT_PATH, {"pcf"}, "pcf");
}

}  // namespace
}  // namespace qv::test
