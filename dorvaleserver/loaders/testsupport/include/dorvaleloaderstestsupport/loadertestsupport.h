// Test helpers for the loaders: the HOME of the extraction folders, a zip
// writer that can make hostile archives, room folders with small models,
// an event recorder, and a host to load into.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include <sparsedevice/ieventsender.h>
#include <utils/uuid.h>

#include <dorvalesensing/scenesensing.h>
#include <dorvaleloaders/loadermanager.h>

#include <utilstestsupport/retypedjson.h>

#include <dorvaleloaderstestsupport/loadertesthost.h>
#include <dorvalescenetestsupport/resourcetestsupport.h>

namespace qv::test {

// The HOME of this test program (with a trailing separator): the private one
// its program set before the first test.
const std::string& LoaderTestHome();

// What RunInOwnMount mounts at its folder.
enum class OwnMount {
    SmallFileSystem,  // an empty tmpfs of sizeBytes
    ReadOnly,         // the folder itself, read-only: no user writes it, root included
};
// The exit status of a child that could not make its mount.
constexpr int kNoOwnMount = 77;

// Runs this program again, alone on test filter, with kind mounted at folder in a
// mount namespace of its own (inside a user namespace of its own when this
// process may not mount): its exit status, or kNoOwnMount when the machine
// allows neither. sizeBytes is used by SmallFileSystem only.
int RunInOwnMount(const std::string& folder, OwnMount kind, uint64_t sizeBytes, const std::string& filter);
// In a program RunInOwnMount started, the folder it mounted; nullptr in
// every other run.
const char* OwnMountFolder();

// A zip archive of stored (uncompressed) or deflated entries, written by hand
// so that tests can make names and sizes no archiver would.
class ZipWriter {
public:
    // Systems of the "version made by" field (its high byte).
    static constexpr uint16_t kMadeByDos = 0;
    static constexpr uint16_t kMadeByVms = 2;
    static constexpr uint16_t kMadeByUnix = 3;

    void AddFile(const std::string& name, const std::string& contents);
    // A deflated file; listedSize, when given, is the size its headers state
    // in place of its own (an archive that lies about what it unpacks).
    void AddDeflated(const std::string& name, const std::string& contents,
                     std::optional<uint32_t> listedSize = std::nullopt);
    // A stored file whose flags say it is encrypted (its bytes are not).
    void AddEncrypted(const std::string& name, const std::string& contents);
    // A symbolic link entry pointing at target, made on Unix.
    void AddSymlink(const std::string& name, const std::string& target);
    // An entry as the system madeBy would write it: its external attributes
    // and the extra field of its central directory record.
    void AddEntry(const std::string& name, const std::string& contents, uint16_t madeBy, uint32_t externalAttributes,
                  const std::string& centralExtra = "");
    bool Write(const std::string& path) const;
    // The archive's bytes.
    std::string Bytes() const;

private:
    struct Entry {
        std::string name;
        std::string contents;
        uint16_t madeBy = kMadeByUnix;
        uint32_t externalAttributes = 0;
        std::string centralExtra;
        bool deflated = false;
        std::optional<uint32_t> listedSize{};
        uint16_t flags = 0;
    };
    std::vector<Entry> m_entries;
};

// A unit cube as OBJ text, centred on the origin.
std::string CubeObj();
// What a client may name in place of a file: "FIFO" (nobody writes it),
// "/dev/zero", "/dev/urandom", "/proc/self/fd/0" (symbolic links to them) and
// "directory".
const std::vector<std::string>& SpecialFileKinds();
// Makes one of those at path; false when it cannot.
bool MakeSpecialFile(const std::string& path, const std::string& kind);
// A deprecated-format manifest: one point light and one object per model
// file, each at the origin.
std::string SimpleRoomManifest(const std::vector<std::string>& modelFiles);
// A room archive at path holding RoomInfo.json (manifest) and a cube per
// model file.
bool WriteRoomArchive(const std::string& path, const std::string& manifest, const std::vector<std::string>& modelFiles);

// Keeps every event the scene sends; waits for them by type.
class EventRecorder : public sd::IEventSender {
public:
    void Send(const google::protobuf::MessageLite& event) override;
    // The payloads of the events of typeName so far.
    std::vector<std::string> Payloads(const std::string& typeName) const;
    // Waits until count events of typeName came, at most timeoutMs (scaled
    // by the build's slowdown, as every wait of the test support is).
    bool WaitFor(const std::string& typeName, size_t count, int64_t timeoutMs) const;
    // Forgets the events so far.
    void Clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<std::string, std::string>> m_events;  // type, payload
};

// The loaders' host, its scene recording events. Waits at its end for loads
// that still run, so that none outlives it.
class LoaderBench {
public:
    LoaderBench();
    ~LoaderBench();

    LoaderTestHost& Server() { return *m_server; }
    Scene& GetScene() { return m_server->GetScene(); }
    SceneSensing& GetSensing() { return m_server->GetSensing(); }
    EventRecorder& Events() { return *m_events; }
    // A plain node in the room graph that a clear removes: whether it is
    // still there tells whether the scene was touched.
    void AddMarker();
    bool HasMarker();
    // The server's loaders.
    LoaderManager& Loaders();
    // Waits until no loader of the server counts a load, at most timeoutMs
    // (scaled).
    bool WaitIdle(int64_t timeoutMs = 10000);

private:
    std::unique_ptr<LoaderTestHost> m_server;
    std::shared_ptr<EventRecorder> m_events;
    Uuid m_marker;
};

}  // namespace qv::test
