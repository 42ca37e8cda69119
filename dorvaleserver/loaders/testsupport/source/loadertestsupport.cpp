// Test helpers for the loaders.
#include <dorvaleloaderstestsupport/loadertestsupport.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sparsedeviceevents.pb.h>
#include <zlib.h>

#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvaleloaders/loadermanager.h>

// Gives loader tests their surroundings: folders on a small or read-only mount, archives laid out
// byte by byte, special files, recorded events and a bench that owns a host. RunInOwnMount runs
// this same test program again in a child with its own mount namespace and passes the folder on in
// the environment, where OwnMountFolder finds it. ZipWriter gathers entries and lays them out when
// Bytes is called, which Write and WriteRoomArchive build on. EventRecorder joins the senders of
// events to the tests waiting for them under one mutex, and LoaderBench connects a recorder to its
// scene.
extern char** environ;

namespace qv::test {
namespace {

// Names the folder RunInOwnMount mounted, in the program it runs.
constexpr const char* kOwnMountVariable = "QV_OWN_MOUNT";

// The flags a read-only remount of folder's bind mount keeps: inside a user
// namespace the kernel refuses a remount that drops one of these.
unsigned long LockedMountFlags(const std::string& folder) {
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0) {
        // Without the flags the kernel may refuse the remount, which RunInOwnMount then reports as
        // kNoOwnMount.
        return 0;
    }
    unsigned long flags = 0;
    flags |= (info.f_flag & ST_NOSUID) != 0 ? MS_NOSUID : 0;
    flags |= (info.f_flag & ST_NODEV) != 0 ? MS_NODEV : 0;
    flags |= (info.f_flag & ST_NOEXEC) != 0 ? MS_NOEXEC : 0;
    flags |= (info.f_flag & ST_NOATIME) != 0 ? MS_NOATIME : 0;
    flags |= (info.f_flag & ST_NODIRATIME) != 0 ? MS_NODIRATIME : 0;
    flags |= (info.f_flag & ST_RELATIME) != 0 ? MS_RELATIME : 0;
    return flags;
}

// The CRC-32 a zip entry carries, worked out bit by bit from the low end. Subtracting the low bit
// from zero gives a mask of all ones or all zeros, so the polynomial is applied without a branch.
// Empty input gives 0.
uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Zip fields are little endian whatever the host is: Put32 of 0x04034b50 goes through here twice
// and appends 50 4b 03 04, the "PK" signature.
void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// contents as a raw deflate stream (no zlib header), as a zip entry holds it.
std::string Deflate(const std::string& contents) {
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate with a 32 KiB window; with positive ones it
    // would add a header and checksum that a zip entry must not have.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return "";
    }
    // The bound is large enough for the whole stream, so a single deflate call with Z_FINISH can
    // reach Z_STREAM_END. The string is cut afterwards to the bytes really written.
    std::string out(deflateBound(&stream, static_cast<uLong>(contents.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
    stream.avail_in = static_cast<uInt>(contents.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : "";
}

}  // namespace

const std::string& LoaderTestHome() {
    // Read once, at the first call, so a later change of HOME has no effect. Without HOME the
    // result is empty and has no slash.
    static const std::string home = [] {
        const char* value = std::getenv("HOME");
        return value != nullptr ? std::string(value) + "/" : std::string();
    }();
    return home;
}

int RunInOwnMount(const std::string& folder, OwnMount kind, uint64_t sizeBytes, const std::string& filter) {
    // Everything the child needs, made before the fork: it makes only
    // async-signal-safe calls.
    const std::string options = "size=" + std::to_string(sizeBytes);
    const unsigned long readOnlyFlags = MS_BIND | MS_REMOUNT | MS_RDONLY | LockedMountFlags(folder);
    const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
    const std::string filterArgument = "--gtest_filter=" + filter;
    const std::string variable = std::string(kOwnMountVariable) + "=" + folder;
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filterArgument.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The text goes out in one write because the kernel takes an id map as a single write. The
        // lambda allocates nothing, as code between fork and exec must not.
        const auto writeFile = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return written;
        };
        // A privileged process gets its mount namespace directly. Others need a user namespace
        // first, in which they are mapped to root: user 1000 writes "0 1000 1". The kernel accepts
        // an unprivileged gid_map only after setgroups is denied, so the order of the writes
        // matters.
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeFile("/proc/self/setgroups", "deny") ||
                !writeFile("/proc/self/uid_map", uidMap) || !writeFile("/proc/self/gid_map", gidMap)) {
                _exit(kNoOwnMount);
            }
        }
        // Makes the inherited mounts private, or the mount below could spread to the namespace the
        // parent lives in.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(kNoOwnMount);
        }
        // The read-only kind takes two steps: a bind mount ignores MS_RDONLY when it is made, so
        // the flag comes with a remount of the folder bound onto itself.
        const bool mounted = kind == OwnMount::SmallFileSystem
                                 ? mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0
                                 : mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                                       mount(nullptr, folder.c_str(), nullptr, readOnlyFlags, nullptr) == 0;
        if (!mounted) {
            _exit(kNoOwnMount);
        }
        // On success this does not return, and the filtered tests run with the mount in place. It
        // goes away with the namespace when the last process in it ends. _exit leaves out the exit
        // handlers and buffers inherited from the parent.
        execve(argv[0], argv.data(), envp.data());
        _exit(kNoOwnMount);
    }
    if (pid < 0) {
        return kNoOwnMount;
    }
    int status = 0;
    RetryInterrupted("waitpid", [&] { return waitpid(pid, &status, 0); });
    // A child killed by a signal is told apart as a shell does it: SIGABRT, number 6, gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Null in a normal run, so a test can see whether RunInOwnMount started it.
