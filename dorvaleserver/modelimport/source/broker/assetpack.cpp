// The asset pack: its folders' names, the rule of which folders can be no
// pack, the pack opened with its model, and the path text the broker maps
// asked paths with.
#include "assetpack.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <logging/osservices.h>
#include <systemcalls/interruptedcall.h>

#include "openedmodel.h"
#include "unprivilegedlookup.h"

namespace qv::importpool {

namespace {

// The server's user's home folder in the password database, whatever $HOME
// says: looked up once it was found (the database's answer does not change
// while the server runs), again each time it was not; no lock is held while
// it is looked up, so a database that does not answer holds only the
// look-up that asked.
std::string PasswordHome() {
    // Never destroyed: look-up threads still waiting at the process's end
    // may ask.
    struct Found {
        // Held only to read or to store the name. Two threads that both find it empty may both ask
        // the database, and the later one stores its answer over the earlier one's.
        std::mutex mutex;
        std::string home;  // guarded by mutex
    };
    // Made once, by the first caller; the language makes that safe when threads arrive together.
    static Found* const cache = new Found();
    {
        std::lock_guard lock(cache->mutex);
        if (!cache->home.empty()) {
            return cache->home;
        }
    }
    const long bufferBytes = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the 16384 bytes used then.
    std::vector<char> buffer(static_cast<size_t>(bufferBytes > 0 ? bufferBytes : 16384));
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry gives 0 with a null result, so both are tested. The empty string
    // returned is not stored, and the next call asks again.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::string();
    }
    std::lock_guard lock(cache->mutex);
    // pw_dir points into buffer, which ends with this call, so the text is copied into the cache.
    cache->home = result->pw_dir;
    return cache->home;
}

}  // namespace

// The order matters, as the first words stored for a folder stay. With the home /home/u, "/" keeps
// "the file system's root", /home/u becomes "a home folder" and /home "a folder above a home
// folder"; the later walks over the same folders change nothing.
PackFolderRule::PackFolderRule() {
    AddWithFoldersAbove("/", "the file system's root", true);
    AddWithFoldersAbove(GetHomeDirectory(), "a home folder", true);
    AddWithFoldersAbove(GetUserConfigDirectoryPath(), "the folder room archives unpack into", true);
    AddWithFoldersAbove(PasswordHome(), "a home folder", true);
    // The folders the system keeps for every user's files: each is judged by
    // its mode (WhyNot), the folders above it hold it.
    const char* temporary = std::getenv("TMPDIR");
    // An unset TMPDIR becomes an empty string, which the test below skips. A TMPDIR that other
    // users cannot write is skipped too, so the folders above it are not added on its account.
    for (const char* folder : {temporary != nullptr ? temporary : "", "/tmp", "/var/tmp", "/dev/shm"}) {
        struct stat info {};
        if (*folder != '\0' && ::stat(folder, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) != 0) {
            AddWithFoldersAbove(folder, "a folder every user may write", false);
        }
    }
}

void PackFolderRule::AddWithFoldersAbove(const std::string& folder, const std::string& what, bool itself) {
    // Links are resolved first, so the walk climbs the folders that really hold this one and not
    // those of the name it was given by. A folder that does not exist adds nothing.
    char real[PATH_MAX];
    if (folder.empty() || ::realpath(folder.c_str(), real) == nullptr) {
        return;
    }
    bool above = false;
    for (std::string path = real;; path = GetFullFolderPath(GetDirectoryName(path))) {
        struct stat info {};
        // With itself false the first round stores nothing and the walk starts to count one folder
        // up: /var/tmp adds /var but not /var/tmp.
        if ((above || itself) && ::stat(path.c_str(), &info) == 0) {
            const std::pair<uint64_t, uint64_t> identity(static_cast<uint64_t>(info.st_dev),
                                                         static_cast<uint64_t>(info.st_ino));
            // A folder's own words win over "above": the root is the root.
            if (m_wide.count(identity) == 0) {
                m_wide[identity] = above ? "a folder above " + what : what;
            }
        }
        if (path == "/" || path.empty()) {
            break;
        }
        // Set only after the first round, so just the starting folder gets the plain words.
        above = true;
    }
}

