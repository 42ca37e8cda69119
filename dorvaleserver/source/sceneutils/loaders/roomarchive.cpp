// RoomLoader's archive unpacking: the extraction folder and the unzip
// program, with the archive's entry names checked before anything is
// written.
#include <dorvaleserver/sceneutils/loaders/roomloader.h>

#include <algorithm>
#include <mutex>

#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utils/stringutils.h>

namespace qv {
namespace {

// Works out where a room archive is unpacked and runs an external unzip program to do it. The
// program and its time limit are process-wide settings behind a mutex, changed by the two setters
// and read at the start of each run. UnpackRoomZip runs the program up to three times: for the
// entry names, for the long listing, and for the extraction, which starts only when both checks
// have passed. Each run is bounded by the time limit and can be stopped through the ActiveLoad
// passed in.
struct UnzipSettings {
    std::mutex mutex;
    std::string program = RoomLoader::kUnzipProgram;
    int64_t timeoutMs = RoomLoader::kUnzipTimeoutMs;
};

UnzipSettings& GetUnzipSettings() {
    static UnzipSettings settings;
    return settings;
}

// Runs the unzip program with arguments (after the program) within the time
// limit. False (logged, naming what) when it cannot start, runs too long or
// exits with a code other than 0; the captured output goes to outResult.
bool RunUnzip(const std::vector<std::string>& arguments, const std::string& what, const ActiveLoad* load,
              ProcessResult& outResult) {
    std::string program;
    int64_t timeoutMs = 0;
    {
        UnzipSettings& settings = GetUnzipSettings();
        // The settings are copied and the lock is released before the program starts. A setter
        // therefore never waits for a running unzip, and a change takes effect from the next run.
        std::lock_guard lock(settings.mutex);
        program = settings.program;
        timeoutMs = settings.timeoutMs;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    try {
        Process process = ProcessFactory(argv).CaptureOutput().UseExecutableDirectory().Spawn();
        // Waited for in slices, so that a stopped load does not wait for the
        // program to end.
        constexpr int64_t kSliceMs = 50;
        for (int64_t waitedMs = 0;; waitedMs += kSliceMs) {
            // The last slice is cut to what is left of the limit. With 120 ms the waits are 50, 50
            // and 20 ms; in the third pass 100 + 50 reaches 120 and the program is killed.
            outResult = process.Wait(std::min(kSliceMs, timeoutMs - waitedMs));
            if (outResult.kind != ProcessResult::Running) {
                break;
            }
            // Looked at only while the program still runs, so a run that has already ended keeps
            // its result even if the load was cancelled meanwhile. A null load means that the run
            // cannot be cancelled.
            if (load != nullptr && load->IsCancelled()) {
                process.Kill();
                LOG_ERROR("Unzipping %s was stopped", what.c_str());
                return false;
            }
            if (waitedMs + kSliceMs >= timeoutMs) {
                process.Kill();
                LOG_ERROR("Unzipping %s took longer than %lld ms, stopped", what.c_str(),
                          static_cast<long long>(timeoutMs));
                return false;
            }
        }
    } catch (const ProcessException& exception) {
        LOG_ERROR("Exception thrown while unzipping %s - %s", what.c_str(), exception.what());
        return false;
    }
    // A process that ended in some way other than a normal exit fails too, whatever its code
    // holds.
    if (outResult.kind != ProcessResult::Exited || outResult.code != 0) {
        LOG_ERROR("Failed unzipping %s: Error code %d\n%s\n%s\n", what.c_str(), outResult.code,
                  outResult.standardOutput.c_str(), outResult.standardError.c_str());
        return false;
    }
    return true;
}

// An entry that would land outside the extraction folder.
bool IsEscapingEntry(const std::string& name) {
    // Rejects absolute paths and drive prefixes such as "C:x", as well as an empty name.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':')) {
        return true;
    }
    std::string normalised = name;
    // With one kind of separator, "a\..\b" splits into "a", ".." and "b" and is caught. Whole
    // parts are compared, so a name like "a..b" passes.
    ReplaceAll(normalised, "\\", "/");
    for (const std::string& part : Split(normalised, "/", false)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

}  // namespace

void RoomLoader::SetUnzipProgram(const std::string& program) {
    UnzipSettings& settings = GetUnzipSettings();
    std::lock_guard lock(settings.mutex);
    // An empty name restores the default program.
    settings.program = program.empty() ? std::string(kUnzipProgram) : program;
}

void RoomLoader::SetUnzipTimeoutMs(int64_t timeoutMs) {
    UnzipSettings& settings = GetUnzipSettings();
    std::lock_guard lock(settings.mutex);
    // Zero and negative values restore the default, so the limit used by the wait loop stays above
    // zero.
    settings.timeoutMs = timeoutMs > 0 ? timeoutMs : kUnzipTimeoutMs;
}

// Derives the folder from the archive's file name up to its first dot: "maps/den.v2.room" gives
// the stem "den", which is appended to the user configuration directory and closed with a
// separator. outFolder is cleared first, so it is empty after every failure.
bool RoomLoader::GetExtractionPath(const std::string& archivePath, std::string& outFolder) {
    outFolder.clear();
    if (archivePath.empty()) {
        LOG_WARNING("Room path is empty, nothing in the room to extract");
        return false;
    }
    const std::string name = GetFileName(archivePath);
    if (name.rfind(".room") == std::string::npos && name.rfind(".zip") == std::string::npos) {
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

bool RoomLoader::UnpackRoomZip(const std::string& archivePath, const std::string& folder, const ActiveLoad* load) {
    // Absolute paths: neither can be read as an option of the program.
    const std::string archive = GetFullPath(archivePath);
    std::string destination = folder;
    // Drops one trailing separator, such as the one that GetExtractionPath puts at the end.
    if (!destination.empty() && (destination.back() == '\\' || destination.back() == '/')) {
        destination.pop_back();
    }
    destination = GetFullPath(destination);
    const std::string what = "the room " + archivePath + " to " + folder;

    // The entries first: names, then the long listing for links.
    ProcessResult names;
    // With -Z1 the program prints bare entry names, one to a line, and writes no files. One bad
    // name refuses the whole archive.
    if (!RunUnzip({"-Z1", archive}, what, load, names)) {
        return false;
    }
    for (const std::string& name : SplitLines(names.standardOutput, false)) {
        if (IsEscapingEntry(name)) {
            LOG_ERROR("Refused unzipping %s, the entry %s would land outside the folder", what.c_str(), name.c_str());
            return false;
        }
    }
    ProcessResult listing;
    if (!RunUnzip({"-Z", "-s", archive}, what, load, listing)) {
        return false;
    }
    for (const std::string& line : SplitLines(listing.standardOutput, false)) {
        // In the long listing a link's line starts with its permissions, as in "lrwxrwxrwx". The
        // length and the second character are tested as well, so that other lines that happen to
        // begin with 'l' are less likely to match.
        if (line.size() > 10 && line[0] == 'l' && (line[1] == 'r' || line[1] == '-')) {
            LOG_ERROR("Refused unzipping %s, it holds a symbolic link: %s", what.c_str(), line.c_str());
            return false;
        }
    }

    ProcessResult unpacked;
    // -o overwrites existing files without asking, since a prompt could hold the run up until the
    // time limit; -q keeps the captured output short.
    return RunUnzip({"-o", "-q", archive, "-d", destination}, what, load, unpacked);
}

}  // namespace qv
