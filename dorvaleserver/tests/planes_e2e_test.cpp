// Planes end to end: the stand-in hub, DorvaleServer (with its planes device
// from the default manifest) and an independent client as three processes,
// on the sample room: the room's floor, ceiling, walls and table top.
#include <gtest/gtest.h>

#include <string>

#include "serverprocess.h"

namespace qv::test {
namespace {

constexpr int64_t kClientTimeoutMs = 150000;

// Without graphics there is no default room: the client loads a copy of the
// sample room and observes it by turning the head.
TEST(PlanesEndToEnd, TheSampleRoomsPlanesAreFoundWithoutGraphics) {
    const std::string copy = CopySampleRoom("PlanesRoom");
    ASSERT_FALSE(copy.empty());
    ClientRunOptions options;
    options.serverArguments = {"-g"};
    options.clientTimeoutMs = kClientTimeoutMs;
    std::string output;
    options.clientOutput = &output;
    RunClientAgainstServer(PLANESCLIENT_PATH, {copy}, "planes", options);
    EXPECT_NE(output.find("planes tracker 7\n"), std::string::npos) << output;
    EXPECT_NE(output.find("room planes found\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace qv::test
