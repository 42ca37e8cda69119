// RoomLoader's archive unpacking: the extraction folder; the archive's
// entries, read from its central directory and checked (names, kinds, their
// sizes against the bound) before anything is written; the unzip program,
// run into a fresh folder with its writes bounded and watched; the check of
// what it wrote before that folder takes the extraction folder's place (only
// ever the server's own folder, or none); and the stamp that lets a later
// load of the same archive use that folder as it is.
#include <dorvaleloaders/roomloader.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <minizip/unzip.h>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>
#include <utils/machineload.h>
#include <utils/processfactory.h>
#include <utils/sanitizerslowdown.h>
#include <utils/stringutils.h>
#include <utils/testpoint.h>

#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/unzipsettings.h>

namespace qv {
namespace {

// Where an unpacking's failure goes: the caller's text (which the caller
// records once, with the archive's path), or the log. The first failure
// counts; later ones (a clean-up after it) are only logged as verbose. The
// names and paths a message quotes are cut as every log record cuts them
// (FormatLogText), once: the message is handed on whole, never quoted
// again.
class UnpackFailure {
public:
    explicit UnpackFailure(std::string* text) : m_text(text) {}

    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        std::string message;
        va_list arguments;
        va_start(arguments, format);
        FormatLogTextInto(message, format, arguments);
        va_end(arguments);
        if (m_failed) {
            LOG_VERBOSE("%s", ("Unpacking a room archive, then: " + message).c_str());
            return;
        }
        m_failed = true;
        if (m_text != nullptr) {
            *m_text = std::move(message);
        } else {
            LOG_ERROR("%s", ("Failed to unpack a room archive, " + message).c_str());
        }
    }

private:
    std::string* m_text;
    bool m_failed = false;
};

// The exit code with which unzip says the disk was full; the program stops
// with it at once when its question whether to go on reads the end of its
// input (/dev/null).
constexpr int kUnzipDiskFull = 50;
// How often a running unzip is looked at: its stop request, its time limit
// and the bytes it has written.
constexpr int64_t kUnzipSliceMs = 50;

// What one run of unzip may write, from the archive's own listing.
struct UnzipBounds {
    // The folder it writes into, watched while it runs.
    std::string folder;
    // The listing's entries together: a run that writes more is stopped.
    uint64_t listedBytes = 0;
    // The listing's largest entry: no file it writes may grow more than a
    // byte past this (the program is held to that from its start, so a
    // lying entry stops at once; the byte tells the lie from an entry of
    // exactly that size).
    uint64_t largestEntryBytes = 0;
};

// Runs unzip's program with arguments (after the program) within its time
// limit and bounds, then judges what it left in the bounds' folder. False
// (reported) when it cannot start, runs too long, is stopped with its load,
// wrote more than the listing gives (in all, or in one file), or exits with
// a code other than 0 (the disk-full code reported as such).
bool RunUnzip(const UnzipSettings& unzip, const std::vector<std::string>& arguments, const UnzipBounds& bounds,
              const ActiveLoad* load, UnpackFailure& fail) {
    const int64_t timeoutMs = unzip.GetTimeoutMs();
    std::vector<std::string> argv{unzip.GetProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result;
    bool overrun = false;
    try {
        // A session of its own: no controlling terminal, so no question
        // (a password's among them) reaches the server's console; its input
        // is /dev/null, as every child's.
        Process process = ProcessFactory(argv)
                              .CaptureOutput()
                              .UseExecutableDirectory()
                              .RunDetached()
                              .SetResourceLimit(RLIMIT_FSIZE, bounds.largestEntryBytes + 1)
                              .Spawn();
        // Waited for in slices, so that a stopped load does not wait for the
        // program to end and what it writes is looked at while it runs.
        for (int64_t waitedMs = 0;; waitedMs += kUnzipSliceMs) {
            result = process.Wait(std::min(kUnzipSliceMs, timeoutMs - waitedMs));
            if (result.kind != ProcessResult::Running) {
                break;
            }
            if (load != nullptr && load->IsCancelled()) {
                process.Kill();
                fail("unzipping was stopped");
                return false;
            }
            if (waitedMs + kUnzipSliceMs >= timeoutMs) {
                process.Kill();
                fail("unzipping took longer than %lld ms, stopped", static_cast<long long>(timeoutMs));
                return false;
            }
            if (ExtractionFolders::CountBytes(bounds.folder) > bounds.listedBytes) {
                process.Kill();
                overrun = true;
                break;
            }
        }
    } catch (const ProcessException& exception) {
        fail("the unzip program did not start - %s", exception.what());
        return false;
    }
    // What it wrote tells a lie from a full disk: both end the program.
    uint64_t largest = 0;
    const uint64_t written = ExtractionFolders::CountBytes(bounds.folder, &largest);
    if (largest > bounds.largestEntryBytes) {
        fail("an entry unpacks past the largest size its listing gives (%llu bytes)",
             static_cast<unsigned long long>(bounds.largestEntryBytes));
        return false;
    }
    if (overrun || written > bounds.listedBytes) {
        fail("it unpacked %llu bytes%s, its listing gives %llu in all", static_cast<unsigned long long>(written),
             overrun ? " and was stopped" : "", static_cast<unsigned long long>(bounds.listedBytes));
        return false;
    }
    if (result.kind == ProcessResult::Exited && result.code == kUnzipDiskFull) {
        fail("No space left on the disk of %s (unzip stopped: disk full)",
             GetDirectoryName(bounds.folder).c_str());
        return false;
    }
    if (result.kind != ProcessResult::Exited || result.code != 0) {
        // The program's own words, which repeat the archive's path and its
        // names: only their end, clipped.
        std::string said = result.standardError.empty() ? result.standardOutput : result.standardError;
        constexpr size_t kSaidBytes = 512;
        if (said.size() > kSaidBytes) {
            said = "..." + said.substr(said.size() - kSaidBytes);
        }
        fail("unzip %s with code %d: %s", result.kind == ProcessResult::Exited ? "exited" : "ended", result.code,
             said.c_str());
        return false;
    }
    return true;
}

// An entry that would land outside the extraction folder, or whose name the
// unzip program would read otherwise than this check (a NUL byte in it).
bool IsEscapingEntry(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':') ||
        name.find('\0') != std::string::npos) {
        return true;
    }
    std::string normalised = name;
    ReplaceAll(normalised, "\\", "/");
    for (const std::string& part : Split(normalised, "/", false)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

// Unix file types as a zip entry's attributes carry them.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixLink = 0120000;
// The extra field block of ASi's Unix zip: a CRC (4 bytes), then the mode.
constexpr uint32_t kAsiUnixExtraId = 0x756e;
constexpr size_t kAsiUnixModeOffset = 4;
// Entries read between two looks at the load's stop request.
constexpr uint64_t kEntriesPerStopCheck = 1024;

// What an entry's own attributes say it is, whatever system made the
// archive: the unzip program takes a Unix mode from the upper half of the
// external attributes for archives of several systems (Unix, but VMS and
// others too), and from an ASi Unix extra field when that half is zero.
enum class EntryType { Plain, Link, Other };

EntryType GetModeType(uint32_t mode) {
    const uint32_t type = mode & kUnixTypeMask;
    if (type == kUnixLink) {
        return EntryType::Link;
    }
    return type == 0 || type == kUnixRegular || type == kUnixDirectory ? EntryType::Plain : EntryType::Other;
}

// The stronger of two claims: a link over anything else, anything else over
// a plain file or folder.
EntryType Worse(EntryType a, EntryType b) {
    if (a == EntryType::Link || b == EntryType::Link) {
        return EntryType::Link;
    }
    return a == EntryType::Other || b == EntryType::Other ? EntryType::Other : EntryType::Plain;
}

EntryType GetEntryType(uint64_t externalAttributes, const std::vector<unsigned char>& extra) {
    EntryType type = GetModeType(static_cast<uint32_t>((externalAttributes >> 16) & 0xFFFF));
    // Every ASi block counts, not only the first the unzip program would take.
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint32_t id = extra[at] | (extra[at + 1] << 8);
        const size_t length = extra[at + 2] | (extra[at + 3] << 8);
        const size_t data = at + 4;
        if (length > extra.size() - data) {
            break;
        }
        if (id == kAsiUnixExtraId && length >= kAsiUnixModeOffset + 2) {
            const uint32_t mode = extra[data + kAsiUnixModeOffset] | (extra[data + kAsiUnixModeOffset + 1] << 8);
            type = Worse(type, GetModeType(mode));
        }
        at = data + length;
    }
    return type;
}

// minizip's opening of the archive, for regular files only: a FIFO would
// block the load for ever, a device would never end.
voidpf ZCALLBACK OpenRegularArchive(voidpf, const void* filename, int) {
    OwnedDescriptor fd(open(static_cast<const char*>(filename), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    FILE* file = fdopen(fd.Get(), "rb");
    if (file != nullptr) {
        fd.Release();  // the stream's now
    }
    return file;
}

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};

// An entry as the central directory lists it: a folder when its name ends
// with a separator, a file of size bytes otherwise.
struct ArchiveEntry {
    std::string name;
    uint64_t size = 0;
    bool folder = false;
};

// What the central directory lists.
struct ArchiveListing {
    std::vector<ArchiveEntry> entries;
    // The entries' sizes together, and the largest.
    uint64_t bytes = 0;
    uint64_t largestBytes = 0;
    // What the entries take on disk as the bound counts them: each at least
    // one block, so that an archive of a million empty files is not free.
    uint64_t countedBytes = 0;
    // The bytes of the entries' names, which the listing holds.
    uint64_t nameBytes = 0;
};

constexpr uint64_t kEntryBlockBytes = ExtractionFolders::kEntryBlockBytes;
// A longer entry name than a path may be is refused: no file system takes
// it, and the listing is held in memory.
constexpr size_t kMaxEntryNameBytes = 4096;

// Reads the archive's central directory in this process (no extraction) and
// refuses the archive, false (reported), when it cannot be read, when an
// entry would land outside the folder, is a link or anything else than a
// file or a folder, or is encrypted, or when the entries take more than
// maxBytes or their names more than maxNameBytes (read no further). Given a
// load, stopped when it is. On success outListing lists every entry.
bool CheckArchiveEntries(const std::string& archive, uint64_t maxBytes, uint64_t maxNameBytes, const ActiveLoad* load,
                         ArchiveListing& outListing, UnpackFailure& fail) {
    outListing = ArchiveListing{};
    zlib_filefunc64_def io{};
    fill_fopen64_filefunc(&io);
    io.zopen64_file = OpenRegularArchive;
    std::unique_ptr<void, ArchiveCloser> zip(unzOpen2_64(archive.c_str(), &io));
    if (!zip) {
        fail("it is not a zip archive in a regular file");
        return false;
    }
    uint64_t index = 0;
    for (int status = unzGoToFirstFile(zip.get()); status != UNZ_END_OF_LIST_OF_FILE;
         status = unzGoToNextFile(zip.get()), ++index) {
        if (load != nullptr && index % kEntriesPerStopCheck == 0 && load->IsCancelled()) {
            fail("unzipping was stopped");
            return false;
        }
        unz_file_info64 info{};
        if (status != UNZ_OK ||
            unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            fail("its entry %llu cannot be read", static_cast<unsigned long long>(index));
            return false;
        }
        if (info.size_filename > kMaxEntryNameBytes) {
            fail("its entry %llu has a name of %lu bytes, more than a path may have",
                 static_cast<unsigned long long>(index), static_cast<unsigned long>(info.size_filename));
            return false;
        }
        outListing.nameBytes += info.size_filename;
        if (outListing.nameBytes > maxNameBytes) {
            fail("its listing names its entries in more than %llu bytes, up to its entry %llu",
                 static_cast<unsigned long long>(maxNameBytes), static_cast<unsigned long long>(index));
            return false;
        }
        // Both at their exact sizes: minizip adds no terminator then.
        std::string name(info.size_filename, '\0');
        std::vector<unsigned char> extra(info.size_file_extra);
        if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(), name.size(), extra.data(), extra.size(), nullptr,
                                    0) != UNZ_OK) {
            fail("its entry %llu cannot be read", static_cast<unsigned long long>(index));
            return false;
        }
        if (IsEscapingEntry(name)) {
            fail("the entry %s would land outside the folder", name.c_str());
            return false;
        }
        const EntryType type = GetEntryType(info.external_fa, extra);
        const unsigned long madeBy = (info.version >> 8) & 0xFF;
        if (type == EntryType::Link) {
            fail("it holds a symbolic link: %s (made by system %lu)", name.c_str(), madeBy);
            return false;
        }
        if (type == EntryType::Other) {
            fail("its entry %s is neither a file nor a folder (made by system %lu)", name.c_str(), madeBy);
            return false;
        }
        // Bit 0 of the flags: encrypted. The program would ask for a
        // password; there is none to give.
        if ((info.flag & 1U) != 0) {
            fail("its entry %s is encrypted", name.c_str());
            return false;
        }
        std::string normalised = name;
        ReplaceAll(normalised, "\\", "/");
        const bool folder = normalised.back() == '/';
        const uint64_t size = folder ? 0 : info.uncompressed_size;
        const uint64_t counted = std::max(size, kEntryBlockBytes);
        if (size > maxBytes || counted > maxBytes - std::min(maxBytes, outListing.countedBytes)) {
            fail("it unpacks more than %s (%llu): its entries up to %s take %llu bytes, each counted as at least "
                 "%llu",
                 InputLimits::kMaxArchiveBytesKey, static_cast<unsigned long long>(maxBytes), name.c_str(),
                 static_cast<unsigned long long>(outListing.countedBytes + std::min(counted, maxBytes)),
                 static_cast<unsigned long long>(kEntryBlockBytes));
            return false;
        }
        outListing.countedBytes += counted;
        outListing.bytes += size;
        outListing.largestBytes = std::max(outListing.largestBytes, size);
        outListing.entries.push_back({std::move(normalised), size, folder});
    }
    return true;
}

