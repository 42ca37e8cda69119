// ModelImport: finding the helper, starting it, reading its stream within the
// time-out and the size bound, and naming how it ended.
#include <dorvalescene/resources/modelimport.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <dorvalescene/resources/modelfilevalidator.h>
#include <dorvalescene/resources/modelimportstream.h>
#include <dorvalescene/resources/modelread.h>
#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/deadline.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// The exit status the helper ends with when an allocation failed.
constexpr int32_t kHelperOutOfMemory = 3;
// Reads of the stream; the pipe is widened to this where the system allows.
constexpr size_t kReadChunkBytes = size_t{1} << 20;

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

int64_t MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::max<int64_t>(left, 0);
}

std::string DescribeSignal(int signal) {
    const char* name = sigabbrev_np(signal);
    return "the model importer ended by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

// The helper's allocator asks for huge pages: an importer's first large
// buffers cost a fresh process a page fault per 4 KiB otherwise, which on
// some machines is most of a small model's import. Kept after the tunables
// this process was given.
std::string HelperTunables() {
    const char* given = std::getenv("GLIBC_TUNABLES");
    return std::string("GLIBC_TUNABLES=") + (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
           "glibc.malloc.hugetlb=1";
}

// The canonical form of path (links resolved); empty when it does not name
// an existing file.
std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Reads one of the server's own model files in this process.
std::unique_ptr<aiScene> ImportInstalled(const std::string& path, std::string& error) {
    // The importers share static state of the library while they read (its
    // file system and format readers): reads here run one at a time.
    static std::mutex readMutex;
    std::lock_guard lock(readMutex);
    Assimp::Importer importer;
    const aiScene* scene = nullptr;
    error = ReadModelFile(importer, path, scene);
    if (!error.empty()) {
        return nullptr;
    }
    return std::unique_ptr<aiScene>(importer.GetOrphanedScene());
}

// The helper's sanitizer reports (in a sanitizer build) go to its standard
// error: the importer it runs may crash on a hostile file, and such a crash
// is this import's error, which the caller gets, not a fault of the process
// that started it.
std::vector<std::string> HelperSanitizerOptions() {
    std::vector<std::string> entries;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            entries.push_back(std::string(variable) + "=" + value + ":log_path=stderr");
        }
    }
    return entries;
}

enum class StreamEnd { kWhole, kTimedOut, kTooLarge, kReadFailed };

// Reads the helper's stream until its end, the deadline or maxBytes.
StreamEnd ReadUntilEnd(int fd, Clock::time_point deadline, uint64_t maxBytes, std::string& stream) {
    std::vector<char> chunk(kReadChunkBytes);
    for (;;) {
        const int64_t left = MsLeft(deadline);
        if (left == 0) {
            return StreamEnd::kTimedOut;
        }
        pollfd ready{fd, POLLIN, 0};
        const auto polled =
            RetryInterrupted("poll", [&] { return poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX))); });
        if (polled.Failed()) {
            return StreamEnd::kReadFailed;
        }
        if (polled.Get() == 0) {
            continue;  // the deadline: the loop's head tells
        }
        const auto got = RetryInterrupted("read", [&] { return read(fd, chunk.data(), chunk.size()); });
        if (got.Error() == EAGAIN) {
            continue;
        }
        if (got.Failed()) {
            return StreamEnd::kReadFailed;
        }
        const ssize_t count = got.Get();
        if (count == 0) {
            return StreamEnd::kWhole;
        }
        if (static_cast<uint64_t>(count) > maxBytes - stream.size()) {
            return StreamEnd::kTooLarge;
        }
        stream.append(chunk.data(), static_cast<size_t>(count));
    }
}

}  // namespace

std::string ModelImport::FindHelper(std::string& error) {
    const std::string beside = GetExecutableDirectory() + kHelperName;
    if (IsExecutableFile(beside)) {
        return beside;
    }
    std::string built;
#ifdef QV_MODEL_IMPORT_HELPER_PATH
    built = QV_MODEL_IMPORT_HELPER_PATH;
    if (IsExecutableFile(built)) {
        return built;
    }
#endif
    error = std::string("the model importer ") + kHelperName + " is not installed: not at " + beside +
            (built.empty() ? std::string() : " nor at " + built);
    return "";
}

bool ModelImport::IsInstalledFile(const std::string& path) {
    const std::string dataFolder = CanonicalPath(GetDataPath());
    const std::string file = CanonicalPath(path);
    return !dataFolder.empty() && file.size() > dataFolder.size() + 1 &&
           file.compare(0, dataFolder.size(), dataFolder) == 0 && file[dataFolder.size()] == '/';
}

