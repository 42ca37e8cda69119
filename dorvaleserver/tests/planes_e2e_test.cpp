// Planes end to end: the stand-in hub, DorvaleServer (with its planes device
// from the default manifest) and an independent client as three processes,
// on the sample room: the room's floor, ceiling, walls and table top.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverprocess.h"

namespace qv::test {
namespace {

constexpr int64_t kClientTimeoutMs = 150000;

// Runs the planes client against the server; without client arguments the
// client starts once the default room is in.
void RunPlanesClient(const std::vector<std::string>& serverArguments,
                     const std::vector<std::string>& clientArguments) {
    ClientRunOptions options;
    options.serverArguments = serverArguments;
    options.waitForDefaultRoom = clientArguments.empty();
    options.clientTimeoutMs = kClientTimeoutMs;
    std::string output;
    options.clientOutput = &output;
    RunClientAgainstServer(PLANESCLIENT_PATH, clientArguments, "planes", options);
    EXPECT_NE(output.find("planes tracker 7\n"), std::string::npos) << output;
    EXPECT_NE(output.find("room planes found\n"), std::string::npos) << output;
}

// Without graphics there is no default room: the client loads a copy of the
// sample room and observes it by turning the head.
TEST(PlanesEndToEnd, TheSampleRoomsPlanesAreFoundWithoutGraphics) {
    const std::string copy = CopySampleRoom("PlanesRoom");
    ASSERT_FALSE(copy.empty());
    RunPlanesClient({"-g"}, {copy});
}

// With graphics (the test display) on the default room.
TEST(PlanesEndToEnd, TheDefaultRoomsPlanesAreFoundWithGraphics) {
    RunPlanesClient({}, {});
}

}  // namespace
}  // namespace qv::test
