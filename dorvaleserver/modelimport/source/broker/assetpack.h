// A model's asset pack: which folders it is made of, the one rule that says
// which folders can be no pack, and the pack's folders as they are opened
// with the model when its load starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <systemcalls/owneddescriptor.h>

namespace qv::importpool {

struct OpenedModel;

// The folders that can be no asset pack, whoever names them: each holds far
// more than one pack (other rooms' unpacked files, the user's own, other
// users' files). By identity (device and inode), as they are when the rule
// is made: the file system's root, the home folders (the server's user's in
// the password database, whatever $HOME says, and $HOME), the folder room
// archives unpack into (~/.config/qvhvx), and every folder above one of
// them; by its mode, any folder that every user may write (/tmp, /var/tmp,
// /dev/shm and their like, sticky or not); and every folder above one of
// the folders the system keeps for every user's files ($TMPDIR, /tmp,
// /var/tmp, /dev/shm, where their mode says so): /var holds /var/tmp.
//
// Made and asked on a look-up thread (it reads the folders' status and the
// link a descriptor stands for), where a file system that does not answer
// costs the look-up's bound.
class PackFolderRule {
public:
    PackFolderRule();

    // Why the folder open on descriptor folder can be no pack folder, as
    // words that follow "which is no asset pack (" ("a home folder", "a
    // folder every user may write", ...); empty when it can be one. A
    // folder whose status cannot be read can be none.
    std::string WhyNot(int folder) const;

private:
    // Adds folder (with itself) and every folder above it, each as what it
    // is: what, or "a folder above " what.
    void AddWithFoldersAbove(const std::string& folder, const std::string& what, bool itself);

    // The folders by identity, and what each is.
    std::map<std::pair<uint64_t, uint64_t>, std::string> m_wide;
};

// One folder of a model's pack, opened when its load started.
struct PackFolder {
    // Absolute, lexically normal, without a trailing separator: an asked
    // path maps to the folder by this name.
    std::string name;
    // O_PATH; what is granted is looked up beneath it.
    OwnedDescriptor folder;
    // A folder of the model's own that can be no pack (why: notAPack, the
    // rule's words): only files directly in it, named by the model, are
    // granted from it, not hidden, no link, of a model's kinds.
    bool besideOnly = false;
    std::string notAPack;
};

// The pack of one model's import, as opened when its load started; read-only
// afterwards, shared by the import's broker and its look-up threads.
struct AssetPack {
    std::vector<PackFolder> folders;
    // The rule the pack was opened by, as it was then (none for a pack of
    // no folders).
    std::shared_ptr<const PackFolderRule> rule;

    // The names of the folders that are the pack's (none beside only),
    // quoted and separated by ", ".
    std::string Listed() const;
};

// The names of the folders of model's asset pack, absolute and lexically
// normal, without a trailing separator: the model's own folders; the room's
// folder (roomFolder: the folder of the room its load reads, empty for
// none) when the model's folder lies below it, else the parent of the
// folder the model is read from; and settingFolders ("ModelAssetFolders").
// A folder that can be no pack is left out when the pack is opened.
std::vector<std::string> AssetPackNames(const OpenedModel& model, const std::string& roomFolder,
                                        const std::vector<std::string>& settingFolders);

// Opens the folders of names (AssetPackNames) into model.pack, on the
// look-up thread that opened model: the model's own folders as they were
// opened with it, the others by name now. A folder of the model's own that
// rule says can be no pack is kept beside only; any other such folder, or
// one that cannot be opened, is left out.
void OpenAssetPack(OpenedModel& model, const std::vector<std::string>& names, const PackFolderRule& rule);

// ModelImport::WhyNoAssetFolder: folder opened and judged by PackFolderRule
// on a look-up thread, within its bound.
std::string WhyNoAssetFolder(const std::string& folder, bool& leftOut);

// path with "//" and "/./" taken out, as every name resolves them; ".."
// stays (a link's ".." is not its name's).
std::string TidiedPath(const std::string& path);
// path (absolute) with its ".." taken out by name as well: where the path
// leads when no link lies on its way.
std::string LexicalPath(const std::string& path);
// Whether path lies below folder, by their names alone.
bool NameLiesBelow(const std::string& path, const std::string& folder);
// text in double quotes, its quotes, backslashes and control characters
// escaped: a name in a line cannot end the line or make one of its own.
std::string Quoted(const std::string& text);

}  // namespace qv::importpool
