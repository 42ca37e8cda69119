// ModelImport: where the model-import helper is, which model files are the
// server's own, and reading one of those in this process.
#pragma once

#include <memory>
#include <string>

struct aiScene;

namespace qv {

// Model files are imported by helper programs (ModelImportPool), except the
// server's own.
class ModelImport {
public:
    static constexpr const char* kHelperName = "dorvale-modelimport";

    // The helper beside this program's executable, else the one the build
    // made; empty (with where it was looked for in error) when neither is
    // an executable file.
    static std::string FindHelper(std::string& error);

    // True when path, as given, names a file in the server's own data folder
    // (GetDataPath, as the server names it or with its links resolved): the
    // models the server ships (gizmos), as trusted as its executable and its
    // shaders. Decided from the text alone: a path with a "." or ".."
    // component, or one that reaches the folder through a link (placed by a
    // client), is not the server's own, whatever it resolves to.
    static bool IsInstalledFile(const std::string& path);

    // Imports one of the server's own files in this process, one at a time
    // (the importer's static state is shared while it reads): post-processed
    // into one flat scene as the helper imports. Null with the reason in
    // error.
    static std::unique_ptr<aiScene> ImportInstalled(const std::string& path, std::string& error);
};

}  // namespace qv
