// Meshing end to end: the stand-in hub, DorvaleServer (with its meshing
// device from the default manifest) and an independent client as three
// processes, on the sample room, with and without graphics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverprocess.h"

namespace qv::test {
namespace {

constexpr int64_t kClientTimeoutMs = 120000;

// Runs the meshing client against the server; without client arguments the
// client starts once the default room is in.
void RunMeshClient(const std::vector<std::string>& serverArguments, const std::vector<std::string>& clientArguments) {
    ClientRunOptions options;
    options.serverArguments = serverArguments;
    options.waitForDefaultRoom = clientArguments.empty();
    options.clientTimeoutMs = kClientTimeoutMs;
    std::string output;
    options.clientOutput = &output;
    RunClientAgainstServer(MESHCLIENT_PATH, clientArguments, "meshing", options);
    // The first client of the process.
    EXPECT_NE(output.find("meshing client 2\n"), std::string::npos) << output;
    EXPECT_NE(output.find("room meshed\n"), std::string::npos) << output;
}

// No graphics: no default room, so the client loads a copy of the sample room.
TEST(MeshingEndToEnd, TheSampleRoomIsMeshedWithoutGraphics) {
    const std::string copy = CopySampleRoom("MeshedRoom");
    ASSERT_FALSE(copy.empty());
    RunMeshClient({"-g"}, {copy});
}

// With graphics (the test display) on the default room.
TEST(MeshingEndToEnd, TheDefaultRoomIsMeshedWithGraphics) {
    RunMeshClient({}, {});
}

}  // namespace
}  // namespace qv::test
