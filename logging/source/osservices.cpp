// The OS services the logger stands on, Linux forms.
#include <logging/osservices.h>

#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>

namespace qv {

namespace {

// Supplies the logger with process and user paths, path handling, directory access, and locking
// and truncation of open files. The path getters share one cache under a mutex that is not
// recursive, so none may call another while holding it. Directory results end in a separator, so
// callers append names directly; GetFullFolderPath is the exception. File locks are advisory and
// bind only those who also take them.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The caches are never destroyed: the log file sink still reads them while
// the process-wide logger is torn down at exit.
struct PathCaches {
    // Guards the four strings below. An empty string means not found yet, so a failed lookup is
    // tried again at the next call.
    std::mutex mutex;
    std::string executablePath;
    std::string executableName;
    std::string home;
    std::string configDirectory;
};

PathCaches& Caches() {
    static PathCaches* caches = new PathCaches;
    return *caches;
}

bool StatPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

std::string ReadExecutablePath() {
    char buffer[PATH_MAX + 1];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string GetExecutablePath() {
    auto& caches = Caches();
    std::lock_guard lock(caches.mutex);
    if (caches.executablePath.empty()) {
        caches.executablePath = ReadExecutablePath();
    }
    return caches.executablePath;
}

std::string GetExecutableName() {
    auto& caches = Caches();
    std::lock_guard lock(caches.mutex);
    if (caches.executableName.empty()) {
        if (caches.executablePath.empty()) {
            // Reads the path directly, since GetExecutablePath would lock the same mutex again and
            // hang.
            caches.executablePath = ReadExecutablePath();
        }
        caches.executableName = GetFileName(caches.executablePath);
    }
    return caches.executableName;
}

std::string GetHomeDirectory() {
    auto& caches = Caches();
    {
        std::lock_guard lock(caches.mutex);
        if (!caches.home.empty()) {
            return caches.home;
        }
    }
    const char* value = getenv("USERPROFILE");
    if (value == nullptr || *value == '\0') {
        value = getenv("HOME");
    }
    // An unset and an empty variable count alike; with neither variable usable, the current
    // directory stands in.
    std::string home = EnsureTrailingSeparator(value != nullptr && *value != '\0' ? std::string(value) : GetFullPath("."));
    std::lock_guard lock(caches.mutex);
    // The value is worked out unlocked, so two threads may both get here; the first one's result
    // is kept and returned to both.
    if (caches.home.empty()) {
        caches.home = home;
    }
    return caches.home;
}

std::string GetUserConfigDirectory() {
    auto& caches = Caches();
    {
        std::lock_guard lock(caches.mutex);
        if (!caches.configDirectory.empty()) {
            return caches.configDirectory;
        }
    }
    // Called with the mutex free, because GetHomeDirectory locks it itself.
    std::string home = GetHomeDirectory();
    std::string config = home + ".config";
    if (!MakeDirectory(config)) {
        fprintf(stderr, "Failed to create directory '%s' (%s)", config.c_str(), strerror(errno));
        // Neither fallback is cached, so a later call tries to create the directories again.
        return home;
    }
    std::string qvhvx = config + "/qvhvx";
    if (!IsDirectory(qvhvx)) {
        // Only the owner gets access. EEXIST covers another process creating the directory after
        // the check above.
        if (mkdir(qvhvx.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "Failed to create directory '%s' (%s)", qvhvx.c_str(), strerror(errno));
            return config + "/";
        }
    }
    std::lock_guard lock(caches.mutex);
    caches.configDirectory = qvhvx + "/";
    return caches.configDirectory;
}

// Names the same directory without creating or checking it, so it may not exist.
std::string GetUserConfigDirectoryPath() { return GetHomeDirectory() + ".config/qvhvx/"; }

std::string GetCurrentWorkingDirectory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer)) == nullptr) {
        LOG_ERROR("GetCurrentDirectory() failed with error code: %ld", static_cast<long>(errno));
        return "./";
    }
    return EnsureTrailingSeparator(buffer);
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// "/tmp" becomes "/tmp/", and an empty path becomes "./" rather than the root.
std::string EnsureTrailingSeparator(const std::string& path) {
    if (path.empty()) {
        return "./";
    }
    if (IsSeparator(path.back())) {
        return path;
    }
    return path + kPathSeparator;
}

