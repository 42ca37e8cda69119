// Meshing end to end: the stand-in hub, DorvaleServer (with its meshing
// device from the default manifest) and an independent client as three
// processes, on the sample room, with and without graphics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverprocess.h"

namespace qv::test {
namespace {

constexpr int64_t kMeshClientTimeoutMs = 120000;

// The first client of the process, then the whole room's area.
const std::vector<std::string> kExpected = {"meshing client 2", "room meshed"};

// No graphics: the client loads a copy of the sample room over the default one.
TEST(MeshingEndToEnd, TheSampleRoomIsMeshedWithoutGraphics) {
    RunSampleRoomClient(MESHCLIENT_PATH, "meshing", false, kExpected, kMeshClientTimeoutMs);
}

// With graphics (the test display) on the default room.
TEST(MeshingEndToEnd, TheDefaultRoomIsMeshedWithGraphics) {
    RunSampleRoomClient(MESHCLIENT_PATH, "meshing", true, kExpected, kMeshClientTimeoutMs);
}

}  // namespace
}  // namespace qv::test
