// ImportHelperProcess: starting a helper on a socket pair, one request and its
// framed stream, and reaping it.
#include "importhelperprocess.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dorvalemodelimport/modelimportstream.h>
#include <systemcalls/interruptedcall.h>
#include <utils/processfactory.h>

namespace qv {

namespace {

// Reads of the socket.
constexpr size_t kReadBytes = size_t{1} << 20;
// A stall bound past this is this (no clock sum overflows).
constexpr int64_t kLongestStallBoundMs = int64_t{10} * 365 * 24 * 3600 * 1000;

// The helper's allocator asks for huge pages: an importer's first large
// buffers cost a fresh process a page fault per 4 KiB otherwise. Kept after
// the tunables this process was given.
std::string HelperTunables() {
    const char* given = std::getenv("GLIBC_TUNABLES");
    return std::string("GLIBC_TUNABLES=") + (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
           "glibc.malloc.hugetlb=1";
}

// The helper's sanitizer reports (in a sanitizer build) go to its standard
// error: the importer it runs may crash on a hostile file, and such a crash
// is that import's error, not a fault of the process that started it. They
// are not symbolized: that would start a program, which the helper's
// sandbox forbids.
std::vector<std::string> HelperSanitizerOptions() {
    std::vector<std::string> entries;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            entries.push_back(std::string(variable) + "=" + value + ":log_path=stderr:symbolize=0");
        }
    }
    return entries;
}

// The one thread that spawns every helper, for as long as the process
// lives. The kernel sends a helper's parent-death signal (it sets SIGKILL)
// when the thread that spawned it ends, not the process: a helper spawned
// on a pool worker would end with that worker, though by then another
// worker may run an import on it. Started on first need and never ended;
// never destroyed either, as a spawn may be asked for while the process
// exits. A child of a fork starts one of its own (the thread is not
// copied).
class HelperSpawner {
public:
    // Runs spawn on the spawner's thread and waits for it; what it throws
    // is thrown here. Throws std::system_error when the thread cannot start.
    static void Run(const std::function<void()>& spawn) {
        HelperSpawner& spawner = OfThisProcess();
        Task task{&spawn, false, nullptr};
        std::unique_lock lock(spawner.m_mutex);
        spawner.m_tasks.push_back(&task);
        spawner.m_changed.notify_all();
        spawner.m_changed.wait(lock, [&task] { return task.done; });
        if (task.failure) {
            std::rethrow_exception(task.failure);
        }
    }

private:
    struct Task {
        const std::function<void()>* spawn;
        bool done = false;
        std::exception_ptr failure;
    };

    static HelperSpawner& OfThisProcess() {
        static std::mutex made;
        static HelperSpawner* spawner = nullptr;
        static pid_t owner = 0;
        std::lock_guard lock(made);
        if (spawner == nullptr || owner != getpid()) {
            auto* fresh = new HelperSpawner();
            // No signal meant for the process is handled on this thread; a
            // spawned helper starts with none blocked (ProcessFactory).
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            try {
                std::thread(&HelperSpawner::Serve, fresh).detach();
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                delete fresh;
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            spawner = fresh;
            owner = getpid();
        }
        return *spawner;
    }

    [[noreturn]] void Serve() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_tasks.empty(); });
            Task* task = m_tasks.front();
            m_tasks.pop_front();
            lock.unlock();
            try {
                (*task->spawn)();
            } catch (...) {
                task->failure = std::current_exception();
            }
            lock.lock();
            task->done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Task*> m_tasks;
};

int64_t MsLeft(ImportHelperProcess::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ImportHelperProcess::Clock::now()).count();
    return std::clamp<int64_t>(left, 0, INT_MAX);
}

}  // namespace

ImportHelperProcess::ImportHelperProcess(Process process, OwnedDescriptor socket, OwnedDescriptor errors,
                                         uint64_t memoryBytes)
    : m_process(std::move(process)),
      m_socket(std::move(socket)),
      m_errors(std::move(errors)),
      m_memoryBytes(memoryBytes) {}

