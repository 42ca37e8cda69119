// ModelFileBroker: a model's asset pack, a helper's ask looked up beneath it
// on a look-up thread without privileges over files (unprivilegedlookup.h),
// the checks before the file is opened, and the line a refused one gets.
#include "modelfilebroker.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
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

#include "unprivilegedlookup.h"

namespace qv {

namespace {

constexpr const char* kIntoThePack = "copy it into the model's asset pack, or name its folder in ModelAssetFolders";

std::string WithoutTrailingSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// Whether path lies below folder, by their names alone.
bool NameLiesBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// path with "//" and "/./" taken out, as every name resolves them; ".."
// stays, for the kernel to resolve beneath the folder (a link's ".." is not
// its name's).
std::string Tidied(const std::string& path) {
    std::string tidied;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            tidied += (tidied.empty() && path[0] != '/' ? "" : "/") + part;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return tidied.empty() ? std::string(path.empty() || path[0] != '/' ? "." : "/") : tidied;
}

// text in double quotes, its quotes, backslashes and control characters
// escaped: a name in a line cannot end the line or make one of its own.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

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

// The real path of an open descriptor; empty when it cannot be read.
std::string RealPathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

using Identity = std::pair<uint64_t, uint64_t>;

// The folders no pack may be, by identity: the root, the home folders (the
// user's in the password database, whatever $HOME says, and $HOME), the
// folder room archives unpack into, and every folder above them. Each
// holds far more than one pack: another room's unpacked files, the user's
// own.
std::set<Identity> WideFolders() {
    std::vector<std::string> folders = {"/", GetHomeDirectory(), GetUserConfigDirectoryPath()};
    long bufferBytes = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(bufferBytes > 0 ? bufferBytes : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        folders.emplace_back(found->pw_dir);
    }
    std::set<Identity> wide;
    for (const std::string& folder : folders) {
        char real[PATH_MAX];
        if (folder.empty() || ::realpath(folder.c_str(), real) == nullptr) {
            continue;
        }
        for (std::string path = real;; path = WithoutTrailingSlash(GetDirectoryName(path))) {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) {
                wide.emplace(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
            }
            if (path == "/" || path.empty()) {
                break;
            }
        }
    }
    return wide;
}

// What to do about a file that could not be opened with error.
const char* WhatToDoAbout(int error) {
    return error == EACCES || error == EPERM
               ? "make it readable by the server's user (a server run by root reads another user's file only "
                 "where that user lets others read it)"
               : "check the path the model gives";
}

}  // namespace

namespace importpool {

std::vector<std::string> AssetPackNames(const OpenedModel& model, const std::string& roomFolder,
                                        const std::vector<std::string>& settingFolders) {
    std::vector<std::string> names = model.folderNames;
    const auto add = [&names](const std::string& folder) {
        if (folder.empty() || folder[0] != '/') {
            return;
        }
        std::string name = WithoutTrailingSlash(GetFullPath(folder));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    const std::string room = roomFolder.empty() ? std::string() : WithoutTrailingSlash(GetFullPath(roomFolder));
    const std::string& own = model.folderNames.empty() ? std::string() : model.folderNames.front();
    if (!room.empty() && (own == room || NameLiesBelow(own, room))) {
        add(room);
    } else if (!model.importPath.empty()) {
        // The folder the model is read from, and the one above it.
        const std::string read = WithoutTrailingSlash(GetDirectoryName(model.importPath));
        if (read != "/") {
            add(WithoutTrailingSlash(GetDirectoryName(read)));
        }
    }
    for (const std::string& folder : settingFolders) {
        add(folder);
    }
    return names;
}

}  // namespace importpool

struct ModelFileBroker::Pack {
    // AssetPackNames, and the folders opened from them (none where a name is
    // no pack folder or could not be opened), by the first look-up; each
    // look-up only reads them afterwards.
    std::vector<std::string> names;
    std::vector<OwnedDescriptor> folders;
    bool opened = false;

    // The names of the folders that are the pack's, quoted.
    std::string Listed() const {
        std::string listed;
        for (size_t i = 0; i < names.size(); ++i) {
            if (!opened || folders[i]) {
                listed += (listed.empty() ? "" : ", ") + Quoted(names[i]);
            }
        }
        return listed;
    }
};

// One look-up, shared by the broker's thread and the look-up's thread
// (unprivilegedlookup.h): what is asked is set before it runs; what it found
// the broker reads only once it is done.
struct ModelFileBroker::LookUp {
    std::shared_ptr<Pack> pack;
    std::string path;  // absolute, tidied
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
        if (!pack->opened) {
            OpenPack();
        }
        Find();
    }