const char* OwnMountFolder() { return std::getenv(kOwnMountVariable); }

void ZipWriter::AddFile(const std::string& name, const std::string& contents) {
    AddEntry(name, contents, kMadeByUnix, 0100644u << 16);
}

void ZipWriter::AddDeflated(const std::string& name, const std::string& contents, std::optional<uint32_t> listedSize) {
    // listedSize replaces the unpacked size in both headers, while the data and the checksum stay
    // those of contents. With nullopt the true size is listed.
    m_entries.push_back({name, contents, kMadeByUnix, 0100644u << 16, "", true, listedSize});
}

void ZipWriter::AddEncrypted(const std::string& name, const std::string& contents) {
    // Bit 0 of the flags marks an entry as encrypted. The contents are still stored as given.
    m_entries.push_back({name, contents, kMadeByUnix, 0100644u << 16, "", false, std::nullopt, 1});
}

void ZipWriter::AddSymlink(const std::string& name, const std::string& target) {
    // The upper 16 bits of the attributes hold the Unix mode, here that of a symlink, and the
    // link's target is stored as the entry's contents.
    AddEntry(name, target, kMadeByUnix, 0120777u << 16);
}

void ZipWriter::AddEntry(const std::string& name, const std::string& contents, uint16_t madeBy,
                         uint32_t externalAttributes, const std::string& centralExtra) {
    m_entries.push_back({name, contents, madeBy, externalAttributes, centralExtra});
}

// Local headers with their data come first, then the central directory, then the end record. A
// single stored entry "a" of 3 bytes takes 30 + 1 + 3 = 34 bytes, so its central record starts at
// 34 and takes 47; the 22-byte end record brings the archive to 103.
std::string ZipWriter::Bytes() const {
    std::string out;
    std::string central;
    for (const Entry& entry : m_entries) {
        // Taken before the local header is appended, since the central record must point at its
        // signature.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        // The checksum covers the unpacked contents, also for a deflated entry.
        const uint32_t crc = Crc32(entry.contents);
        const std::string data = entry.deflated ? Deflate(entry.contents) : entry.contents;
        const uint32_t packed = static_cast<uint32_t>(data.size());
        const uint32_t size = entry.listedSize.value_or(static_cast<uint32_t>(entry.contents.size()));
        const uint32_t method = entry.deflated ? 8 : 0;
        const uint32_t needed = entry.deflated ? 20 : 10;
        Put32(out, 0x04034b50);
        Put16(out, needed);  // version needed
        Put16(out, entry.flags);
        Put16(out, method);  // stored or deflated
        Put16(out, 0);       // time
        Put16(out, 0x21);    // date: 1980-01-01
        Put32(out, crc);
        Put32(out, packed);
        Put32(out, size);
        Put16(out, static_cast<uint32_t>(entry.name.size()));
        Put16(out, 0);
        out += entry.name;
        out += data;

        Put32(central, 0x02014b50);
        // The high byte tells which system made the entry and so how a reader takes the external
        // attributes; the low byte is the zip version, 3.0.
        Put16(central, (static_cast<uint32_t>(entry.madeBy) << 8) | 30u);
        Put16(central, needed);
        Put16(central, entry.flags);
        Put16(central, method);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, packed);
        Put32(central, size);
        Put16(central, static_cast<uint32_t>(entry.name.size()));
        Put16(central, static_cast<uint32_t>(entry.centralExtra.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, entry.externalAttributes);
        Put32(central, offset);
        central += entry.name;
        central += entry.centralExtra;
    }
    // Counts are written in 16 bits and offsets in 32, with no zip64 records, which bounds the
    // archives this can describe.
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(m_entries.size()));
    Put16(out, static_cast<uint32_t>(m_entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

bool ZipWriter::Write(const std::string& path) const {
    return WriteTextFile(path, Bytes());
}

std::string CubeObj() {
    return "o Cube\n"
           "v -0.5 -0.5 -0.5\nv 0.5 -0.5 -0.5\nv 0.5 0.5 -0.5\nv -0.5 0.5 -0.5\n"
           "v -0.5 -0.5 0.5\nv 0.5 -0.5 0.5\nv 0.5 0.5 0.5\nv -0.5 0.5 0.5\n"
           "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
           "f 4 7 3\nf 4 8 7\nf 1 5 8\nf 1 8 4\nf 2 3 7\nf 2 7 6\n";
}

const std::vector<std::string>& SpecialFileKinds() {
    static const std::vector<std::string> kinds = {"FIFO", "/dev/zero", "/dev/urandom", "/proc/self/fd/0",
                                                   "directory"};
    return kinds;
}

bool MakeSpecialFile(const std::string& path, const std::string& kind) {
    if (kind == "FIFO") {
        return mkfifo(path.c_str(), 0600) == 0;
    }
    if (kind == "directory") {
        return mkdir(path.c_str(), 0700) == 0;
    }
    // The other kinds are themselves paths, and the special file is a symlink to one of them.
    return symlink(kind.c_str(), path.c_str()) == 0;
}

std::string SimpleRoomManifest(const std::vector<std::string>& modelFiles) {
    std::string text = R"({"lights": [{"name": "L", "type": "Point", "position": {"x": 0, "y": 2, "z": 0},
                           "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}}], "models": [)";
    for (size_t i = 0; i < modelFiles.size(); ++i) {
        // Names go in unescaped, so they must hold no quote or backslash. The comma comes before
        // each name but the first, which leaves an empty list valid.
        text += (i > 0 ? ", \"" : "\"") + modelFiles[i] + "\"";
    }
    text += "], \"objects\": [";
    for (size_t i = 0; i < modelFiles.size(); ++i) {
        // Object i uses model i, so each model file is placed once, at the origin.
        text += std::string(i > 0 ? ", " : "") + "{\"name\": \"Object" + std::to_string(i) +
                "\", \"modelIndex\": " + std::to_string(i) +
                R"(, "position": {"x": 0, "y": 0, "z": 0}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1},
                   "scale": {"x": 1, "y": 1, "z": 1}})";
    }
    return text + "]}";
}

