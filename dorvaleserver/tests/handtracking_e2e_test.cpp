// Hand tracking end to end: the stand-in hub, DorvaleServer with its default
// manifest and a hand-tracking client as three processes; the client shares
// no code with the server.
#include <gtest/gtest.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

TEST(HandTrackingEndToEnd, AClientSetsAFistAndSeesItsStateAndKeyPoints) {
    RunClientAgainstServer(HANDCLIENT_PATH, {"HandTracking", QV_SOURCE_DATA_DIR "/HandTrackingKeypoints.json"},
                           "hands");
}

}  // namespace
}  // namespace qv::test
