// ModelFileBroker: resolving a helper's ask once, the checks on the opened
// file, and the line a refused one gets.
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
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dorvalemodelimport/modelimportstream.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>
#include <utils/regularfile.h>

namespace qv {

namespace {

// O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so that Open
// gets as far as its regular-file check; O_NOCTTY keeps a terminal from becoming the server's own,
// and O_CLOEXEC keeps the descriptor out of programs the server starts. Links are followed, as the
// checks judge the file they lead to.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr const char* kCopyBeside = "copy it beside the model";

// File systems of the kernel's own, whose files are no model's.
bool IsSpecialFileSystem(int64_t type) {
    // The type gives such a file away wherever its file system is mounted, which the folder names
    // checked in Open cannot.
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
    // Kept in lower case and without the dot, since the extension is lowered before it is
    // compared.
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
    // Only the last dot counts: "wall.old.PNG" is compared as "png", while "README" and "wall."
    // have no extension and are refused.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) {
        return false;
    }
    std::string extension = name.substr(dot + 1);
    // The unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&extension](const char* known) { return extension == known; });
}

// Whether path lies in folder (a real path without a trailing separator).
bool LiesIn(const std::string& path, const std::string& folder) {
    // The separator after the folder's name is what keeps "/etcetera/a.png" out of "/etc". A
    // folder does not lie in itself.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The real path of an open descriptor; empty when it cannot be read.
std::string RealPathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating null, so the string is built from the length. For a file that
    // was unlinked the kernel adds " (deleted)" to the path, which then ends in no known extension
    // and is refused.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string RealHome() {
    std::string home = GetHomeDirectory();
    char buffer[PATH_MAX];
    // Resolved because it is compared with real paths from descriptors: a home reached through a
    // link would otherwise match none of them. When it cannot be resolved the name stays as given.
    if (::realpath(home.c_str(), buffer) != nullptr) {
        home = buffer;
    }
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home;
}

// The unpacked room folder (<home>/.config/qvhvx/<room>) path lies in;
// empty when none.
std::string RoomFolderOf(const std::string& path, const std::string& home) {
    const std::string rooms = home + "/.config/qvhvx";
    if (!LiesIn(path, rooms)) {
        return std::string();
    }
    // The search starts behind the separator after qvhvx: with home "/home/u",
    // "/home/u/.config/qvhvx/r1/tex/a.png" gives "/home/u/.config/qvhvx/r1". A file directly in
    // qvhvx has no further separator and gives empty.
    const size_t end = path.find('/', rooms.size() + 1);
    return end == std::string::npos ? std::string() : path.substr(0, end);
}

}  // namespace

// The model is held by reference and its folder descriptors are used by each Open, so it must
// outlive the broker.
ModelFileBroker::ModelFileBroker(const importpool::OpenedModel& model, std::string modelPath)
    : m_model(model), m_modelPath(std::move(modelPath)) {}

OwnedDescriptor ModelFileBroker::Grant(const std::string& asked) {
    // Counts every ask, repeated and refused ones too, so a helper cannot ask without end by
    // naming one file again.
    ++m_asks;
    std::string why;
    std::string todo;
    OwnedDescriptor fd;
    if (m_asks > modelstream::kMaxAsks) {
        why = "it is one file more than the " + std::to_string(modelstream::kMaxAsks) +
              " a model may name outside its folder";
        todo = "put the model's files beside it";
    } else {
        fd = Open(asked, why, todo);
    }
    // The name is remembered only when the ask is refused. The last condition bounds the log: the
    // first ask past kMaxAsks may still get its line, later ones are refused in silence.
    if (!fd && m_said.insert(asked).second && (m_asks <= modelstream::kMaxAsks + 1)) {
        LOG_WARNING("Model %s names %s, which is not read: %s; %s", m_modelPath.c_str(), asked.c_str(), why.c_str(),
                    todo.c_str());
    }
    return fd;
}