bool ImportHelperProcess::ReadsBelow(const importpool::OpenedModel& model) const {
    if (!IsConfined()) {
        return false;
    }
    // An open descriptor's device and inode are those of the folder it was
    // opened on, whatever became of its name since. One that cannot be read
    // matches nothing.
    const std::vector<importpool::FolderIdentity> ours = importpool::IdentifyFolders(m_folderDescriptors);
    std::vector<OwnedDescriptor> theirs;
    std::vector<std::string> names;
    HelperFoldersOf(model, names, theirs);
    return std::none_of(ours.begin(), ours.end(),
                        [](const importpool::FolderIdentity& identity) {
                            return identity == importpool::FolderIdentity(0, 0);
                        }) &&
           importpool::IdentifyFolders(theirs) == ours;
}

bool ImportHelperProcess::LostAFolder() const {
    if (!IsConfined()) {
        return false;
    }
    for (const OwnedDescriptor& folder : m_folderDescriptors) {
        struct stat info {};
        if (::fstat(folder.Get(), &info) != 0 || info.st_nlink == 0) {
            return true;
        }
    }
    return false;
}

bool ImportHelperProcess::SendAll(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        // No SIGPIPE for a helper that has ended: the send fails instead.
        const auto count = RetryInterrupted(
            "send", [&] { return send(m_socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
        if (count.Failed()) {
            return false;
        }
        sent += static_cast<size_t>(count.Get());
    }
    return true;
}

void ImportHelperProcess::HelperFoldersOf(const importpool::OpenedModel& model, std::vector<std::string>& names,
                                          std::vector<OwnedDescriptor>& folders) {
    for (size_t i = 0; i < model.folders.size() && i < model.folderNames.size(); ++i) {
        if (i < model.readBelow.size() && model.readBelow[i]) {
            names.push_back(model.folderNames[i]);
            folders.push_back(model.folders[i].Duplicate());
        }
    }
}

bool ImportHelperProcess::Confine(const importpool::OpenedModel& model) {
    if (IsConfined() || model.folders.empty() || model.folders.size() != model.folderNames.size() || m_reaped) {
        return false;
    }
    HelperFoldersOf(model, m_folders, m_folderDescriptors);
    std::vector<int> descriptors;
    for (const OwnedDescriptor& folder : m_folderDescriptors) {
        descriptors.push_back(folder.Get());
    }
    m_confined = true;
    return modelstream::SendWithDescriptors(m_socket.Get(), modelstream::EncodeFolders(m_folders), descriptors);
}

ImportHelperProcess::~ImportHelperProcess() {
    Reap();
}

bool ImportHelperProcess::ReadBytesOf(pid_t pid, uint64_t& outBytes) {
    // The file is a few lines that procfs makes whole at each read.
    const std::string path = "/proc/" + std::to_string(pid) + "/io";
    const OwnedDescriptor fd(
        RetryInterrupted("open", [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }).Get());
    if (!fd) {
        return false;
    }
    char text[512];
    const auto count = RetryInterrupted("read", [&] { return ::read(fd.Get(), text, sizeof(text) - 1); });
    if (count.Failed()) {
        return false;
    }
    text[count.Get()] = '\0';
    unsigned long long bytes = 0;
    if (std::sscanf(text, "rchar: %llu", &bytes) != 1) {
        return false;
    }
    outBytes = bytes;
    return true;
}

bool ImportHelperProcess::KernelConfinesReading() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

bool ImportHelperProcess::KernelGivesUserNamespace() {
    // A child made in a namespace of its own, as the helper makes one: the
    // kernel refuses the clone where it refuses the helper. The child ends
    // at once (it runs no code of this process's but its exit).
    const long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
        syscall(SYS_exit_group, 0);
    }
    if (pid < 0) {
        return false;
    }
    int status = 0;
    RetryInterrupted("waitpid", [&] { return waitpid(static_cast<pid_t>(pid), &status, 0); });
    return true;
}

std::unique_ptr<ImportHelperProcess> ImportHelperProcess::Start(const std::string& helperPath,
                                                                uint64_t memoryBytes,
                                                                const importpool::OpenedModel& model,
                                                                std::string& error) {
    std::unique_ptr<ImportHelperProcess> helper = StartUnconfined(helperPath, memoryBytes, error);
    // The folders wait in the socket for the helper to read them. One that
    // ended already fails its first request, which then says how it ended.
    if (helper) {
        helper->Confine(model);
    }
    return helper;
}

std::unique_ptr<ImportHelperProcess> ImportHelperProcess::StartUnconfined(const std::string& helperPath,
                                                                          uint64_t memoryBytes, std::string& error) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("the model importer could not be started: ") + std::strerror(errno);
        return nullptr;
    }
    OwnedDescriptor ours(ends[0]);
    OwnedDescriptor theirs(ends[1]);
    OwnedDescriptor errorsRead;
    OwnedDescriptor errorsWrite;
    if (!OpenPipe(O_CLOEXEC, &errorsRead, &errorsWrite) || fcntl(errorsRead.Get(), F_SETFL, O_NONBLOCK) != 0) {
        error = std::string("the model importer could not be started: ") + std::strerror(errno);
        return nullptr;
    }
    try {
        const std::vector<std::string> arguments = {helperPath, std::to_string(memoryBytes), std::to_string(getpid())};
        std::optional<Process> process;
        HelperSpawner::Run([&] {
            process.emplace(ProcessFactory(arguments)
                                .AddEnvironment({HelperTunables()})
                                .AddEnvironment(HelperSanitizerOptions())
                                .SetInputDescriptor(theirs.Get())
                                .SetOutputDescriptor(theirs.Get())
                                .SetErrorDescriptor(errorsWrite.Get())
                                .RunInConsole()
                                .Spawn());
        });
        return std::unique_ptr<ImportHelperProcess>(
            new ImportHelperProcess(std::move(*process), std::move(ours), std::move(errorsRead), memoryBytes));
    } catch (const ProcessException& failure) {
        error = std::string("the model importer could not be started: ") + failure.what();
        return nullptr;
    } catch (const std::system_error& failure) {
        error = std::string("the model importer could not be started: ") + failure.what();
        return nullptr;
    }
}

