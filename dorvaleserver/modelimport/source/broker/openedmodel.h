// A model file as the server opens it for a helper: its folder opened once,
// the file opened relative to it, the folder a link there leads to and its
// asset pack; what a load learns of a model file before it is queued; and
// the two steps every file the server opens for a helper takes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <systemcalls/owneddescriptor.h>
#include <utils/regularfile.h>

#include "assetpack.h"

namespace qv::importpool {

class LookUpStop;

// A folder's device and inode, from its descriptor.
using FolderIdentity = std::pair<uint64_t, uint64_t>;

// Everything after the open uses these descriptors; no name is resolved a
// second time.
struct OpenedModel {
    // The names of folders, absolute and lexically normal, without a
    // trailing separator: what the helper tells the importer.
    std::vector<std::string> folderNames;
    // The folders (O_PATH): the model's folder, opened from the path as the
    // load gave it (made absolute), and, for a model whose name is a link,
    // the folder the link leads to, opened relative to the first.
    std::vector<OwnedDescriptor> folders;
    // The model file, opened for reading relative to its folder (a regular
    // file).
    OwnedDescriptor file;
    // The path the importer is told: the file's name below the folder it was
    // opened in (for a link, below the folder the link leads to: the files
    // the model names are looked for beside what it is).
    std::string importPath;
    // For each of folders, whether it can be a pack folder
    // (PackFolderRule): the helper reads below those alone, and a file of
    // any other folder reaches it through the server's pack rule
    // (ModelFileBroker), where a folder of the model's own that can be no
    // pack gives the files directly in it (AssetPack, besideOnly).
    std::vector<bool> readBelow;
    // The model's asset pack, opened with it (OpenOptions::withPack); null
    // otherwise.
    std::shared_ptr<const AssetPack> pack;
    // The file's full path and its identity as opened (ModelKey).
    std::string key;
};

// The full path of a model file and the system's identity of the file (its
// device, inode, size and change time, from fstat on what was opened): an
// import serves another one, and a registered mesh a later load, only while
// this is the same. Path alone when info is null.
std::string ModelKey(const std::string& fullPath, const struct stat* info);

// How OpenModel opens.
struct OpenOptions {
    // The look-up's bound; negative: StretchedLookUpMs.
    int64_t boundMs = -1;
    // Ends the wait at once (a cancelled load, an ended import); none: the
    // bound alone.
    LookUpStop* stop = nullptr;
    // Opens the model's asset pack too (AssetPackNames of roomFolder and
    // settingFolders), in the same look-up.
    bool withPack = false;
    std::string roomFolder;
    std::vector<std::string> settingFolders;
};

// Opens the model at path; false with why (without the path) in error: "the
// file does not exist", "the file is not a regular file", "the model file
// changed while it was read" (a link whose target changed between the two
// opens), and the like. Every open runs on a look-up thread without the
// privileges that pass over files' permissions (RunLookUp): a server run by
// root opens another user's model only where that user lets others reach
// and read it ("the file may not be read by the server's user ..."). Waits
// boundMs at most (negative: StretchedLookUpMs), then fails ("the file's
// look-up took longer than ...") while the look-up goes on waiting on its
// own thread; a stop ends the wait at once ("the file's look-up was
// cancelled").
bool OpenModel(const std::string& path, OpenedModel& model, std::string& error,
               const OpenOptions& options = OpenOptions());

// What a load learns of a model file before it queues its import, from one
// bounded open of it (path-only, on a look-up thread, as OpenModel's):
// nothing of it is looked up by name on the load's own thread.
struct ModelIdentity {
    // ModelKey: with the file's identity once it was opened.
    std::string key;
    // The folder names OpenModel would give the model now: for the pool's
    // choice of which helper waits for which model, never for what a
    // helper may read.
    std::vector<std::string> folderNames;
    // Whether it is one of the server's own files (ModelImport::IsInstalledFile).
    bool installed = false;
};

// Identifies the model at path within the look-up's bound. False, with why
// in error, only when the look-up did not answer (its bound passed, the
// stop was stopped, no thread): a file that cannot be opened is identified
// by its path alone (the import says why it cannot be read).
bool IdentifyModel(const std::string& path, ModelIdentity& identity, std::string& error, LookUpStop* stop = nullptr,
                   int64_t boundMs = -1);

// The identities of folders (zeros for one that cannot be read).
std::vector<FolderIdentity> IdentifyFolders(const std::vector<OwnedDescriptor>& folders);

// ModelImport::CheckModelFile: CheckRegularFile of path on a look-up thread.
bool CheckModelFile(const std::string& path, FileStatus& status, std::string& unanswered);

// A file named from outside is opened for reading only once it is known to
// be a regular file: its name is resolved to a path-only descriptor
// (O_PATH: a FIFO, a device or a socket is not opened, no device's open
// routine runs, no writer waiting at a FIFO is let go), checked there
// (CheckOpenedRegularFile and what else the caller checks), then reopened
// for reading (ReopenForReading), which opens the inode the descriptor pins.
//
// How OpenPathAt resolves a name below its folder: as openat would (links
// followed wherever they lead), or beneath the folder alone (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS: an absolute name, a link or a
// ".." that leads out fails with EXDEV, a /proc link to a descriptor with
// ELOOP; a ".." that a rename elsewhere on the system raced with is
// resolved again, a few hundred times at most, before EAGAIN).
enum class Resolve { kAsOpenAt, kBeneath };
// name below folder (a descriptor of a folder), path-only; empty with the
// errno in error (ENOSYS for kBeneath on a kernel without openat2, before
// 5.6).
OwnedDescriptor OpenPathAt(int folder, const std::string& name, Resolve resolve, int& error);
// The file a path-only descriptor pins, opened for reading (through
// /proc/self/fd: the same inode, whatever its name leads to by now), with
// the calling thread's permissions; empty with the errno in error.
OwnedDescriptor ReopenForReading(const OwnedDescriptor& path, int& error);

}  // namespace qv::importpool