std::string GetDirectoryName(const std::string& path) {
    // A backslash counts only when the path has no slash: "a/b\c" gives "a/", and GetFileName
    // gives "b\c". A bare "app.log" gives "./".
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    if (pos == std::string::npos) {
        return "./";
    }
    return path.substr(0, pos + 1);
}

// A path ending in its separator has an empty file name.
std::string GetFileName(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Backslashes become slashes and a relative path is put after the current directory:
// "/a/./b/../c/" gives "/a/c/". An empty path stays empty.
std::string GetFullPath(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (!IsAbsolutePath(text)) {
        text = GetCurrentWorkingDirectory() + text;
    }
    // Lexical normalisation, like the Windows full-path service: the path need
    // not exist and links are not resolved.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // At the root, ".." has nothing to remove and is dropped, so "/../a" is "/a".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string result;
    for (const auto& part : parts) {
        result += "/" + part;
    }
    if (result.empty()) {
        return "/";
    }
    // Splitting lost the final separator, so the original path is asked for it.
    if (IsSeparator(path.back())) {
        result += "/";
    }
    return result;
}

std::string GetFullFolderPath(const std::string& path) {
    std::string folder = GetFullPath(path);
    // Stops at one character so that the root stays "/".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// True for anything but a directory. Links are followed, so a dangling one counts as missing.
bool FileExists(const std::string& path) {
    struct stat st {};
    return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

// Creates one level only; the parent must exist.
bool MakeDirectory(const std::string& path) {
    std::string dir = path;
    if (!dir.empty() && IsSeparator(dir.back())) {
        dir.pop_back();
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        return true;
    }
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// Returns bare names in whatever order the system gives them. A directory that cannot be opened
// looks the same as an empty one.
std::vector<std::string> ListDirectory(const std::string& directory) {
    std::vector<std::string> names;
    std::string dir = directory.empty() ? "." : directory;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(handle)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(handle);
    return names;
}

FILE* OpenSharedFile(const std::string& path, const char* mode) {
    // POSIX opens never deny other openers.
    return fopen(path.c_str(), mode);
}

// An flock lock belongs to the open file, so two separate opens exclude each other even within one
// process. INT64_MAX waits without limit, and 0 tries once. timedOut becomes true only when time
// ran out, which lets RunUnderLogRotateLockFile tell a busy lock from a failing one.
bool LockOpenFile(FILE* file, int64_t timeoutSeconds, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (file == nullptr) {
        return false;
    }
    int fd = fileno(file);
    if (timeoutSeconds == INT64_MAX) {
        return !RetryInterrupted("flock", [fd] { return flock(fd, LOCK_EX); }).Failed();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const auto locked = RetryInterrupted("flock", [fd] { return flock(fd, LOCK_EX | LOCK_NB); });
        if (!locked.Failed()) {
            return true;
        }
        // EWOULDBLOCK means someone else holds the lock; any other error would not pass by
        // waiting.
        if (locked.Error() != EWOULDBLOCK) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        }
        // A short pause between tries instead of spinning on the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Does not flush: the caller must flush first, or buffered bytes reach the file after the lock is
// gone.
bool UnlockOpenFile(FILE* file) { return file != nullptr && flock(fileno(file), LOCK_UN) == 0; }

// Flushes first so that no buffered bytes land after the cut, then moves the position so that the
// next write starts at the new end instead of leaving a gap of zeros.
bool TruncateFile(FILE* file, uint64_t size) {
    if (file == nullptr || fflush(file) != 0) {
        return false;
    }
    if (fseeko(file, static_cast<off_t>(size), SEEK_SET) != 0) {
        return false;
    }
    return ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

std::string GetSystemErrorText(int code) {
    char buffer[256];
    // This strerror_r form may return a fixed string and leave the buffer unused, so the returned
    // pointer is what counts.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    if (text == nullptr || *text == '\0') {
        snprintf(buffer, sizeof(buffer), "Error code %d (%x)", code, code);
        return buffer;
    }
    return text;
}

uint32_t GetCurrentPid() { return static_cast<uint32_t>(getpid()); }

}  // namespace qv
