// The input controllers end to end: the stand-in hub, DorvaleServer with its
// default manifest and an input client as three processes; the client shares
// no code with the server.
#include <gtest/gtest.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

TEST(InputEndToEnd, AClientPressesAButtonAndMovesAControllerAndItsGizmo) {
    RunClientAgainstServer(INPUTCLIENT_PATH, {"Input", "DorvaleServer"}, "input");
}

}  // namespace
}  // namespace qv::test
