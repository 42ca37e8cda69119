// Test helpers for loads that overlap: an unzip program held at one archive
// until the test lets it go, a session whose load it holds, and the outcomes
// of the loads' completion events by the path they name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <systemcalls/owneddescriptor.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv::test {

// The most a helper here waits for one step of a held load (scaled as every
// wait of the test support is).
constexpr int64_t kHeldLoadWaitMs = 5000;

// An unzip that stops before it unpacks "held.room": it writes a line to the
// FIFO "reached" and waits for one on the FIFO "release", both opened here
// for reading and writing so that neither side's open blocks. Stopping the
// load kills it there. The test's thread.
class HeldUnzip {
public:
    explicit HeldUnzip(const TempDirectory& dir);
    // Lets a held unzip go.
    ~HeldUnzip();
    HeldUnzip(const HeldUnzip&) = delete;
    HeldUnzip& operator=(const HeldUnzip&) = delete;

    bool Ready() const { return m_ready; }
    // The script to give the loaders as their unzip program.
    const std::string& Program() const { return m_script; }
    // Waits until the unzip of "held.room" is held, at most kHeldLoadWaitMs.
    bool WaitReached() const;
    // Lets the held unzip go on (once it reads, if it is still there).
    void Release();

private:
    std::string m_reachedPath;
    std::string m_releasePath;
    std::string m_script;
    OwnedDescriptor m_reached;
    OwnedDescriptor m_release;
    bool m_ready = false;
    bool m_released = false;
};

// The outcome of each completion event of typeName by the path it names.
std::map<std::string, bool> OutcomesByPath(const EventRecorder& events, const std::string& typeName);
// Waits until the completion event of typeName for path came, at most
// kHeldLoadWaitMs for each event.
bool WaitForOutcomeOf(const EventRecorder& events, const std::string& typeName, const std::string& path);

// A session with one model, named modelName, of cube.obj beside it, whose
// media id starts with idPrefix (eight hexadecimal digits).
std::string OneModelSession(const std::string& idPrefix, const std::string& modelName);
// Writes "first.json" into dir, a session with the model "FirstModel" of
// cube.obj and, after it among its media, the archive "held.room", which a
// HeldUnzip holds: a load of it is held once its cube is recorded and before
// its scene graph, which names the cube, is read. Its path; empty when it
// cannot be written.
std::string WriteHeldSession(const TempDirectory& dir);

}  // namespace qv::test