OwnedDescriptor ModelFileBroker::Open(const std::string& asked, std::string& why, std::string& todo) {
    // openat takes a C string and would stop at a null character, opening another name than the
    // one asked for and logged.
    if (asked.empty() || asked.find('\0') != std::string::npos) {
        why = "it is no file's name";
        todo = "name the file by its path";
        return OwnedDescriptor();
    }
    // Resolved once: below the folder whose name is the longest that begins
    // the path, as the helper would have; a relative path below the model's
    // folder.
    int base = asked[0] != '/' ? m_model.folders.front().Get() : AT_FDCWD;
    std::string rest = asked;
    size_t longest = 0;
    for (size_t i = 0; i < m_model.folderNames.size() && i < m_model.folders.size(); ++i) {
        const std::string& name = m_model.folderNames[i];
        // Counts the name and its separator; "/" is its own separator. With folders "/m" and
        // "/m/tex", "/m/tex/a.png" matches with lengths 3 and 7, so the second wins and rest is
        // "a.png".
        const size_t length = name == "/" ? 1 : name.size() + 1;
        if (length > longest && asked.size() > length && asked.compare(0, name.size(), name) == 0 &&
            asked[length - 1] == '/') {
            longest = length;
            base = m_model.folders[i].Get();
            rest = asked.substr(length);
        }
    }
    const auto opened = RetryInterrupted("openat", [&] { return ::openat(base, rest.c_str(), kOpenFlags); });
    if (opened.Failed()) {
        why = std::string("it cannot be opened (") + std::strerror(opened.Error()) + ")";
        todo = opened.Error() == EACCES || opened.Error() == EPERM ? "make it readable by the server's user"
                                                                   : "check the path the model gives";
        return OwnedDescriptor();
    }
    OwnedDescriptor fd(opened.Get());
    struct stat info {};
    struct statfs system {};
    // Asked of the descriptor, so a file swapped at the path after the open changes nothing here.
    if (::fstat(fd.Get(), &info) != 0 || ::fstatfs(fd.Get(), &system) != 0) {
        why = std::string("it cannot be read (") + std::strerror(errno) + ")";
        todo = "check the path the model gives";
        return OwnedDescriptor();
    }
    if (!S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
        todo = "name a file the model needs";
        return OwnedDescriptor();
    }
    // Needed besides the check above: files of proc and sysfs report themselves as regular.
    if (IsSpecialFileSystem(static_cast<int64_t>(system.f_type))) {
        why = "it lies on a file system of the kernel's, not in a folder of files";
        todo = kCopyBeside;
        return OwnedDescriptor();
    }
    // A file of exactly kMaxModelFileBytes passes.
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxModelFileBytes) {
        why = "it is larger than " + std::to_string(kMaxModelFileBytes) + " bytes";
        todo = "make it smaller";
        return OwnedDescriptor();
    }
    const std::string real = RealPathOf(fd.Get());
    if (real.empty() || real[0] != '/') {
        why = "its place cannot be told";
        todo = kCopyBeside;
        return OwnedDescriptor();
    }
    // The real path is compared, so a link elsewhere that leads into one of these folders is
    // refused as well.
    for (const char* systemFolder : {"/etc", "/proc", "/sys", "/dev", "/run"}) {
        if (LiesIn(real, systemFolder)) {
            why = std::string("it lies in ") + systemFolder + ", a folder of the system's";
            todo = kCopyBeside;
            return OwnedDescriptor();
        }
    }
    const std::string home = RealHome();
    if (home != "/" && LiesIn(real, home)) {
        const std::string room = RoomFolderOf(real, home);
        // The search for a hidden name starts at the end of the room's path, so the dot of
        // ".config" does not count, but "/.git/" below the room does and makes sameRoom false.
        const bool sameRoom = !room.empty() && room == RoomFolderOf(RealPathOf(m_model.folders.front().Get()), home) &&
                              real.find("/.", room.size()) == std::string::npos;
        // Starting at the end of home leaves out hidden parts of the home path itself. A hidden
        // name at any depth below it counts, the file's own included.
        if (!sameRoom && real.find("/.", home.size()) != std::string::npos) {
            why = "it lies in a hidden folder of the home folder";
            todo = kCopyBeside;
            return OwnedDescriptor();
        }
    }
    // Judged by the real name: a link "wall.png" that leads to "notes.txt" is refused.
    if (!IsKindAModelNames(real)) {
        why = "it is not of a kind a model names (an image, a material library, a buffer or a model, by its "
              "extension)";
        todo = "name such files only, or copy it beside the model";
        return OwnedDescriptor();
    }
    // The caller gets the very descriptor that was checked; opening the path again would undo the
    // checks.
    return fd;
}

}  // namespace qv
