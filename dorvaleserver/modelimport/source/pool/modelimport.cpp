// ModelImport: finding the helper, telling the server's own files from the
// path as given, and reading those in this process.
#include <dorvalemodelimport/modelimport.h>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelread.h>
#include <logging/osservices.h>
#include <utils/osutils.h>

#include "broker/openedmodel.h"

namespace qv {

namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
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
    importpool::ModelIdentity identity;
    std::string error;
    return importpool::IdentifyModel(path, identity, error) && identity.installed;
}

bool ModelImport::CheckModelFile(const std::string& path, FileStatus& status, std::string& unanswered) {
    return importpool::CheckModelFile(path, status, unanswered);
}

std::string ModelImport::WhyNoAssetFolder(const std::string& folder, bool& leftOut) {
    return importpool::WhyNoAssetFolder(folder, leftOut);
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
