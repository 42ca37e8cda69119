// ModelFileBroker: a helper's ask looked up beneath the model's asset pack
// on a look-up thread without privileges over files (unprivilegedlookup.h),
// the checks before the file is opened, and the line a refused one gets,
// with what to do that makes it load.
#include "modelfilebroker.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <logging/logger.h>
#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>
#include <utils/regularfile.h>
#include <utils/testpoint.h>

#include "assetpack.h"
#include "unprivilegedlookup.h"

namespace qv {

namespace {

// File systems of the kernel's own, whose files are no model's.
bool IsSpecialFileSystem(int64_t type) {
    static constexpr int64_t kTypes[] = {
        PROC_SUPER_MAGIC,   SYSFS_MAGIC,     DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
        DEBUGFS_MAGIC,      TRACEFS_MAGIC,   SECURITYFS_MAGIC,   BPF_FS_MAGIC,       PSTOREFS_MAGIC,
        EFIVARFS_MAGIC,     SELINUX_MAGIC,   SMACK_MAGIC,        NSFS_MAGIC,         BINFMTFS_MAGIC,
        ANON_INODE_FS_MAGIC, SOCKFS_MAGIC,   PIPEFS_MAGIC,       0x62656570 /* configfs */,
        0x19800202 /* mqueue */, 0x65735543 /* fusectl */};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The extensions of what a model names: images the decoder reads, material
// libraries, buffers, and models the importer reads.
bool IsKindAModelNames(const std::string& path) {
    static constexpr const char* kExtensions[] = {
        // images
        "png", "jpg", "jpeg", "bmp", "tga", "gif", "psd", "hdr", "pic", "pnm", "ppm", "pgm",
        // material libraries and buffers
        "mtl", "material", "bin",
        // models
        "obj", "gltf", "glb", "fbx", "dae", "3ds", "ply", "stl", "x", "off", "ase", "lwo", "lws", "ms3d", "md2",
        "md3", "md5mesh", "smd", "b3d", "ac", "xgl", "zgl", "ogex", "3mf", "irr", "irrmesh", "nff", "cob", "dxf",
        "csm", "bvh", "iqm", "x3d", "amf", "mesh", "skeleton"};
    const std::string name = GetFileName(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) {
        return false;
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&extension](const char* known) { return extension == known; });
}

// What to do about a file that could not be opened with error.
const char* WhatToDoAbout(int error) {
    return error == EACCES || error == EPERM
               ? "make it readable by the server's user (a server run by root reads another user's file only "
                 "where that user lets others read it)"
               : "check the path the model gives";
}

// The real path of an open descriptor; empty when it cannot be read.
std::string RealPathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// The target of the link name in folder; empty when it is none.
std::string LinkTargetAt(int folder, const std::string& name) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(folder, name.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// What makes a file the model names at asked load by a copy: a copy beside
// the model (in the folder it is read from, readFolder) that the model names
// by that name alone in place of the path it gives (which the helper asked
// as asked, made absolute), which every model's folder grants (a folder that
// can be a pack, read by the helper itself; any other, beside only: the
// name without leading "."s).
std::string CopyBeside(const std::string& asked, const std::string& readFolder) {
    std::string name = GetFileName(importpool::LexicalPath(asked[0] == '/' ? asked : "/" + asked));
    name.erase(0, name.find_first_not_of('.'));
    if (name.empty()) {
        name = "file";
    }
    const std::string copy = readFolder == "/" ? "/" + name : readFolder + "/" + name;
    return "copy it to " + importpool::Quoted(copy) + " and have the model name " + importpool::Quoted(name) +
           " in its place";
}

// A path cut into its parts.
std::vector<std::string> PartsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// One look-up, shared by the broker's thread and the look-up's thread
// (unprivilegedlookup.h): what is asked is set before it runs; what it found
// the broker reads only once it is done.
struct ModelFileBroker::LookUp {
    std::shared_ptr<const importpool::AssetPack> pack;
    std::string asked;       // as the helper asked it
    std::string path;        // absolute, tidied
    std::string readFolder;  // where a relative path lies
    OwnedDescriptor file;
    std::string why;
    std::string todo;

    // On a look-up thread; dropped: whether it gave up its privileges over
    // files.
    void Run(bool dropped) {
        // Held here by a test, as a file system that does not answer would.
        ReachTestPoint("modelimport.broker-lookup");
        if (!dropped) {
            why = "the server could not give up its privileges over other users' files to look it up";
            todo = "run the server as a user that needs none";
            return;
        }
        Find();
    }

    // A path in or below a folder of the model's own that is beside only,
    // and nearer than any other pack folder it lies below (by the names
    // with ".." taken out), goes by the beside rule; any other maps beneath
    // the pack's folder whose name begins it (the longest first), then with
    // its ".." taken out by name; checked and opened.
    void Find() {
        const std::string lexical = importpool::LexicalPath(path);
        const importpool::PackFolder* nearest = nullptr;
        for (const importpool::PackFolder& folder : pack->folders) {
            if (importpool::NameLiesBelow(lexical, folder.name) &&
                (nearest == nullptr || folder.name.size() > nearest->name.size())) {
                nearest = &folder;
            }
        }
        if (nearest != nullptr && nearest->besideOnly) {
            if (GetFullFolderPath(GetDirectoryName(lexical)) == nearest->name) {
                Beside(*nearest, GetFileName(lexical));
                return;
            }
            why = "it lies in a folder below " + importpool::Quoted(nearest->name) +
                  ", where the model lies, which is no asset pack (" + nearest->notAPack +
                  "): a model there reads only the files directly beside it";
            todo = CopyBeside(asked, readFolder) + ", or move the model and its files into a folder of their own";
            return;
        }
        std::vector<std::string> forms = {path};
        if (lexical != path) {
            forms.push_back(lexical);
        }
        // Where a link or ".." on the way led out of the pack first.
        const importpool::PackFolder* ledOutOf = nullptr;
        std::string ledOutRest;
        for (const std::string& form : forms) {
            std::vector<const importpool::PackFolder*> candidates;
            for (const importpool::PackFolder& folder : pack->folders) {
                if (!folder.besideOnly && importpool::NameLiesBelow(form, folder.name)) {
                    candidates.push_back(&folder);
                }
            }
            std::sort(candidates.begin(), candidates.end(),
                      [](const auto* a, const auto* b) { return a->name.size() > b->name.size(); });
            for (const importpool::PackFolder* folder : candidates) {
                const std::string rest = form.substr(folder->name == "/" ? 1 : folder->name.size() + 1);
                int error = 0;
                OwnedDescriptor found =
                    importpool::OpenPathAt(folder->folder.Get(), rest, importpool::Resolve::kBeneath, error);
                if (found) {
                    if (InAPackAlone(*folder, rest)) {
                        Check(std::move(found));
                    }
                    return;
                }
                if (error == EXDEV) {
                    // Perhaps not beneath a folder nearer the root; the way
                    // out said is the one out of the outermost folder.
                    if (form == path) {
                        ledOutOf = folder;
                        ledOutRest = rest;
                    }
                    continue;
                }
                if (RefusedCall(*folder, error)) {
                    return;
                }
                why = std::string("it cannot be opened (") + std::strerror(error) + ")";
                todo = WhatToDoAbout(error);
                return;
            }
        }
        const std::string listed = pack->Listed();
        why = "it lies outside the model's asset pack (" + (listed.empty() ? std::string("none") : listed) + ")";
        bool throughLink = false;
        const std::string wayOut = ledOutOf != nullptr ? WayOut(*ledOutOf, ledOutRest, throughLink) : std::string();
        if (throughLink) {
            // What the link leads to, in its place, loads (a copy beside the
            // model too, where the link is not that place).
            why += ": " + wayOut;
            todo = "replace the link by a copy of what it leads to";
            if (GetFullFolderPath(GetDirectoryName(lexical)) != readFolder) {
                todo += ", or " + CopyBeside(asked, readFolder);
            }
            return;
        }
        if (!wayOut.empty()) {
            why += ": " + wayOut;
        }
        if (!IsKindAModelNames(lexical)) {
            // No copy of it would be read either.
            todo = "no file of its kind is read for a model (images, material libraries, buffers and models, by "
                   "their extension)";
            return;
        }
        todo = CopyBeside(asked, readFolder) + SettingAdvice(lexical);
    }

    // Whether the folders between folder (of the pack) and the file found at
    // rest beneath it can each be a pack: a file in a folder every user may
    // write (or any other folder that can be no pack) below a pack folder is
    // another user's, not the pack's. Walked up from the file's folder by
    // "..", each folder as it is; false with why and todo set otherwise.
    bool InAPackAlone(const importpool::PackFolder& folder, const std::string& rest) {
        const size_t slash = rest.rfind('/');
        if (slash == std::string::npos) {
            return true;  // directly in the pack's folder
        }
        struct stat top {};
        int error = 0;
        OwnedDescriptor at =
            importpool::OpenPathAt(folder.folder.Get(), rest.substr(0, slash), importpool::Resolve::kBeneath, error);
        if (!at || ::fstat(folder.folder.Get(), &top) != 0) {
            why = "it cannot be opened (" + std::string(std::strerror(error != 0 ? error : errno)) + ")";
            todo = WhatToDoAbout(error);
            return false;
        }
        // A path is at most PATH_MAX long: so many folders deep at most.
        for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
            struct stat info {};
            if (::fstat(at.Get(), &info) != 0) {
                break;
            }
            if (info.st_dev == top.st_dev && info.st_ino == top.st_ino) {
                return true;
            }
            const std::string notAPack = pack->rule ? pack->rule->WhyNot(at.Get()) : std::string();
            if (!notAPack.empty()) {
                const std::string name = RealPathOf(at.Get());
                why = "it lies in " + importpool::Quoted(name) + ", which is no asset pack (" + notAPack +
                      "), though below the pack's " + importpool::Quoted(folder.name);
                todo = CopyBeside(asked, readFolder);
                return false;
            }
            const auto up = RetryInterrupted("openat", [&at] {
                return ::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            });
            if (up.Failed()) {
                break;
            }
            at.Reset(up.Get());
        }
        why = "it does not lie beneath the pack's " + importpool::Quoted(folder.name) + " any more";
        todo = "load the model again";
        return false;
    }

    // Whether error, from openat2 beneath folder, is the system's refusal of
    // the call itself rather than the file's (the call refused beneath the
    // folder itself the same way): then why and todo say so.
    bool RefusedCall(const importpool::PackFolder& folder, int error) {
        if (error != ENOSYS && error != EPERM && error != E2BIG) {
            return false;
        }
        int again = 0;
        if (importpool::OpenPathAt(folder.folder.Get(), ".", importpool::Resolve::kBeneath, again) || again != error) {
            return false;
        }
        // A file directly beside the model is read without the call: by the
        // helper where the model's folder can be a pack, by the broker's
        // plain open of a name where it cannot.
        if (error == ENOSYS) {
            why = "this kernel cannot look a file up beneath a folder alone (openat2, Linux 5.6)";
            todo = CopyBeside(asked, readFolder);
        } else {
            why = std::string("the system refuses the call that looks a file up beneath a folder alone (openat2 "
                              "failed: ") +
                  std::strerror(error) + "; a container's or sandbox's system-call filter refuses it)";
            todo = CopyBeside(asked, readFolder) + ", or let the server's container allow openat2";
        }
        return true;
    }

    // How rest, beneath folder, led out of it: "the link "<path>" leads to
    // "<target>"" (throughLink set), or "".." in "<path>" leads out of
    // "<folder>""; empty when it cannot be told.
    std::string WayOut(const importpool::PackFolder& folder, const std::string& rest, bool& throughLink) const {
        const std::vector<std::string> parts = PartsOf(rest);
        std::string prefix;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string parent = prefix;
            prefix += (prefix.empty() ? "" : "/") + parts[i];
            int error = 0;
            if (importpool::OpenPathAt(folder.folder.Get(), prefix, importpool::Resolve::kBeneath, error)) {
                continue;
            }
            if (error != EXDEV) {
                return std::string();
            }
            if (parts[i] == "..") {
                return "\"..\" in " + importpool::Quoted(folder.name + "/" + prefix) + " leads out of " +
                       importpool::Quoted(folder.name);
            }
            OwnedDescriptor opened;
            int failed = 0;
            if (!parent.empty()) {
                opened = importpool::OpenPathAt(folder.folder.Get(), parent, importpool::Resolve::kBeneath, failed);
            }
            const std::string target = LinkTargetAt(parent.empty() ? folder.folder.Get() : opened.Get(), parts[i]);
            if (target.empty()) {
                return std::string();
            }
            throughLink = true;
            return "the link " + importpool::Quoted(folder.name + "/" + prefix) + " leads to " +
                   importpool::Quoted(target);
        }
        return std::string();
    }