std::string PackFolderRule::WhyNot(int folder) const {
    struct stat info {};
    if (::fstat(folder, &info) != 0) {
        return "a folder whose status cannot be read";
    }
    // Device and inode are compared, not names, so a wide folder is recognised whatever link or
    // spelling it was opened by. This comes before the mode, so that a folder known to the rule
    // gets its more precise words.
    const auto wide =
        m_wide.find({static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)});
    if (wide != m_wide.end()) {
        return wide->second;
    }
    // Other users' files lie in it, whoever made them.
    if ((info.st_mode & S_IWOTH) != 0) {
        return "a folder every user may write";
    }
    return std::string();
}

std::string AssetPack::Listed() const {
    std::string listed;
    for (const PackFolder& folder : folders) {
        if (!folder.besideOnly) {
            listed += (listed.empty() ? "" : ", ") + Quoted(folder.name);
        }
    }
    return listed;
}

std::vector<std::string> AssetPackNames(const OpenedModel& model, const std::string& roomFolder,
                                        const std::vector<std::string>& settingFolders) {
    // The model's own folders come first and are taken as they are; the ones added later are made
    // full paths, and a name already in the list is not added again.
    std::vector<std::string> names = model.folderNames;
    const auto add = [&names](const std::string& folder) {
        if (folder.empty() || folder[0] != '/') {
            return;
        }
        std::string name = GetFullFolderPath(folder);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    };
    const std::string room = roomFolder.empty() ? std::string() : GetFullFolderPath(roomFolder);
    const std::string& own = model.folderNames.empty() ? std::string() : model.folderNames.front();
    // A model in /rooms/r/models with the room /rooms/r adds /rooms/r. A model lying directly in
    // the room's folder adds nothing, as that name is already listed.
    if (!room.empty() && (own == room || NameLiesBelow(own, room))) {
        add(room);
    } else if (!model.importPath.empty()) {
        // The folder the model is read from, and the one above it.
        const std::string read = GetFullFolderPath(GetDirectoryName(model.importPath));
        if (read != "/") {
            // A model read from /assets/pack/models/x.obj adds /assets/pack. One read from the
            // root adds nothing, since no folder lies above it.
            add(GetFullFolderPath(GetDirectoryName(read)));
        }
    }
    for (const std::string& folder : settingFolders) {
        add(folder);
    }
    return names;
}

void OpenAssetPack(OpenedModel& model, const std::vector<std::string>& names, const PackFolderRule& rule) {
    auto pack = std::make_shared<AssetPack>();
    // The pack holds its own copy of the rule, so it does not depend on how long the caller keeps
    // rule.
    pack->rule = std::make_shared<PackFolderRule>(rule);
    for (const std::string& name : names) {
        PackFolder folder;
        folder.name = name;
        bool own = false;
        // folderNames and folders run in parallel: the same index means the same folder. A
        // duplicate of the descriptor is taken, so the pack refers to the folder the model was
        // opened in even if its name leads elsewhere by now.
        for (size_t i = 0; i < model.folderNames.size() && i < model.folders.size(); ++i) {
            if (model.folderNames[i] == name) {
                folder.folder = model.folders[i].Duplicate();
                own = true;
                break;
            }
        }
        if (!own) {
            folder.folder.Reset(RetryInterrupted("open", [&name] {
                                    // O_PATH asks for no right to read the folder itself, and
                                    // O_DIRECTORY makes the open fail for anything that is no
                                    // folder.
                                    return ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                                }).Get());
        }
        if (!folder.folder) {
            continue;
        }
        // The opened descriptor is judged, not the name, so the folder judged is the very one
        // kept.
        folder.notAPack = rule.WhyNot(folder.folder.Get());
        if (!folder.notAPack.empty() && !own) {
            continue;
        }
        // Only a folder of the model's own can still have a reason here; others were left out just
        // above.
        folder.besideOnly = !folder.notAPack.empty();
        pack->folders.push_back(std::move(folder));
    }
    // Set last, once the list is complete. The pack is set even when no folder could be opened; it
    // is then empty, not null.
    model.pack = std::move(pack);
}

