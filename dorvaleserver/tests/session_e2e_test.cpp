// Sessions end to end: the stand-in hub, DorvaleServer and a session client
// as separate processes; the client saves the scene, clears it and loads it
// back, and the nodes must come back as they were.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>

#include <utils/osutils.h>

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

}  // namespace
}  // namespace qv::test
