// OS and file utilities, Linux forms.
#include <utils/osutils.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <logging/logger.h>
#include <logging/threadname.h>

namespace qv {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

struct ProcessEnvironmentInfo {
    std::recursive_mutex mutex;
    std::string executablePath;
    std::string executableName;
    std::vector<std::string> searchPaths;
};

ProcessEnvironmentInfo& EnvironmentInfo() {
    static ProcessEnvironmentInfo info;
    return info;
}

std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

bool StatPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

std::string GetExecutablePath() {
    auto& info = EnvironmentInfo();
    std::lock_guard lock(info.mutex);
    if (info.executablePath.empty()) {
        char buffer[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
        if (n > 0) {
            info.executablePath.assign(buffer, static_cast<size_t>(n));
        }
    }
    return info.executablePath;
}

std::string GetExecutableDirectory() { return GetDirectoryName(GetExecutablePath()); }

std::string GetExecutableName() {
    auto& info = EnvironmentInfo();
    std::lock_guard lock(info.mutex);
    if (info.executableName.empty()) {
        info.executableName = GetFileName(GetExecutablePath());
    }
    return info.executableName;
}

std::string GetDataPath() {
    if (const char* data = getenv("QV_HVX_DATA")) {
        return EnsureTrailingSeparator(data);
    }
    std::string dir = GetExecutableDirectory();
    if (IsDirectory(dir + "data")) {
        return dir + "data/";
    }
    if (IsDirectory(dir + "../data")) {
        return dir + "../data/";
    }
    return "data/";
}

std::string GetTestDataPath() {
    if (const char* test = getenv("QV_HVX_TEST")) {
        return EnsureTrailingSeparator(test);
    }
    return "test/";
}

bool HasTestDataPath() { return getenv("QV_HVX_TEST") != nullptr; }

std::string GetHomeDirectory() {
    static std::string home;
    std::lock_guard lock(CacheMutex());
    if (home.empty()) {
        const char* value = getenv("USERPROFILE");
        if (value == nullptr || *value == '\0') {
            value = getenv("HOME");
        }
        home = EnsureTrailingSeparator(value != nullptr && *value != '\0' ? std::string(value) : GetFullPath("."));
    }
    return home;
}

std::string GetUserConfigDirectory() {
    static std::string configDirectory;
    {
        std::lock_guard lock(CacheMutex());
        if (!configDirectory.empty()) {
            return configDirectory;
        }
    }
    std::string home = GetHomeDirectory();
    std::string config = home + ".config";
    if (!MakeDirectory(config)) {
        fprintf(stderr, "Failed to create directory '%s' (%s)", config.c_str(), strerror(errno));
        return home;
    }
    std::string qvhvx = config + "/qvhvx";
    if (!IsDirectory(qvhvx)) {
        if (mkdir(qvhvx.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "Failed to create directory '%s' (%s)", qvhvx.c_str(), strerror(errno));
            return config + "/";
        }
    }
    std::lock_guard lock(CacheMutex());
    configDirectory = qvhvx + "/";
    return configDirectory;
}

std::string GetCurrentWorkingDirectory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer)) == nullptr) {
        LOG_ERROR("GetCurrentDirectory() failed with error code: %ld", static_cast<long>(errno));
        return "./";
    }
    return EnsureTrailingSeparator(buffer);
}

std::vector<std::string> GetExecutableSearchPaths() {
    auto& info = EnvironmentInfo();
    std::lock_guard lock(info.mutex);
    if (info.searchPaths.empty()) {
        const char* path = getenv("PATH");
        if (path == nullptr) {
            path = getenv("Path");
        }
        std::vector<std::string> paths;
        if (path != nullptr) {
            std::string text = path;
            size_t start = 0;
            for (;;) {
                size_t colon = text.find(':', start);
                paths.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                if (colon == std::string::npos) {
                    break;
                }
                start = colon + 1;
            }
        }
        paths.insert(paths.begin(), GetExecutableDirectory());
        info.searchPaths = std::move(paths);
    }
    return info.searchPaths;
}

std::string FindExecutableOnPath(const std::string& name) {
    if (IsAbsolutePath(name)) {
        return name;
    }
    std::string found;
    if (FindFileOnPaths(GetExecutableSearchPaths(), name, true, found)) {
        return found;
    }
    return name;
}

bool FindFileOnPaths(const std::vector<std::string>& paths, const std::string& name, bool executable,
                     std::string& found) {
    int mode = executable ? X_OK : R_OK;
    auto qualifies = [mode](const std::string& candidate) {
        struct stat st {};
        return StatPath(candidate, st) && S_ISREG(st.st_mode) && access(candidate.c_str(), mode) == 0;
    };
    if (IsAbsolutePath(name)) {
        if (!qualifies(name)) {
            return false;
        }
        found = GetFullPath(name);
        return true;
    }
    for (const auto& dir : paths) {
        std::string candidate = dir.empty() ? name : (IsSeparator(dir.back()) ? dir + name : dir + "/" + name);
        if (qualifies(candidate)) {
            found = GetFullPath(candidate);
            return true;
        }
    }
    return false;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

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
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    if (pos == std::string::npos) {
        return "./";
    }
    return path.substr(0, pos + 1);
}