bool WriteRoomArchive(const std::string& path, const std::string& manifest,
                      const std::vector<std::string>& modelFiles) {
    ZipWriter zip;
    zip.AddFile("RoomInfo.json", manifest);
    for (const std::string& file : modelFiles) {
        zip.AddFile(file, CubeObj());
    }
    return zip.Write(path);
}

void EventRecorder::Send(const google::protobuf::MessageLite& event) {
    std::lock_guard lock(m_mutex);
    // The event is kept as type name and bytes, so the recorder does not depend on the message
    // object after the call.
    m_events.emplace_back(event.GetTypeName(), event.SerializeAsString());
    m_changed.notify_all();
}

void EventRecorder::Clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::vector<std::string> EventRecorder::Payloads(const std::string& typeName) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> payloads;
    for (const auto& [type, payload] : m_events) {
        if (type == typeName) {
            payloads.push_back(payload);
        }
    }
    return payloads;
}

bool EventRecorder::WaitFor(const std::string& typeName, size_t count, int64_t timeoutMs) const {
    std::unique_lock lock(m_mutex);
    // The predicate counts what was recorded since the last Clear, so events that came before the
    // call count too and the wait may end at once.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ScaledWaitMs(timeoutMs)), [&] {
        size_t seen = 0;
        for (const auto& event : m_events) {
            seen += event.first == typeName ? 1 : 0;
        }
        return seen >= count;
    });
}

LoaderBench::LoaderBench() : m_server(std::make_unique<LoaderTestHost>()), m_events(std::make_shared<EventRecorder>()) {
    GetScene().InitEventSender(m_events);
}

LoaderBench::~LoaderBench() {
    // The wait comes before the host goes, because the host's destructor stops running loads and
    // would hide one that never ended by itself.
    EXPECT_TRUE(WaitIdle()) << "a load outlived its test";
    m_server.reset();
}

void LoaderBench::AddMarker() {
    auto marker = std::make_shared<NodeBase>(&GetScene(), "Marker", Uuid());
    // Only the id is kept, so the bench does not hold the node alive and HasMarker turns false
    // once the scene has let it go.
    m_marker = marker->GetID();
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(marker));
}

bool LoaderBench::HasMarker() {
    return GetScene().GetNode(m_marker).lock() != nullptr;
}

LoaderManager& LoaderBench::Loaders() {
    return m_server->GetLoaderManager();
}

bool LoaderBench::WaitIdle(int64_t timeoutMs) {
    return Loaders().WaitForLoads(ScaledWaitMs(timeoutMs));
}

}  // namespace qv::test