// Removes path and everything below it; a link is removed, never followed.
void RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) {
        LOG_WARNING("Could not remove %s - %s", path.c_str(), error.message().c_str());
    }
}

// A new empty folder for an unpacking into destination, in the server's
// folder beside it (so that a rename can move it there); false (reported)
// when none can be made.
bool MakeFolderBeside(const std::string& destination, const char* purpose, std::string& outFolder,
                      UnpackFailure& fail) {
    std::string error;
    outFolder = ExtractionFolders::MakeWorkFolder(destination, purpose, error);
    if (outFolder.empty()) {
        fail("no folder can be made for it: %s", error.c_str());
        return false;
    }
    return true;
}

// The path, relative to folder, of the first thing below it that is not a
// plain file or folder (a link above all; links are not followed); false
// when there is none. Something that cannot be read counts as found.
bool FindNonPlainEntry(const std::string& folder, std::string& outFound) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::none, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const fs::file_status status = entry->symlink_status(error);
        if (error) {
            break;
        }
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            outFound = entry->path().lexically_relative(folder).string();
            return true;
        }
    }
    if (error) {
        outFound = "(unreadable: " + error.message() + ")";
        return true;
    }
    return false;
}

// Moves from to to when nothing is at to; false with errno otherwise
// (EEXIST when something is), never replacing what is there.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system that knows no such rename: looked at first, which
    // leaves a moment in which a folder put there is replaced.
    struct stat status {};
    if (lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Puts the unpacked folder in destination's place. What is there goes only
// when it is earlier (the server's own folder there, which the caller found
// with the turn held; null: nothing is to be there), without a link in it
// being followed; anything else there stays and the unpacking fails. False
// (reported) on failure, with the unpacked folder left for the caller.
bool ReplaceFolder(const std::string& unpacked, const std::string& destination, const UnpackedFolder* earlier,
                   UnpackFailure& fail) {
    std::string aside;
    if (earlier != nullptr) {
        // A folder moves onto an empty one.
        if (!MakeFolderBeside(destination, "earlier", aside, fail)) {
            return false;
        }
        UnpackedFolder moved;
        if (rename(destination.c_str(), aside.c_str()) != 0) {
            fail("the earlier folder %s cannot be moved - %s", destination.c_str(), GetSystemErrorText(errno).c_str());
            RemoveTree(aside);
            return false;
        }
        // What was moved is what was found; anything else goes back.
        if (!ExtractionFolders::DescribeFolder(aside, moved) || !(moved == *earlier)) {
            if (!RenameNoReplace(aside, destination)) {
                LOG_WARNING("The folder put in place of the extraction folder %s meanwhile cannot be put back; it "
                            "is in %s now",
                            destination.c_str(), aside.c_str());
            }
            fail("%s was replaced by another folder while it was unpacked", destination.c_str());
            return false;
        }
    }
    if (!RenameNoReplace(unpacked, destination)) {
        if (errno == EEXIST || errno == ENOTEMPTY) {
            fail("%s was put in place meanwhile; it is left as it is", destination.c_str());
        } else {
            fail("the unpacked folder cannot be moved into place - %s", GetSystemErrorText(errno).c_str());
        }
        // The earlier folder back, or gone when something took its place.
        if (!aside.empty() && !RenameNoReplace(aside, destination)) {
            RemoveTree(aside);
        }
        return false;
    }
    if (!aside.empty()) {
        RemoveTree(aside);
    }
    return true;
}

// The file in an extraction folder that names the archive the folder was
// unpacked from. Written after the program ran, so it wins over an entry of
// the same name (whose size then never matches: that archive is unpacked on
// every load).
constexpr const char* kStampName = ExtractionFolders::kStampName;

// What identifies the archive's file as it is now: its path, size, device
// and inode, and its change and modification times in nanoseconds (a file
// rewritten in place or replaced by another gets other times or another
// inode). False (reported) when it cannot be looked at.
bool DescribeArchiveFile(const std::string& archive, std::string& outStamp, UnpackFailure& fail) {
    struct stat status {};
    if (stat(archive.c_str(), &status) != 0) {
        fail("the archive cannot be looked at - %s", GetSystemErrorText(errno).c_str());
        return false;
    }
    std::ostringstream stamp;
    stamp << "archive " << archive << "\nsize " << status.st_size << "\ndevice " << status.st_dev << "\ninode "
          << status.st_ino << "\nmodified " << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec
          << "\nchanged " << status.st_ctim.tv_sec << "." << status.st_ctim.tv_nsec << "\n";
    outStamp = stamp.str();
    return true;
}

// Whether folder is a folder (not a link) holding stamp as a regular file,
// followed by its unpacking's line (ExtractionFolders::MakeStampLine; none
// in an older version's folder).
bool HoldsStamp(const std::string& folder, const std::string& stamp) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    const std::string stampPath = folder + "/" + kStampName;
    if (lstat(stampPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (static_cast<uint64_t>(status.st_size) != stamp.size() &&
         static_cast<uint64_t>(status.st_size) != stamp.size() + ExtractionFolders::kStampLineBytes)) {
        return false;
    }
    std::ifstream stampFile(stampPath, std::ios::binary);
    std::string written(stamp.size(), '\0');
    return stampFile.read(written.data(), static_cast<std::streamsize>(written.size())) && written == stamp;
}

// Whether folder is a folder (not a link) holding what an unpacking of the
// archive described by stamp left: the same stamp, every entry there as a
// file of its size or a folder, and nothing below it that is not a plain file
// or folder. Anything else (no stamp, an older archive, a file missing,
// changed in size or replaced by a link) means the archive is unpacked again.
bool IsUnpackedAlready(const std::string& folder, const std::string& stamp, const std::vector<ArchiveEntry>& entries) {
    if (!HoldsStamp(folder, stamp)) {
        return false;
    }
    struct stat status {};
    for (const ArchiveEntry& entry : entries) {
        // Links along the way are found by the walk below; lstat here sees
        // the entry itself.
        const std::string path = folder + "/" + entry.name;
        if (lstat(path.c_str(), &status) != 0) {
            return false;
        }
        const bool fits = entry.folder ? S_ISDIR(status.st_mode)
                                       : S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == entry.size;
        if (!fits) {
            return false;
        }
    }
    std::string found;
    if (FindNonPlainEntry(folder, found)) {
        LOG_WARNING("The extraction folder %s holds %s, which is neither a file nor a folder: unpacking again",
                    folder.c_str(), found.c_str());
        return false;
    }
    return true;
}

// The folders an archive may unpack into: its extraction folder, then,
// while that one holds another archive's unpacking in use, "<folder>.2",
// "<folder>.3" and so on up to this many. The folder's name is the archive's
// name up to its first ".", so no other archive's extraction folder is
// named so.
constexpr int kMaxExtractionFolders = 64;

std::string NumberedFolder(const std::string& destination, int number) {
    return number <= 1 ? destination : destination + "." + std::to_string(number);
}

// The number of destination's folders that holds the archive's stamp, or 0.
int FindStampedFolder(const std::string& destination, const std::string& stamp) {
    for (int number = 1; number <= kMaxExtractionFolders; ++number) {
        if (HoldsStamp(NumberedFolder(destination, number), stamp)) {
            return number;
        }
    }
    return 0;
}

bool WriteStamp(const std::string& folder, const std::string& description, UnpackFailure& fail) {
    const std::string path = folder + "/" + kStampName;
    const std::string stamp = description + ExtractionFolders::MakeStampLine();
    // Whatever an entry of that name left goes first, so the stamp is a new
    // file and never written through anything.
    unlink(path.c_str());
    OwnedDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    bool written = fd.IsValid();
    for (size_t done = 0; written && done < stamp.size();) {
        const ssize_t count =
            RetryInterrupted("write", [&] { return write(fd.Get(), stamp.data() + done, stamp.size() - done); })
                .Get();
        written = count > 0;
        done += written ? static_cast<size_t>(count) : 0;
    }
    if (!fd.Close()) {
        written = false;
    }
    if (!written) {
        fail("its stamp cannot be written - %s", GetSystemErrorText(errno).c_str());
    }
    return written;
}

}  // namespace

