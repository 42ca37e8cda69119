// OS and file utilities, Linux forms.
#include <utils/osutils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <logging/logger.h>
#include <logging/threadname.h>

namespace qv {

namespace {

// Answers questions about paths, files, disk space, the system and the current thread through
// Linux calls, and locates data folders and programs. Program lookup takes the search list, headed
// by the executable's own folder, and tests each candidate in order. Recursive removal works
// through a directory listing and the single-entry removers. The search list and the page size are
// computed on first use and then kept, each guarded by its own mutex.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The executable's path and name are cached beside the logger
// (logging/osservices); this keeps the search list.
struct ProcessEnvironmentInfo {
    std::mutex mutex;
    std::vector<std::string> searchPaths;
};

// The function-local static is built on the first call, which the language makes thread-safe.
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

std::string GetExecutableDirectory() { return GetDirectoryName(GetExecutablePath()); }

std::string GetDataPath() {
    // The variable wins outright; the folder it names is not checked for existence.
    if (const char* data = getenv("QV_HVX_DATA")) {
        return EnsureTrailingSeparator(data);
    }
    std::string dir = GetExecutableDirectory();
    // No separator is added before "data", so this relies on the directory name ending in one.
    if (IsDirectory(dir + "data")) {
        return dir + "data/";
    }
    if (IsDirectory(dir + "../data")) {
        return dir + "../data/";
    }
    // Relative to the current directory, and returned without a check that it exists.
    return "data/";
}

std::string GetTestDataPath() {
    if (const char* test = getenv("QV_HVX_TEST")) {
        return EnsureTrailingSeparator(test);
    }
    return "test/";
}

bool HasTestDataPath() { return getenv("QV_HVX_TEST") != nullptr; }

std::vector<std::string> GetExecutableSearchPaths() {
    auto& info = EnvironmentInfo();
    std::lock_guard lock(info.mutex);
    // Empty means not computed yet: a built list holds at least the executable's folder. Later
    // changes to PATH are therefore not picked up.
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
                // Empty items are kept: "/bin::/opt" gives "/bin", "" and "/opt", and
                // FindFileOnPaths takes "" as the current directory.
                paths.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                if (colon == std::string::npos) {
                    break;
                }
                start = colon + 1;
            }
        }
        // Placed first so that a program beside this one is found before one of the same name on
        // PATH.
        paths.insert(paths.begin(), GetExecutableDirectory());
        info.searchPaths = std::move(paths);
    }
    return info.searchPaths;
}

// A name that is not found comes back unchanged, and an absolute one is returned unchecked, so a
// result is no proof that the file exists.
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
        // The regular-file test matters because X_OK also succeeds on directories, where it means
        // search permission. stat follows links, so a link to a regular file qualifies.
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

std::string RemoveFileExtension(const std::string& path) {
    size_t pos = path.rfind('.');
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string AddExtensionIfMissing(const std::string& path, const std::string& extension) {
    return path.find('.') == std::string::npos ? path + extension : path;
}

// Climbs from the base until it leads the path, adding one "../" per level: base "/a/b" and path
// "/a/c/f" fail at "/a/b/", match at "/a/" and give "../c/f". The trailing separator keeps "/a/b"
// from matching "/a/bc".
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
        // A folder that is its own parent ends the climb; without this test the loop would not
        // stop.
        if (parent == b) {
            return "";
        }
        b = parent;
        prefix += "../";
    }
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    // No overwrite, as the Windows move service without its replace flag.
    struct stat st {};
    // lstat sees the link itself, so a dangling link at the target also counts as taken.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool IsSymbolicLink(const std::string& path) {
    std::string p = path;
    // With a trailing separator lstat would follow the link and report its target. The size test
    // keeps "/" intact.
    while (p.size() > 1 && IsSeparator(p.back())) {
        p.pop_back();
    }
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveDirectoryRecursive(const std::string& path, std::ostream& errors) {
    std::string dir = EnsureTrailingSeparator(path);
    // Nothing to remove counts as success, and a link given as the path is left alone along with
    // its target.
    if (!IsDirectory(dir) || IsSymbolicLink(dir)) {
        return true;
    }
    bool ok = true;
    std::vector<std::string> subdirectories;
    for (const auto& name : ListDirectory(dir)) {
        std::string entry = dir + name;
        struct stat st {};
        // lstat keeps a link to a directory out of the recursion: the link is unlinked and the
        // directory behind it stays untouched.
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
    // One failure does not stop the rest, so errors collects a line for each entry that could not
    // be removed.
    for (const auto& sub : subdirectories) {
        if (!RemoveDirectoryRecursive(sub, errors)) {
            ok = false;
        }
    }
    // Tried only once everything inside is gone; otherwise rmdir would fail and add a needless
    // message for each parent.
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
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes.
    bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

// Linux socket calls report through errno, so read this before another call changes it.
int GetLastSocketError() { return errno; }

std::string GetOSName() { return "Linux"; }

bool GetOSVersion(int& major, int& minor) {
    major = 0;
    minor = 0;
    struct utsname name {};
    if (uname(&name) != 0) {
        LOG_ERROR("uname() failed: %s", GetSystemErrorText(errno).c_str());
        return false;
    }
    // A release such as "6.8.0-generic" gives 6 and 8. One number is enough; minor then stays 0.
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
        // The fallback of 1 keeps the division in RoundUpToPageSize valid.
        pageSize = size > 0 ? static_cast<uint64_t>(size) : 1;
    }
    return pageSize;
}

uint64_t RoundUpToPageSize(uint64_t size) {
    uint64_t page = GetPageSize();
    if (size == 0) {
        return page;
    }
    // With 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192. Zero is handled above because
    // size - 1 would wrap around.
    return ((size - 1) / page + 1) * page;
}

std::vector<std::string> GetSharedLibraryExtensions() { return {".so"}; }

std::string GetStackTrace() { return "<GetStackTrace not implemented>"; }

bool IsConsoleInputAvailable() { return true; }

// The logger's thread name is the one that is set here and read back below.
void SetCurrentThreadName(const std::string& name) { SetLogThreadName(name); }

std::string GetCurrentThreadName() { return GetLogThreadName(); }

void PrepareCurrentThread(void* /*context*/) {}

}  // namespace qv
