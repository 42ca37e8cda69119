// Test helpers for loads that overlap.
#include <dorvaleloaderstestsupport/heldloads.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sparsedeviceevents.pb.h>

#include <systemcalls/interruptedcall.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {

// Lets a test hold one load in the middle while others run, then tells from the recorded events
// how the load of each path ended. A shell script takes the place of unzip and meets the test on
// two FIFOs: when its arguments name held.room it writes to the first and blocks reading the
// second, and after that it runs the real unzip. WaitReached watches the first FIFO and Release
// writes to the second. WriteHeldSession makes a session whose second media file has that name, so
// loading it is what the script holds.
HeldUnzip::HeldUnzip(const TempDirectory& dir)
    : m_reachedPath(dir.Path("reached")), m_releasePath(dir.Path("release")), m_script(dir.Path("heldunzip.sh")) {
    m_ready = mkfifo(m_reachedPath.c_str(), 0600) == 0 && mkfifo(m_releasePath.c_str(), 0600) == 0 &&
              WriteTextFile(m_script, "#!/bin/sh\ncase \"$*\" in *held.room*)\n  echo reached > '" + m_reachedPath +
                                          "'\n  read line < '" + m_releasePath + "'\n;; esac\nexec unzip \"$@\"\n") &&
              chmod(m_script.c_str(), 0755) == 0;
    // O_RDWR holds both ends of each FIFO open, so neither these opens nor the script's wait for a
    // peer, and a line released early stays in the pipe until the script reads it.
    m_reached.Reset(open(m_reachedPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    m_release.Reset(open(m_releasePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    m_ready = m_ready && m_reached && m_release;
}

HeldUnzip::~HeldUnzip() {
    Release();
}

bool HeldUnzip::WaitReached() const {
    pollfd entry{m_reached.Get(), POLLIN, 0};
    // The text is polled but not read, so a later call succeeds at once.
    return RetryInterrupted("poll", [&] { return poll(&entry, 1, static_cast<int>(ScaledWaitMs(kHeldLoadWaitMs))); })
               .Get() == 1;
}

void HeldUnzip::Release() {
    // The destructor calls this again; the flag keeps it to one successful write.
    if (!m_released && m_release) {
        m_released = RetryInterrupted("write", [&] { return write(m_release.Get(), "go\n", 3); }).Get() == 3;
    }
}

std::map<std::string, bool> OutcomesByPath(const EventRecorder& events, const std::string& typeName) {
    std::map<std::string, bool> outcomes;
    for (const std::string& payload : events.Payloads(typeName)) {
        sd::SessionLoadCompletedEvent event;  // the room event has the same fields
        if (event.ParseFromString(payload)) {
            outcomes[event.path()] = event.success();
        }
    }
    return outcomes;
}

bool WaitForOutcomeOf(const EventRecorder& events, const std::string& typeName, const std::string& path) {
    // Each round waits for one more event than the last: after two events of other paths, round
    // three waits for the third. The timeout starts anew each round.
    for (size_t count = 1;; ++count) {
        if (OutcomesByPath(events, typeName).count(path) == 1) {
            return true;
        }
        if (!events.WaitFor(typeName, count, kHeldLoadWaitMs)) {
            return false;
        }
    }
}

std::string OneModelSession(const std::string& idPrefix, const std::string& modelName) {
    const std::string id = idPrefix + "-0000-4000-8000-000000000001";
    return R"({"ManifestType": "Session", "Version": 2, "RootPath": "./",
  "Media": [{"MediaID": ")" + id + R"(", "Path": "./cube.obj", "HashType": "SHA256", "Hash": "00"}],
  "SceneGraph": [{"NodeType": "Model", "NodeName": ")" + modelName + R"(", "ObjectType": "Object",
                  "Properties": {"MediaID": ")" + id + R"("}}]})";
}

std::string WriteHeldSession(const TempDirectory& dir) {
    std::string session = OneModelSession("aaaaaaaa", "FirstModel");
    // The first match is the end of the Media list, so the second file lands there.
    session.replace(session.find("}],"), 3, R"(},
    {"MediaID": "aaaaaaaa-0000-4000-8000-000000000002", "Path": "./held.room", "HashType": "SHA256", "Hash": "00"}],)");
    const std::string path = dir.Path("first.json");
    const bool written = WriteTextFile(dir.Path("cube.obj"), CubeObj()) &&
                         WriteRoomArchive(dir.Path("held.room"), SimpleRoomManifest({"cube.obj"}), {"cube.obj"}) &&
                         WriteTextFile(path, session);
    return written ? path : "";
}

}  // namespace qv::test
