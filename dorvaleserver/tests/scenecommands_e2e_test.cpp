// The scene commands end to end: the stand-in hub, DorvaleServer and a scene
// client as three processes; the client shares no code with the server.
#include <gtest/gtest.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

TEST(SceneCommandsEndToEnd, AClientCreatesMovesReadsAndDeletesACube) {
    RunClientAgainstServer(SCENECLIENT_PATH, {"DorvaleServer"}, "scene");
}

TEST(SceneCommandsEndToEnd, AClientSelectsByIdMovesTheSelectionAndSelectsByClicking) {
    RunClientAgainstServer(SCENECLIENT_PATH, {"DorvaleServer", "selection"}, "scene");
}

}  // namespace
}  // namespace qv::test