std::unique_ptr<aiScene> ModelImport::Import(const std::string& path, const ModelImportLimits& limits,
                                             std::string& error) {
    if (limits.helperPath.empty() && IsInstalledFile(path)) {
        return ImportInstalled(path, error);
    }
    const std::string helper = limits.helperPath.empty() ? FindHelper(error) : limits.helperPath;
    if (helper.empty()) {
        return nullptr;
    }
    const int64_t timeoutMs = std::max<int64_t>(limits.timeoutMs, 1);
    const uint64_t maxBytes = static_cast<uint64_t>(std::max<int64_t>(limits.maxMemoryBytes, 1));
    // The processor-time limit is the child's own backstop; the deadline here
    // ends it first.
    const int64_t cpuSeconds = timeoutMs / 1000 + 2;

    OwnedDescriptor readEnd;
    OwnedDescriptor writeEnd;
    if (!OpenPipe(O_CLOEXEC, &readEnd, &writeEnd)) {
        error = "the model importer could not be started: " + GetSystemErrorText(errno);
        return nullptr;
    }
    fcntl(readEnd.Get(), F_SETPIPE_SZ, static_cast<int>(kReadChunkBytes));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = DeadlineAfterMs(start, timeoutMs);
    std::optional<Process> child;
    try {
        child.emplace(ProcessFactory({helper, path, std::to_string(maxBytes), std::to_string(cpuSeconds),
                                      std::to_string(getpid())})
                          .AddEnvironment({HelperTunables()})
                          .AddEnvironment(HelperSanitizerOptions())
                          .SetOutputDescriptor(writeEnd.Get())
                          .RunInConsole()
                          .Spawn());
    } catch (const ProcessException& failure) {
        error = std::string("the model importer could not be started: ") + failure.what();
        return nullptr;
    }
    // The child holds its own copy; its end (or its death) ends the stream.
    writeEnd.Reset();

    std::string stream;
    const StreamEnd end = ReadUntilEnd(readEnd.Get(), deadline, maxBytes, stream);
    const int readError = errno;
    readEnd.Reset();
    ProcessResult result;
    bool timedOut = end == StreamEnd::kTimedOut;
    if (end == StreamEnd::kWhole) {
        result = child->Wait(MsLeft(deadline));
        timedOut = result.kind == ProcessResult::Running;
    }
    if (end != StreamEnd::kWhole || timedOut) {
        child->Kill();
    }
    LOG_VERBOSE("ModelImport of %s: %lld ms, %zu bytes handed back", path.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                stream.size());

    if (timedOut || (result.kind == ProcessResult::Crashed && result.code == SIGXCPU)) {
        error = "the model importer took longer than " + std::to_string(timeoutMs) + " ms";
        return nullptr;
    }
    if (end == StreamEnd::kTooLarge) {
        error = "the model importer handed back more than " + std::to_string(maxBytes) + " bytes";
        return nullptr;
    }
    if (end == StreamEnd::kReadFailed) {
        error = "the model importer's result could not be read: " + GetSystemErrorText(readError);
        return nullptr;
    }
    if (result.kind == ProcessResult::Crashed) {
        error = DescribeSignal(result.code);
        return nullptr;
    }
    if (result.kind == ProcessResult::Exited && result.code == kHelperOutOfMemory) {
        error = "the model importer exceeded its memory limit of " + std::to_string(maxBytes) + " bytes";
        return nullptr;
    }
    if (result.kind != ProcessResult::Exited || result.code != 0) {
        error = result.kind == ProcessResult::Exited
                    ? "the model importer ended with exit status " + std::to_string(result.code)
                    : "the model importer's end could not be read";
        return nullptr;
    }

    modelstream::ReadOutcome outcome;
    std::string malformed;
    if (!modelstream::ReadStream(stream, outcome, malformed)) {
        error = "the model importer handed back a malformed result: " + malformed;
        return nullptr;
    }
    stream = std::string();
    for (const std::string& note : outcome.notes) {
        LOG_WARNING("%s", note.c_str());
    }
    if (!outcome.scene) {
        error = outcome.reason;
        return nullptr;
    }
    if (!ModelFileValidator::CheckScene(*outcome.scene, error)) {
        return nullptr;
    }
    return std::move(outcome.scene);
}

}  // namespace qv