    void OpenPack() {
        const std::set<Identity> wide = WideFolders();
        for (size_t i = 0; i < pack->names.size(); ++i) {
            OwnedDescriptor& folder = pack->folders[i];
            if (!folder) {
                const std::string& name = pack->names[i];
                folder.Reset(RetryInterrupted("open", [&name] {
                                 return ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                             }).Get());
            }
            struct stat info {};
            if (folder && (::fstat(folder.Get(), &info) != 0 ||
                           wide.count({static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)}) != 0)) {
                folder.Reset();
            }
        }
        pack->opened = true;
    }

    // path beneath the pack's folder whose name begins it (the longest
    // first), then checked and opened.
    void Find() {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < pack->names.size(); ++i) {
            if (pack->folders[i] && NameLiesBelow(path, pack->names[i])) {
                candidates.push_back(i);
            }
        }
        std::sort(candidates.begin(), candidates.end(),
                  [this](size_t a, size_t b) { return pack->names[a].size() > pack->names[b].size(); });
        bool ledOut = false;
        for (const size_t i : candidates) {
            const std::string& name = pack->names[i];
            const std::string rest = path.substr(name == "/" ? 1 : name.size() + 1);
            int error = 0;
            OwnedDescriptor found =
                importpool::OpenPathAt(pack->folders[i].Get(), rest, importpool::Resolve::kBeneath, error);
            if (found) {
                Check(std::move(found));
                return;
            }
            if (error == EXDEV) {
                ledOut = true;  // perhaps not beneath a folder nearer the root
                continue;
            }
            if (error == ENOSYS) {
                why = "this kernel cannot look a file up beneath a folder alone (openat2, Linux 5.6)";
                todo = "copy it beside the model";
                return;
            }
            why = std::string("it cannot be opened (") + std::strerror(error) + ")";
            todo = WhatToDoAbout(error);
            return;
        }
        const std::string listed = pack->Listed();
        why = "it lies outside the model's asset pack (" + (listed.empty() ? std::string("none") : listed) + ")" +
              (ledOut ? ": a link or \"..\" on its way leads out" : "");
        todo = kIntoThePack;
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
            todo = kIntoThePack;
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
                                 std::vector<std::string> pack)
    : m_model(model),
      m_modelPath(std::move(modelPath)),
      m_readFolder(WithoutTrailingSlash(GetDirectoryName(model.importPath))),
      m_pack(std::make_shared<Pack>()) {
    m_pack->names = std::move(pack);
}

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
        todo = "check the mounts the model's files lie on, or " + std::string(kIntoThePack);
    } else {
        fd = LookUpBounded(Tidied(asked[0] == '/' ? asked : m_readFolder + "/" + asked), why, todo);
    }
    if (!fd && m_refused.insert(asked).second && m_refused.size() <= kMaxLines) {
        LOG_WARNING("Model %s names %s, which is not read: %s; %s", m_modelPath.c_str(), Quoted(asked).c_str(),
                    why.c_str(), todo.c_str());
    }
    return fd;
}

OwnedDescriptor ModelFileBroker::LookUpBounded(const std::string& path, std::string& why, std::string& todo) {
    if (!m_pack->opened && m_pack->folders.empty()) {
        // The model's own folders as the pool opened them; the others are
        // opened by name on the look-up's thread.
        m_pack->folders.resize(m_pack->names.size());
        for (size_t i = 0; i < m_pack->names.size(); ++i) {
            for (size_t j = 0; j < m_model.folderNames.size() && j < m_model.folders.size(); ++j) {
                if (m_pack->names[i] == m_model.folderNames[j]) {
                    m_pack->folders[i] = m_model.folders[j].Duplicate();
                }
            }
        }
    }
    auto lookUp = std::make_shared<LookUp>();
    lookUp->pack = m_pack;
    lookUp->path = path;
    const int64_t boundMs = LookUpMs();
    std::string failure;
    switch (importpool::RunLookUp([lookUp](bool dropped) { lookUp->Run(dropped); }, boundMs, failure)) {
        case importpool::LookUpOutcome::kDone:
            why = std::move(lookUp->why);
            todo = std::move(lookUp->todo);
            return std::move(lookUp->file);
        case importpool::LookUpOutcome::kTimedOut:
            m_hung = true;
            why = "its look-up took longer than " + std::to_string(boundMs) + " ms (its file system does not answer)";
            todo = "check the mount it lies on, or " + std::string(kIntoThePack);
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