    // ", or add "<folder>" to ModelAssetFolders ..." where the folder that
    // lexical (the asked path with its ".." taken out) lies in can be a
    // pack folder: named there, it grants the path the model names. Empty
    // where it cannot (a home folder, the root, ...): that would not work.
    std::string SettingAdvice(const std::string& lexical) const {
        const std::string folder = GetFullFolderPath(GetDirectoryName(lexical));
        const auto opened =
            RetryInterrupted("open", [&folder] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (opened.Failed()) {
            return std::string();
        }
        const OwnedDescriptor descriptor(opened.Get());
        struct statfs system {};
        if (!pack->rule || !pack->rule->WhyNot(descriptor.Get()).empty() ||
            ::fstatfs(descriptor.Get(), &system) != 0 || IsSpecialFileSystem(static_cast<int64_t>(system.f_type))) {
            return std::string();
        }
        return ", or add " + importpool::Quoted(folder) + " to ModelAssetFolders in the server's manifest";
    }

    // name, directly in folder (beside only: a folder of the model's own
    // that can be no pack): granted when it is no hidden file and no link,
    // then checked as any.
    void Beside(const importpool::PackFolder& folder, const std::string& name) {
        const std::string where = "the model lies in " + importpool::Quoted(folder.name) +
                                  ", which is no asset pack (" + folder.notAPack + ")";
        if (name.empty() || name[0] == '.') {
            why = "it is a hidden file, and " + where + ": a model there reads only the files beside it that are "
                  "not hidden";
            todo = CopyBeside(asked, readFolder);
            return;
        }
        // The name alone, no link followed: it lies directly in the folder.
        const auto opened = RetryInterrupted("openat", [&] {
            return ::openat(folder.folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        });
        if (opened.Failed()) {
            why = std::string("it cannot be opened (") + std::strerror(opened.Error()) + ")";
            todo = WhatToDoAbout(opened.Error());
            return;
        }
        OwnedDescriptor found(opened.Get());
        struct stat info {};
        if (::fstat(found.Get(), &info) == 0 && S_ISLNK(info.st_mode)) {
            why = "it is a link (to " + importpool::Quoted(LinkTargetAt(folder.folder.Get(), name)) + "), and " +
                  where + ": a model there reads no link";
            todo = "replace the link by a copy of what it leads to, or move the model and its files into a folder "
                   "of their own";
            return;
        }
        Check(std::move(found));
    }

    void Check(OwnedDescriptor found) {
        uint64_t size = 0;
        const FileStatus status = CheckOpenedRegularFile(found, kMaxModelFileBytes, size);
        if (status != FileStatus::kOk) {
            why = std::string("it ") + DescribeFileStatus(status);
            if (status == FileStatus::kTooLarge) {
                why += " (more than " + std::to_string(kMaxModelFileBytes) + " bytes)";
            }
            todo = status == FileStatus::kNotRegular ? "name a file the model needs"
                   : status == FileStatus::kTooLarge ? "make it smaller"
                                                     : "check the path the model gives";
            return;
        }
        struct statfs system {};
        if (::fstatfs(found.Get(), &system) != 0 || IsSpecialFileSystem(static_cast<int64_t>(system.f_type))) {
            why = "it lies on a file system of the kernel's, not in a folder of files";
            todo = "name a file of the model's own";
            return;
        }
        if (!IsKindAModelNames(RealPathOf(found.Get()))) {
            why = "it is not of a kind a model names (an image, a material library, a buffer or a model, by its "
                  "extension)";
            todo = "name such files only";
            return;
        }
        int error = 0;
        file = importpool::ReopenForReading(found, error);
        if (!file) {
            why = std::string("it cannot be opened (") + std::strerror(error) + ")";
            todo = WhatToDoAbout(error);
        }
    }
};

ModelFileBroker::ModelFileBroker(const importpool::OpenedModel& model, std::string modelPath,
                                 importpool::LookUpStop* stop)
    : m_modelPath(std::move(modelPath)),
      m_readFolder(GetFullFolderPath(GetDirectoryName(model.importPath))),
      m_pack(model.pack ? model.pack : std::make_shared<const importpool::AssetPack>()),
      m_stop(stop) {}

ModelFileBroker::~ModelFileBroker() {
    if (m_refused.size() > kMaxLines) {
        LOG_WARNING("Model %s names %zu more files that are not read (at most %zu are named for a model)",
                    m_modelPath.c_str(), m_refused.size() - kMaxLines, kMaxLines);
    }
}

std::string ModelFileBroker::PastBoundError() {
    return "the model importer asked for more than " + std::to_string(modelstream::kMaxAsks) +
           " files outside the model's folder and was ended";
}

int ModelFileBroker::HungLookUps() {
    return importpool::HungLookUps();
}

int64_t ModelFileBroker::LookUpMs() const {
    if (m_lookUpMs >= 0) {
        return m_lookUpMs;
    }
    return importpool::StretchedLookUpMs();
}

OwnedDescriptor ModelFileBroker::Grant(const std::string& asked) {
    ++m_asks;
    if (PastBound()) {
        return OwnedDescriptor();  // the import fails, saying so
    }
    std::string why;
    std::string todo;
    OwnedDescriptor fd;
    if (m_asks == kAnswered) {
        why = "it is one file more than the " + std::to_string(modelstream::kMaxAsks) +
              " a model may name outside its folder";
        todo = "put the model's files beside it";
    } else if (asked.empty() || asked.find('\0') != std::string::npos) {
        why = "it is no file's name";
        todo = "name the file by its path";
    } else if (m_hung) {
        why = "the look-up of an earlier file of the model took longer than " + std::to_string(LookUpMs()) +
              " ms (its file system does not answer)";
        todo = "check the mounts the model's files lie on, or " + CopyBeside(asked, m_readFolder);
    } else {
        fd = LookUpBounded(asked, why, todo);
    }
    if (!fd && m_refused.insert(asked).second && m_refused.size() <= kMaxLines) {
        LOG_WARNING("Model %s names %s, which is not read: %s; %s", m_modelPath.c_str(),
                    importpool::Quoted(asked).c_str(), why.c_str(), todo.c_str());
    }
    return fd;
}

OwnedDescriptor ModelFileBroker::LookUpBounded(const std::string& asked, std::string& why, std::string& todo) {
    auto lookUp = std::make_shared<LookUp>();
    lookUp->pack = m_pack;
    lookUp->asked = asked;
    lookUp->path = importpool::TidiedPath(asked[0] == '/' ? asked : m_readFolder + "/" + asked);
    lookUp->readFolder = m_readFolder;
    int64_t boundMs = LookUpMs();
    std::string failure;
    switch (importpool::RunLookUp([lookUp](bool dropped) { lookUp->Run(dropped); }, boundMs, failure, m_stop,
                                  lookUp->path)) {
        case importpool::LookUpOutcome::kDone:
            why = std::move(lookUp->why);
            todo = std::move(lookUp->todo);
            return std::move(lookUp->file);
        case importpool::LookUpOutcome::kTimedOut:
        case importpool::LookUpOutcome::kStillWaiting:
            m_hung = true;
            why = "its look-up took longer than " + std::to_string(boundMs) + " ms (its file system does not answer)";
            todo = "check the mount it lies on, or " + CopyBeside(asked, m_readFolder);
            return OwnedDescriptor();
        case importpool::LookUpOutcome::kStopped:
            why = "the model's import was ended";
            todo = "load it again";
            return OwnedDescriptor();
        case importpool::LookUpOutcome::kTooManyHung:
            why = "the server still waits for " + std::to_string(importpool::HungLookUps()) +
                  " look-ups of files on file systems that do not answer";
            todo = "check the mounts the models' files lie on";
            return OwnedDescriptor();
        case importpool::LookUpOutcome::kNoThread:
            break;
    }
    why = "the server could not start a thread to look it up (" + failure + ")";
    todo = "load the model again";
    return OwnedDescriptor();
}

}  // namespace qv
