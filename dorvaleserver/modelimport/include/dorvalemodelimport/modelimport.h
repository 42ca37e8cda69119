// ModelImport: where the model-import helper is, which model files are the
// server's own, and reading one of those in this process.
#pragma once

#include <memory>
#include <string>

#include <utils/regularfile.h>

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
    // shaders. Decided from the text and from what a bounded open of it gave
    // (on a look-up thread, as every open of a load's): a path with a "." or
    // ".." component, or one that reaches the folder through a link (placed
    // by a client), is not the server's own, whatever it resolves to; nor is
    // one whose look-up does not answer.
    static bool IsInstalledFile(const std::string& path);

    // Whether path names a regular model file of at most kMaxModelFileBytes
    // (status), checked as the load's own open will open it: on a look-up
    // thread, with the server's user's own permissions, within the
    // look-up's bound. For the refusal at once of a load of a model whose
    // file is wrong; false with why in unanswered when the look-up did not
    // answer (a hung mount holds the caller one bound at most).
    static bool CheckModelFile(const std::string& path, FileStatus& status, std::string& unanswered);

    // Why folder, named in "ModelAssetFolders", adds nothing to a model's
    // asset pack, in words that follow "which " ("is a home folder, which
    // holds more than one asset pack; it is left out: ...", "cannot be
    // opened now (No such file or directory): it adds nothing ... until it
    // can"); empty when it adds itself. leftOut: whether it never will (it
    // can be no pack folder by the rule the packs are opened by; one that
    // cannot be opened now may be later). Looked up on a look-up thread
    // within its bound.
    static std::string WhyNoAssetFolder(const std::string& folder, bool& leftOut);

    // Imports one of the server's own files in this process, one at a time
    // (the importer's static state is shared while it reads): post-processed
    // into one flat scene as the helper imports. Null with the reason in
    // error.
    static std::unique_ptr<aiScene> ImportInstalled(const std::string& path, std::string& error);
};

}  // namespace qv
