// ModelImport: finding the helper, telling the server's own files from the
// path as given, and reading those in this process.
#include <dorvalemodelimport/modelimport.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelread.h>
#include <logging/osservices.h>
#include <utils/osutils.h>

namespace qv {

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Whether a relative path has an empty, "." or ".." component, or a
// backslash (which the server's path code reads as a separator and the
// system does not).
bool HasIndirectComponent(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) {
        return true;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Whether path lies below folder (which ends with '/').
bool LiesBelow(const std::string& path, const std::string& folder) {
    return folder.size() > 1 && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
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
    if (path.empty()) {
        return false;
    }
    // The folder as the server names it, made absolute, and with its links
    // resolved: each is the server's choice, not a client's.
    const std::string named = EnsureTrailingSeparator(GetDataPath());
    const std::string absolute = EnsureTrailingSeparator(GetFullPath(named));
    char resolved[PATH_MAX];
    const std::string canonical =
        realpath(absolute.c_str(), resolved) != nullptr ? EnsureTrailingSeparator(resolved) : std::string();
    const std::string given = IsAbsolutePath(path) || !IsAbsolutePath(named) ? path : GetCurrentWorkingDirectory() + path;
    for (const std::string* folder : {&named, &absolute, &canonical}) {
        if (!LiesBelow(given, *folder)) {
            continue;
        }
        // Below the folder, the path's components are what they say: no
        // ".", "..", empty or link among them, and a regular file at the end.
        if (HasIndirectComponent(given.substr(folder->size()))) {
            return false;
        }
        for (size_t slash = given.find('/', folder->size());; slash = given.find('/', slash + 1)) {
            const std::string prefix = slash == std::string::npos ? given : given.substr(0, slash);
            struct stat info {};
            if (lstat(prefix.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
                return false;
            }
            if (slash == std::string::npos) {
                return S_ISREG(info.st_mode);
            }
        }
    }
    return false;
}

std::unique_ptr<aiScene> ModelImport::ImportInstalled(const std::string& path, std::string& error) {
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

}  // namespace qv