bool ImportHelperProcess::IsWaiting() const {
    if (m_reaped || !m_socket) {
        return false;
    }
    pollfd ready{m_socket.Get(), POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

bool ImportHelperProcess::ShowsAlive(Clock::time_point deadline) {
    std::string stream;
    return Exchange(modelstream::EncodeRequest(modelstream::Request()), deadline, 0, stream) == Outcome::kStreamComplete &&
           stream.empty();
}

int64_t ImportHelperProcess::StreamDueMs(uint64_t streamBytes, const Bounds& bounds) {
    if (bounds.stallMs >= kLongestStallMs || !(bounds.lowestStreamBytesPerSecond > 0.0)) {
        return kLongestStallMs;
    }
    const double ms = static_cast<double>(std::clamp<int64_t>(bounds.stallMs, 0, kLongestStallBoundMs)) +
                      std::ceil(static_cast<double>(streamBytes) * 1000.0 / bounds.lowestStreamBytesPerSecond);
    return ms >= static_cast<double>(kLongestStallBoundMs) ? kLongestStallBoundMs : static_cast<int64_t>(ms);
}

ImportHelperProcess::Outcome ImportHelperProcess::Exchange(const std::string& request, Clock::time_point deadline,
                                             uint64_t maxBytes, std::string& stream, const Admit& admit,
                                             const Ask& ask, int file, const Bounds& bounds) {
    stream.clear();
    const int fd = m_socket.Get();
    if (file >= 0 ? !modelstream::SendWithDescriptors(fd, request, {file}) : !SendAll(request)) {
        return Outcome::kSendFailed;
    }

    // Kept between imports: a fresh megabyte each time is a page fault per
    // 4 KiB.
    std::vector<char>& buffer = m_buffer;
    buffer.resize(kReadBytes);
    // The stream's size and what reading it holds.
    uint64_t announcement[2] = {0, 0};
    size_t announcedBytes = 0;  // of the announcement read so far
    const uint64_t& announced = announcement[0];
    // An ask before the announcement: its path's length, and the path.
    uint32_t askLength = 0;
    size_t askLengthBytes = 0;
    std::string asked;
    bool inAsk = false;
    uint32_t header = 0;
    size_t headerBytes = 0;    // of the current chunk's count
    uint64_t chunkLeft = 0;    // bytes of the current chunk still to come
    bool inChunk = false;
    const bool bounded = bounds.stallMs < kLongestStallMs;
    const auto stall = std::chrono::milliseconds(std::clamp<int64_t>(bounds.stallMs, 0, kLongestStallBoundMs));
    // Once the stream is admitted: when its last bytes came (or it was
    // admitted), for the stall bound, and when it must be whole.
    std::optional<Clock::time_point> lastProgress;
    std::optional<Clock::time_point> streamDue;
    // When the first byte of an ask or the announcement came, until it is
    // whole.
    std::optional<Clock::time_point> messageBegun;
    for (;;) {
        int64_t left = MsLeft(deadline);
        if (left == 0) {
            return Outcome::kTimedOut;
        }
        if (bounded) {
            // The stream's bounds, and an ask's or announcement's: the first
            // to pass ends the exchange.
            const std::pair<const std::optional<Clock::time_point>*, Outcome> ends[] = {
                {&messageBegun, Outcome::kStalledInAsk},
                {&lastProgress, Outcome::kStalled},
                {&streamDue, Outcome::kTooSlow},
            };
            for (const auto& [since, outcome] : ends) {
                if (!since->has_value()) {
                    continue;
                }
                const int64_t boundLeft = MsLeft(since == &streamDue ? **since : **since + stall);
                if (boundLeft == 0) {
                    return outcome;
                }
                left = std::min(left, boundLeft);
            }
        }
        pollfd ready[2] = {{fd, POLLIN, 0}, {m_errors.Get(), POLLIN, 0}};
        const auto polled = RetryInterrupted("poll", [&] { return poll(ready, 2, static_cast<int>(left)); });
        if (polled.Failed()) {
            return Outcome::kReadFailed;
        }
        if (ready[1].revents != 0) {
            DrainErrors();
        }
        if (ready[0].revents == 0) {
            continue;  // the deadline or the error pipe: the loop's head tells
        }
        const auto got = RetryInterrupted("read", [&] { return read(fd, buffer.data(), buffer.size()); });
        if (got.Error() == EAGAIN) {
            continue;
        }
        if (got.Failed()) {
            return got.Error() == ECONNRESET ? Outcome::kEnded : Outcome::kReadFailed;
        }
        if (got.Get() == 0) {
            return Outcome::kEnded;
        }
        if (lastProgress) {
            lastProgress = Clock::now();
        }
        const char* bytes = buffer.data();
        size_t size = static_cast<size_t>(got.Get());
        while (size > 0) {
            if (inAsk) {
                if (askLengthBytes < sizeof(askLength)) {
                    const size_t take = std::min(size, sizeof(askLength) - askLengthBytes);
                    std::memcpy(reinterpret_cast<char*>(&askLength) + askLengthBytes, bytes, take);
                    askLengthBytes += take;
                    bytes += take;
                    size -= take;
                    if (askLengthBytes == sizeof(askLength) &&
                        (askLength == 0 || askLength > modelstream::kMaxRequestPathBytes)) {
                        return Outcome::kMalformed;
                    }
                    continue;
                }
                const size_t take = std::min<size_t>(size, askLength - asked.size());
                asked.append(bytes, take);
                bytes += take;
                size -= take;
                if (asked.size() < askLength) {
                    continue;
                }
                // The helper waits for the answer: nothing may follow the ask.
                if (size != 0) {
                    return Outcome::kMalformed;
                }
                OwnedDescriptor granted = ask ? ask(asked) : OwnedDescriptor();
                const bool answered =
                    granted ? modelstream::SendWithDescriptors(fd, std::string(modelstream::kGranted, 4), {granted.Get()})
                            : SendAll(std::string(modelstream::kNotGranted, 4));
                if (!answered) {
                    return Outcome::kEnded;
                }
                inAsk = false;
                asked.clear();
                askLengthBytes = 0;
                announcedBytes = 0;
                messageBegun.reset();  // the helper imports on
                continue;
            }
            if (announcedBytes < sizeof(announcement)) {
                if (announcedBytes == 0) {
                    messageBegun = Clock::now();
                }
                // Its first u64 alone first: it may be an ask's mark.
                const size_t upTo = announcedBytes < sizeof(uint64_t) ? sizeof(uint64_t) : sizeof(announcement);
                const size_t take = std::min(size, upTo - announcedBytes);
                std::memcpy(reinterpret_cast<char*>(announcement) + announcedBytes, bytes, take);
                announcedBytes += take;
                bytes += take;
                size -= take;
                if (announcedBytes == sizeof(uint64_t) && announcement[0] == modelstream::kAskMark) {
                    inAsk = true;
                    continue;
                }
                if (announcedBytes < sizeof(announcement)) {
                    continue;
                }
                if (announced > maxBytes) {
                    return Outcome::kTooLarge;
                }
                // No stream makes the server hold more than its reader's
                // bound.
                if (!modelstream::HeldBytesWithinBound(announced, announcement[1])) {
                    return Outcome::kMalformed;
                }
                if (admit && !admit(announced, announcement[1])) {
                    return Outcome::kRefused;
                }
                messageBegun.reset();
                lastProgress = Clock::now();
                const int64_t dueMs = StreamDueMs(announced, bounds);
                if (dueMs < kLongestStallMs) {
                    streamDue = *lastProgress + std::chrono::milliseconds(dueMs);
                }
                stream.reserve(static_cast<size_t>(announced));
                continue;
            }
            if (!inChunk) {
                const size_t take = std::min(size, sizeof(header) - headerBytes);
                std::memcpy(reinterpret_cast<char*>(&header) + headerBytes, bytes, take);
                headerBytes += take;
                bytes += take;
                size -= take;
                if (headerBytes < sizeof(header)) {
                    break;
                }
                headerBytes = 0;
                if (header == 0) {
                    // The end: nothing may follow before the next request.
                    return size == 0 && stream.size() == announced ? Outcome::kStreamComplete : Outcome::kMalformed;
                }
                if (header > modelstream::kMaxChunkBytes || header > announced - stream.size()) {
                    return Outcome::kMalformed;
                }
                chunkLeft = header;
                inChunk = true;
                continue;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(size, chunkLeft));
            stream.append(bytes, take);
            bytes += take;
            size -= take;
            chunkLeft -= take;
            inChunk = chunkLeft > 0;
        }
    }
}

void ImportHelperProcess::DrainErrors() {
    if (!m_errors) {
        return;
    }
    char chunk[4096];
    for (;;) {
        const auto got = RetryInterrupted("read", [&] { return read(m_errors.Get(), chunk, sizeof(chunk)); });
        if (got.Failed() || got.Get() <= 0) {
            if (!got.Failed() && got.Get() == 0) {
                m_errors.Reset();  // the helper and its copies are gone
            }
            return;
        }
        const size_t room = kMaxErrorBytes - std::min(kMaxErrorBytes, m_errorText.size());
        m_errorText.append(chunk, std::min(room, static_cast<size_t>(got.Get())));
    }
}

std::string ImportHelperProcess::TakeErrorText() {
    DrainErrors();
    std::string text;
    text.swap(m_errorText);
    return text;
}

ProcessResult ImportHelperProcess::Reap() {
    if (!m_reaped) {
        ProcessResult result = m_process.Wait(0);
        if (result.kind == ProcessResult::Running) {
            result = m_process.Kill();
        }
        m_result = result;
        m_reaped = true;
        m_socket.Reset();
        // What it wrote before it ended is still in the pipe.
        DrainErrors();
    }
    return m_result;
}

ProcessResult ImportHelperProcess::ReapAfter(int64_t timeoutMs) {
    if (!m_reaped) {
        m_socket.Reset();  // a helper waiting for its next request reads the end of its input
        m_process.Wait(timeoutMs);
    }
    return Reap();
}

}  // namespace qv