std::string GetFileName(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        pos = path.rfind('\\');
    }
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string RemoveFileExtension(const std::string& path) {
    size_t pos = path.rfind('.');
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string AddExtensionIfMissing(const std::string& path, const std::string& extension) {
    return path.find('.') == std::string::npos ? path + extension : path;
}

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
    if (IsSeparator(path.back())) {
        result += "/";
    }
    return result;
}

std::string GetRelativePath(const std::string& base, const std::string& path) {
    std::string full = GetFullPath(path);
    std::string b = EnsureTrailingSeparator(GetFullPath(base));
    std::string prefix;
    for (;;) {
        // The base must lead the path; a match elsewhere in it is no relation.
        if (full.compare(0, b.size(), b) == 0) {
            return prefix + full.substr(b.size());
        }
        std::string parent = EnsureTrailingSeparator(GetFullPath(b + "../"));
        if (parent == b) {
            return "";
        }
        b = parent;
        prefix += "../";
    }
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return StatPath(path, st) && S_ISDIR(st.st_mode);
}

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

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    // No overwrite, as the Windows move service without its replace flag.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool IsSymbolicLink(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && IsSeparator(p.back())) {
        p.pop_back();
    }
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors) {
    std::string dir = EnsureTrailingSeparator(path);
    if (!IsDirectory(dir) || IsSymbolicLink(dir)) {
        return true;
    }
    bool ok = true;
    std::vector<std::string> subdirectories;
    for (const auto& name : ListDirectory(dir)) {
        std::string entry = dir + name;
        struct stat st {};
        bool statOk = ::lstat(entry.c_str(), &st) == 0;
        if (statOk && S_ISDIR(st.st_mode)) {
            subdirectories.push_back(entry);
        } else if (!statOk) {
            errors << entry << " (unknown file)\n";
            ok = false;
        } else if (!RemoveFile(entry)) {
            errors << entry << " (failed to remove)\n";
            ok = false;
        }
    }
    for (const auto& sub : subdirectories) {
        if (!RemoveDirectoryRecursive(sub, errors)) {
            ok = false;
        }
    }
    if (ok && !RemoveEmptyDirectory(dir)) {
        errors << dir << " (failed to remove)\n";
        ok = false;
    }
    return ok;
}

bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes) {
    struct statvfs info {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &info) != 0) {
        bytes = 0;
        return false;
    }
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

FILE* OpenSharedFile(const std::string& path, const char* mode) {
    // POSIX opens never deny other openers.
    return fopen(path.c_str(), mode);
}

bool LockOpenFile(FILE* file, int64_t timeoutSeconds, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (file == nullptr) {
        return false;
    }
    int fd = fileno(file);
    if (timeoutSeconds == INT64_MAX) {
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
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

bool UnlockOpenFile(FILE* file) { return file != nullptr && flock(fileno(file), LOCK_UN) == 0; }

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
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    if (text == nullptr || *text == '\0') {
        snprintf(buffer, sizeof(buffer), "Error code %d (%x)", code, code);
        return buffer;
    }
    return text;
}

int GetLastSocketError() { return errno; }

uint32_t GetCurrentPid() { return static_cast<uint32_t>(getpid()); }

std::string GetOSName() { return "Linux"; }

bool GetOSVersion(int& major, int& minor) {
    major = 0;
    minor = 0;
    struct utsname name {};
    if (uname(&name) != 0) {
        LOG_ERROR("uname() failed: %s", GetSystemErrorText(errno).c_str());
        return false;
    }
    if (sscanf(name.release, "%d.%d", &major, &minor) < 1) {
        LOG_ERROR("Failed to read the kernel version '%s'", name.release);
        return false;
    }
    return true;
}

uint64_t GetPageSize() {
    static uint64_t pageSize = 0;
    std::lock_guard lock(CacheMutex());
    if (pageSize == 0) {
        long size = sysconf(_SC_PAGESIZE);
        pageSize = size > 0 ? static_cast<uint64_t>(size) : 1;
    }
    return pageSize;
}

uint64_t RoundUpToPageSize(uint64_t size) {
    uint64_t page = GetPageSize();
    if (size == 0) {
        return page;
    }
    return ((size - 1) / page + 1) * page;
}

std::vector<std::string> GetSharedLibraryExtensions() { return {".so"}; }

std::string GetStackTrace() { return "<GetStackTrace not implemented>"; }

bool IsConsoleInputAvailable() { return true; }

void SetCurrentThreadName(const std::string& name) { SetLogThreadName(name); }

std::string GetCurrentThreadName() { return GetLogThreadName(); }

void PrepareCurrentThread(void* /*context*/) {}

}  // namespace qv
