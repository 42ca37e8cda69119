// Planes end to end: the stand-in hub, DorvaleServer (with its planes device
// from the default manifest) and an independent client as three processes,
// on the sample room: the room's floor, ceiling, walls and table top.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverprocess.h"

namespace qv::test {
namespace {

constexpr int64_t kPlanesClientTimeoutMs = 150000;

// The tracker's fixed handle, then the room's floor, ceiling, walls and
// table top.
const std::vector<std::string> kPlanesExpected = {"planes tracker 7", "room planes found"};

// Without graphics the client loads a copy of the sample room over the default
// room and observes it by turning the head.
TEST(PlanesEndToEnd, TheSampleRoomsPlanesAreFoundWithoutGraphics) {
    RunSampleRoomClient(PLANESCLIENT_PATH, "planes", false, kPlanesExpected, kPlanesClientTimeoutMs);
}

// With graphics (the test display) on the default room.
TEST(PlanesEndToEnd, TheDefaultRoomsPlanesAreFoundWithGraphics) {
    RunSampleRoomClient(PLANESCLIENT_PATH, "planes", true, kPlanesExpected, kPlanesClientTimeoutMs);
}

}  // namespace
}  // namespace qv::test