bool RoomLoader::IsArchiveName(const std::string& path) {
    const std::string name = GetFileName(path);
    for (const std::string_view extension : {".room", ".zip"}) {
        if (name.size() >= extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            return true;
        }
    }
    return false;
}

bool RoomLoader::GetExtractionPath(const std::string& archivePath, std::string& outFolder) {
    outFolder.clear();
    if (archivePath.empty()) {
        LOG_WARNING("Room path is empty, nothing in the room to extract");
        return false;
    }
    const std::string name = GetFileName(archivePath);
    if (!IsArchiveName(archivePath)) {
        LOG_ERROR("Failed to extract room, invalid room zip extension %s", archivePath.c_str());
        return false;
    }
    const std::string stem = name.substr(0, name.find('.'));
    if (stem.empty()) {
        LOG_ERROR("Failed to extract room, the archive name %s has no name before its first '.'", name.c_str());
        return false;
    }
    const std::string configDirectory = GetUserConfigDirectory();
    if (configDirectory.empty()) {
        LOG_ERROR("Failed to extract room, no user configuration directory");
        return false;
    }
    outFolder = EnsureTrailingSeparator(configDirectory + stem);
    return true;
}

bool RoomLoader::UnpackRoomZip(const std::string& archivePath, const std::string& folder, const UnzipSettings& unzip,
                               const ActiveLoad* load, ArchiveUnpack* outcome) {
    ArchiveUnpack defaults;
    ArchiveUnpack& unpack = outcome != nullptr ? *outcome : defaults;
    unpack.error.clear();
    unpack.folder.clear();
    unpack.claim = ExtractionClaim();
    UnpackFailure fail(outcome != nullptr ? &unpack.error : nullptr);
    // Absolute paths: neither can be read as an option of the program.
    const std::string archive = GetFullPath(archivePath);
    std::string destination = folder;
    if (!destination.empty() && (destination.back() == '\\' || destination.back() == '/')) {
        destination.pop_back();
    }
    destination = GetFullPath(destination);
    const uint64_t maxBytes = static_cast<uint64_t>(std::max<int64_t>(unpack.maxBytes, 0));

    ArchiveListing listing;
    if (!CheckArchiveEntries(archive, maxBytes, static_cast<uint64_t>(std::max<int64_t>(unpack.maxListingNameBytes, 0)),
                             load, listing, fail)) {
        return false;
    }
    // Described before the program reads it: an archive changed while it is
    // unpacked leaves a stamp that no longer matches.
    std::string stamp;
    if (!DescribeArchiveFile(archive, stamp, fail)) {
        return false;
    }
    // The folder this load settles on: the one that holds this archive
    // already, else the first that no other load and no scene uses (one in
    // use is never replaced under its readers: another archive of the same
    // name, from another folder say, unpacks beside it) and that is the
    // server's own or free (a folder the server did not unpack there is
    // never replaced). Another process's turn on a folder is waited for
    // once, within the bound, and passed by after it: the folders beside it
    // are then asked without waiting.
    const int stamped = FindStampedFolder(destination, stamp);
    LoadStretchedDeadline patience(unzip.GetTurnWaitMs() * kSanitizerSlowdown);
    ExtractionClaim claim;
    bool reused = false;
    // What is at the folder settled on is the server's own (replaced when
    // it is unpacked into).
    bool existing = false;
    // The first folder passed by because another process held it, and one
    // passed by because it is not the server's, for the message when none
    // is left.
    std::string held;
    std::string foreign;
    for (int attempt = 0; attempt <= kMaxExtractionFolders && !reused; ++attempt) {
        const int number = attempt == 0 ? stamped : attempt;
        if (number == 0 || (attempt > 0 && number == stamped)) {
            continue;
        }
        const std::string candidate = NumberedFolder(destination, number);
        // Held from here on: neither evicted by another load's unpacking nor
        // removed by another load's failure while this load decides and
        // uses it.
        claim = ExtractionFolders::Claim(candidate);
        // A load unpacking the same archive (or another of the same name)
        // now finishes first; this one then finds its folder in place.
        const ExtractionClaim::TurnOutcome turn =
            claim.TakeUnpackTurn([load]() { return load != nullptr && load->IsCancelled(); }, &patience);
        if (turn == ExtractionClaim::TurnOutcome::kCancelled) {
            fail("unzipping was stopped");
            return false;
        }
        if (turn == ExtractionClaim::TurnOutcome::kFailed) {
            fail("the folder %s cannot be shared with other processes: %s", candidate.c_str(),
                 claim.GetError().c_str());
            return false;
        }
        if (turn == ExtractionClaim::TurnOutcome::kHeldElsewhere) {
            if (held.empty()) {
                held = candidate;
                LOG_WARNING("The extraction folder %s is held by another process that is unpacking into it (a server "
                            "stopped or stuck there, say): the room %s is unpacked beside it",
                            candidate.c_str(), archivePath.c_str());
            }
            claim.Release();
            continue;
        }
        const ExtractionClaim::FolderState state = claim.InspectFolder();
        if (state == ExtractionClaim::FolderState::kForeign) {
            if (foreign.empty()) {
                foreign = candidate;
                LOG_INFO("%s was not unpacked by this server (a folder of the user's or one an older version "
                         "left) and is left as it is: the room %s is unpacked beside it",
                         candidate.c_str(), archivePath.c_str());
            }
            claim.Release();
            continue;
        }
        reused = state == ExtractionClaim::FolderState::kOwn && IsUnpackedAlready(candidate, stamp, listing.entries);
        if (reused || !claim.IsUsedByOthers()) {
            existing = state == ExtractionClaim::FolderState::kOwn;
            break;
        }
        LOG_VERBOSE("The extraction folder %s holds another unpacking in use, not replaced", candidate.c_str());
        claim.Release();
    }
    if (claim.GetFolder().empty()) {
        // Each path its own argument: a quoted text is cut on its own.
        if (!held.empty()) {
            fail("the %d folders it may unpack into (%s and those numbered beside it) are all in use, held or not "
                 "the server's: %s is held by another process that is unpacking into it (a server stopped or stuck "
                 "there, say); let that process go on or end it, then load the room again",
                 kMaxExtractionFolders, destination.c_str(), held.c_str());
        } else if (!foreign.empty()) {
            fail("the %d folders it may unpack into (%s and those numbered beside it) are all in use or not the "
                 "server's: %s and others are folders the server did not unpack; move them away",
                 kMaxExtractionFolders, destination.c_str(), foreign.c_str());
        } else {
            fail("the %d folders it may unpack into (%s and those numbered beside it) are all in use",
                 kMaxExtractionFolders, destination.c_str());
        }
        return false;
    }
    destination = claim.GetFolder();
    // The load settled on its folder and reads from it until it ends (a
    // test holds it at the point while another load unpacks).
    const auto settle = [&]() {
        claim.EndUnpackTurn();
        unpack.folder = EnsureTrailingSeparator(destination);
        if (outcome != nullptr) {
            unpack.claim = std::move(claim);
        } else {
            claim.Detach();
        }
        ReachTestPoint("archive.settled", load);
        return true;
    };
    if (reused) {
        LOG_VERBOSE("The room %s is unpacked in %s already", archivePath.c_str(), destination.c_str());
        ExtractionFolders::Touch(destination);
        return settle();
    }
    // The folders no load uses are a cache for loads that come again; they
    // and this archive together stay within the bound.
    ExtractionFolders::MakeRoom(GetDirectoryName(destination), destination, maxBytes, listing.countedBytes);
    // Unpacked into a fresh folder, which holds no link an entry could be
    // written through (an earlier extraction of the same name may), and
    // checked once more there: the program may read the archive otherwise
    // than the check above.
    std::string unpacked;
    if (!MakeFolderBeside(destination, "unpacking", unpacked, fail)) {
        return false;
    }
    const UnzipBounds bounds{unpacked, listing.bytes, listing.largestBytes};
    bool done = RunUnzip(unzip, {"-o", "-q", archive, "-d", unpacked}, bounds, load, fail);
    std::string found;
    if (done && FindNonPlainEntry(unpacked, found)) {
        fail("it unpacked %s, which is neither a file nor a folder", found.c_str());
        done = false;
    }
    // The stamp is part of what tells the folder as the server's own.
    done = done && WriteStamp(unpacked, stamp, fail);
    UnpackedFolder earlier;
    const bool replaces = existing && ExtractionFolders::DescribeFolder(destination, earlier);
    done = done && ReplaceFolder(unpacked, destination, replaces ? &earlier : nullptr, fail);
    if (!done) {
        RemoveTree(unpacked);
        return false;
    }
    std::string error;
    if (!ExtractionFolders::MarkUnpacked(claim, error)) {
        // Removed with the claim: a folder the server cannot tell as its own
        // it could never replace or evict.
        fail("the folder %s cannot be recorded as the server's: %s", destination.c_str(), error.c_str());
        return false;
    }
    // In place, with the turn still held (a test holds the load here while
    // another process asks for the folder).
    ReachTestPoint("archive.unpacked", load);
    return settle();
}

}  // namespace qv