std::string WhyNoAssetFolder(const std::string& folder, bool& leftOut) {
    // Holds for the early return only; it is set anew once the look-up has ended.
    leftOut = true;
    if (folder.empty() || folder[0] != '/') {
        return "is not an absolute folder; it is left out";
    }
    struct Judged {
        std::string why;
        bool leftOut = false;
    };
    // Shared with the look-up thread, which may still run after the wait has ended. The lambda
    // therefore captures this pointer and name by value, and nothing of this call's stack.
    auto judged = std::make_shared<Judged>();
    const std::string name = GetFullFolderPath(folder);
    std::string failure;
    int64_t boundMs = StretchedLookUpMs();
    const LookUpOutcome outcome = RunLookUp(
        [judged, name](bool dropped) {
            if (!dropped) {
                judged->why = "cannot be opened now: the server could not give up its privileges over other users' "
                              "files to open it";
                return;
            }
            const auto opened =
                RetryInterrupted("open", [&name] { return ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
            if (opened.Failed()) {
                judged->why = std::string("cannot be opened now (") + std::strerror(opened.Error()) +
                              "): it adds nothing to a model's asset pack until it can";
                return;
            }
            // Closes the descriptor on each way out of the look-up.
            const OwnedDescriptor opening(opened.Get());
            // The rule is made here, on the look-up thread, because making it reads folder
            // statuses and the password database, which may block.
            const std::string notAPack = PackFolderRule().WhyNot(opening.Get());
            if (!notAPack.empty()) {
                judged->why = "is " + notAPack +
                              ", which holds more than one asset pack; it is left out: name the pack's own folder "
                              "below it instead";
                // Only the rule's refusal leaves the folder out for good. One that merely cannot
                // be opened now keeps leftOut false, as it may be there later.
                judged->leftOut = true;
            }
        },
        boundMs, failure, nullptr, name);
    leftOut = false;
    switch (outcome) {
        case LookUpOutcome::kDone:
            // judged is read in this case alone: after any other outcome the thread may not have
            // run, or may still be writing to it.
            leftOut = judged->leftOut;
            return judged->why;
        case LookUpOutcome::kNoThread:
            return "could not be looked up now (" + failure + "): it adds nothing to a model's asset pack until it can";
        default:
            return "could not be looked up within " + std::to_string(boundMs) +
                   " ms (its file system does not answer): it adds nothing to a model's asset pack until it answers";
    }
}

std::string TidiedPath(const std::string& path) {
    std::string tidied;
    size_t start = 0;
    // Splits at each slash and joins the parts that count: "/a//./b/" gives "/a/b", "a/./b" gives
    // "a/b", and "/a/../b" stays as it is.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            // The first part of a relative path gets no slash before it, so the path stays
            // relative.
            tidied += (tidied.empty() && path[0] != '/' ? "" : "/") + part;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // No part was left: "/" or "//." gives "/", while an empty path or "./" gives ".".
    return tidied.empty() ? std::string(path.empty() || path[0] != '/' ? "." : "/") : tidied;
}

std::string LexicalPath(const std::string& path) {
    std::vector<std::string> parts;
    const std::string tidied = TidiedPath(path);
    // TidiedPath never returns an empty text, so its first character can be read.
    size_t start = tidied[0] == '/' ? 1 : 0;
    while (start < tidied.size()) {
        const size_t slash = tidied.find('/', start);
        const size_t end = slash == std::string::npos ? tidied.size() : slash;
        std::string part = tidied.substr(start, end - start);
        if (part == "..") {
            // A ".." at the root is dropped, as the root is its own parent: "/a/../../c" gives
            // "/c".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string lexical;
    for (const std::string& part : parts) {
        lexical += "/" + part;
    }
    return lexical.empty() ? "/" : lexical;
}

// Both must be tidied, folder without a trailing slash. "/a/b/c" lies below "/a/b"; "/a/b" itself
// does not, nor does "/a/bcd", whose next character is no slash.
bool NameLiesBelow(const std::string& path, const std::string& folder) {
    // The root already ends in the slash the general test looks for after the folder's name, so it
    // needs a test of its own.
    if (folder == "/") {
        return path.size() > 1 && path[0] == '/';
    }
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for negative values below
    // 0x20; they pass unchanged.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Room for the backslash, the x, two digits and the closing null: a line feed becomes
            // \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

}  // namespace qv::importpool
