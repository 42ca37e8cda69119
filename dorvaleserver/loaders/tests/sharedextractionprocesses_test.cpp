// Extraction folders two processes of one user share: another process's use
// of a folder keeps it from being replaced or evicted here, an unpacking
// another process runs is waited for within a bound and passed by after it,
// and a process that died holds nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>

#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/extractionlock.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/unzipsettings.h>

#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::TempDirectory;

std::string ContentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Another server process of the user, as far as one extraction folder goes:
// a child process that holds the folder's lock as a server process does,
// step by step as the test tells it. Killed at its end, as a process that
// dies is.
class OtherProcess {
public:
    // kAskUsed is done when another lock holds the folder's use; kRecord
    // records the folder at the path as the server's own, as an unpacking
    // does.
    enum Step : char { kTakeTurn = 't', kHoldUse = 'u', kEndTurn = 'e', kAskUsed = 'q', kRecord = 'r' };

    explicit OtherProcess(const std::string& folder) {
        int commands[2] = {-1, -1};
        int answers[2] = {-1, -1};
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The child: only the lock's calls, then _exit.
            close(commands[1]);
            close(answers[0]);
            ExtractionLock lock;
            std::string error;
            char step = 0;
            const bool open = lock.Open(folder, error);
            while (RetryInterrupted("read", [&] { return read(commands[0], &step, 1); }).Get() == 1) {
                bool done = open;
                if (open && step == kTakeTurn) {
                    done = lock.TryTakeTurn(error) == ExtractionLock::TurnResult::kTaken;
                } else if (open && step == kHoldUse) {
                    done = lock.HoldUse(error);
                } else if (open && step == kEndTurn) {
                    lock.EndTurn();
                } else if (open && step == kAskUsed) {
                    done = lock.IsUsedElsewhere();
                } else if (open && step == kRecord) {
                    UnpackedFolder unpacked;
                    done = ExtractionFolders::DescribeFolder(folder, unpacked) && lock.WriteRecord(unpacked, error);
                }
                const char answer = done ? '1' : '0';
                if (write(answers[1], &answer, 1) != 1) {
                    break;
                }
            }
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        m_commands = commands[1];
        m_answers = answers[0];
        if (m_pid < 0) {
            ADD_FAILURE() << "no child process";
        }
    }
    ~OtherProcess() {
        Kill();
        close(m_commands);
        close(m_answers);
    }

    // Whether the child did the step.
    bool Do(Step step) {
        const char command = step;
        char answer = 0;
        return m_pid > 0 && write(m_commands, &command, 1) == 1 &&
               RetryInterrupted("read", [&] { return read(m_answers, &answer, 1); }).Get() == 1 && answer == '1';
    }
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_commands = -1;
    int m_answers = -1;
};

// Two room archives of one name in folders of their own, each with a model
// of its own.
struct TwinArchives {
    explicit TwinArchives(const TempDirectory& dir) {
        const char* folders[] = {"one", "two"};
        for (size_t i = 0; i < 2; ++i) {
            const std::string folder = dir.Path(folders[i]);
            const std::string path = folder + "/Twin.room";
            EXPECT_TRUE(MakeDirectory(folder) &&
                        test::WriteRoomArchive(path, test::SimpleRoomManifest({models[i]}), {models[i]}))
                << path;
            paths.push_back(path);
        }
    }
    // Whether folder holds archive index's unpacking, and not the other's.
    bool Holds(const std::string& folder, size_t index) const {
        return ContentsOf(folder + "/RoomInfo.json") == test::SimpleRoomManifest({models[index]}) &&
               FileExists(folder + "/" + models[index]) && !FileExists(folder + "/" + models[1 - index]);
    }
    const std::string models[2] = {"a.obj", "b.obj"};
    std::vector<std::string> paths;
};

// Unpacks archive into folder and hands back where it went and the hold.
std::string Unpack(const std::string& archive, const std::string& folder, ExtractionClaim& claim) {
    ArchiveUnpack outcome;
    EXPECT_TRUE(RoomLoader::UnpackRoomZip(archive, folder + "/", UnzipSettings(), nullptr, &outcome))
        << outcome.error;
    claim = std::move(outcome.claim);
    return outcome.folder;
}

// How long the tests' loads wait for another process's turn: short, so that
// a test that passes it by does not take the product's bound.
constexpr int64_t kTestTurnWaitMs = 200;

// Class of fault: only the loads of one process were guarded, so a second
// server of the user unpacked another archive of the name over the folder
// the first one's scene read, and evicted it to make room. Case by case,
// another process uses the folder (its load or scene) or used it and died
// (killed, as a crash ends it). A folder in use is neither replaced (the
// other archive unpacks beside it) nor evicted, until its user ends; a dead
// process's use holds nothing.
TEST(SharedExtractionAcrossProcesses, AFolderAnotherProcessUsesIsNeitherReplacedNorEvicted) {
    const struct {
        const char* label;
        bool died;
    } cases[] = {{"used by another process", false}, {"used by a process that died", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const TwinArchives archives(dir);
        const std::string config = dir.Path("config");
        const std::string folder = config + "/Twin";
        ExtractionClaim first;
        ASSERT_EQ(Unpack(archives.paths[0], folder, first), folder + "/");
        first.Detach();
        OtherProcess other(folder);
        ASSERT_TRUE(other.Do(OtherProcess::kTakeTurn));
        ASSERT_TRUE(other.Do(OtherProcess::kHoldUse));
        ASSERT_TRUE(other.Do(OtherProcess::kEndTurn));
        if (c.died) {
            other.Kill();
            ExtractionClaim second;
            EXPECT_EQ(Unpack(archives.paths[1], folder, second), folder + "/");
            EXPECT_TRUE(archives.Holds(folder, 1));
            EXPECT_FALSE(FileExists(folder + ".2"));
            continue;
        }
        ExtractionClaim second;
        EXPECT_EQ(Unpack(archives.paths[1], folder, second), folder + ".2/");
        EXPECT_TRUE(archives.Holds(folder, 0));
        EXPECT_TRUE(archives.Holds(folder + ".2", 1));
        // Nothing of this process holds either folder now: the idle one is
        // evicted, the other process's stays while it uses it.
        second.Detach();
        ExtractionFolders::MakeRoom(config, "", 0, 0);
        EXPECT_TRUE(archives.Holds(folder, 0));
        EXPECT_FALSE(FileExists(folder + ".2"));
        other.Kill();
        ExtractionFolders::MakeRoom(config, "", 0, 0);
        EXPECT_FALSE(FileExists(folder));
    }
}

// Class of fault: a load decided on a folder while another process was
// unpacking into it, and replaced what that process had just put in place.
// The other process has the folder's turn; this process's load of another
// archive of the name is held once it waits for that turn, meanwhile the
// other process puts its unpacking in place, takes the folder's use and
// ends its turn. The load then unpacks beside it, and the other process's
// folder stays whole.
TEST(SharedExtractionAcrossProcesses, AnUnpackingInAnotherProcessIsWaitedForAndKept) {
    TempDirectory dir;
    const TwinArchives archives(dir);
    const std::string folder = dir.Path("config/Twin");
    // What the other process unpacks, made beforehand in a folder of its own.
    const std::string scratch = dir.Path("scratch/Twin");
    ExtractionClaim made;
    ASSERT_EQ(Unpack(archives.paths[0], scratch, made), scratch + "/");
    made.Detach();

    OtherProcess other(folder);
    ASSERT_TRUE(other.Do(OtherProcess::kTakeTurn));
    test::TestPointSchedule schedule;
    const std::shared_ptr<test::ThreadHold> waits = schedule.HoldAt("archive.turn-waits");
    std::string unpacked;
    ExtractionClaim claim;
    std::thread load([&] { unpacked = Unpack(archives.paths[1], folder, claim); });
    const bool waited = waits->WaitArrived();
    EXPECT_TRUE(waited) << "the load did not wait for the other process's turn";
    ASSERT_TRUE(MakeDirectory(dir.Path("config")));
    EXPECT_EQ(rename(scratch.c_str(), folder.c_str()), 0);
    EXPECT_TRUE(other.Do(OtherProcess::kRecord));
    EXPECT_TRUE(other.Do(OtherProcess::kHoldUse));
    EXPECT_TRUE(other.Do(OtherProcess::kEndTurn));
    waits->Release();
    load.join();
    EXPECT_EQ(unpacked, folder + ".2/");
    EXPECT_TRUE(archives.Holds(folder, 0));
    EXPECT_TRUE(archives.Holds(folder + ".2", 1));
}

// Class of fault: a load that waited on another process's turn while that
// process removed the folder and its lock file went on with the removed
// file's lock, which guards nothing: the next process found the folder
// unused under the load. Here the other process has the turn, the load
// waits for it (held there), the other process removes the lock file (its
// folder is gone) and ends its turn; the load then locks the file at the
// path, unpacks, and a third process sees the folder in use.
TEST(SharedExtractionAcrossProcesses, ALoadThatWaitedOnARemovedLockFileLocksTheOneThere) {
    TempDirectory dir;
    const TwinArchives archives(dir);
    const std::string folder = dir.Path("config/Twin");
    OtherProcess other(folder);
    ASSERT_TRUE(other.Do(OtherProcess::kTakeTurn));
    test::TestPointSchedule schedule;
    const std::shared_ptr<test::ThreadHold> waits = schedule.HoldAt("archive.turn-waits");
    std::string unpacked;
    ExtractionClaim claim;
    std::thread load([&] { unpacked = Unpack(archives.paths[0], folder, claim); });
    EXPECT_TRUE(waits->WaitArrived()) << "the load did not wait for the other process's turn";
    EXPECT_EQ(unlink(ExtractionLock::PathOf(folder).c_str()), 0);
    EXPECT_TRUE(other.Do(OtherProcess::kEndTurn));
    waits->Release();
    load.join();
    EXPECT_EQ(unpacked, folder + "/");
    EXPECT_TRUE(archives.Holds(folder, 0));
    OtherProcess third(folder);
    EXPECT_TRUE(third.Do(OtherProcess::kAskUsed)) << "the load's use is not on the lock file at the path";
}

// Class of fault: a load waited without end on another process's unpacking
// turn (a server stopped while it unpacked, a hostile process holding the
// byte): every load of a room of that name hung, saying so only at the
// verbose level. Case by case, another process holds the turn of the
// folder a load would take: an empty one, the server's folder holding this
// very archive, or it and every folder beside it that the load could take
// (those beside are folders the user made). The load waits for the bound,
// then unpacks beside the held folder, into one nobody else unpacks into,
// leaving the held one to its holder; with no folder left it fails, naming
// the held folder and what to do. A load that hangs ends the test once the
// other process is killed.
TEST(SharedExtractionAcrossProcesses, AnotherProcessHoldingATurnHoldsOnlyItsFolder) {
    enum class Held { kEmptyFolder, kThisArchivesFolder, kEveryFolder };
    const struct {
        const char* label;
        Held held;
    } cases[] = {
        {"an empty folder", Held::kEmptyFolder},
        {"the folder that holds this archive", Held::kThisArchivesFolder},
        {"it and every folder beside it", Held::kEveryFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const TwinArchives archives(dir);
        const std::string folder = dir.Path("config/Twin");
        if (c.held == Held::kThisArchivesFolder) {
            ExtractionClaim earlier;
            ASSERT_EQ(Unpack(archives.paths[0], folder, earlier), folder + "/");
            earlier.Detach();
        }
        if (c.held == Held::kEveryFolder) {
            ASSERT_TRUE(MakeDirectory(dir.Path("config")));
            for (int number = 2; number <= 64; ++number) {
                ASSERT_TRUE(MakeDirectory(folder + "." + std::to_string(number)));
            }
        }
        struct stat before {};
        const bool existed = lstat(folder.c_str(), &before) == 0;
        OtherProcess other(folder);
        ASSERT_TRUE(other.Do(OtherProcess::kTakeTurn));
        UnzipSettings unzip;
        unzip.SetTurnWaitMs(kTestTurnWaitMs);
        ArchiveUnpack outcome;
        std::future<bool> unpacked = std::async(std::launch::async, [&] {
            return RoomLoader::UnpackRoomZip(archives.paths[0], folder + "/", unzip, nullptr, &outcome);
        });
        const bool ended = unpacked.wait_for(std::chrono::milliseconds(test::ScaledWaitMs(20000))) ==
                           std::future_status::ready;
        EXPECT_TRUE(ended) << "the load still waits for the other process's turn";
        if (!ended) {
            other.Kill();
        }
        const bool done = unpacked.get();
        if (c.held == Held::kEveryFolder) {
            EXPECT_FALSE(done);
            for (const std::string& said : {folder + " is held by another process that is unpacking into it",
                                           std::string("let that process go on or end it")}) {
                EXPECT_NE(outcome.error.find(said), std::string::npos) << outcome.error;
            }
        } else {
            EXPECT_TRUE(done) << outcome.error;
            EXPECT_EQ(outcome.folder, folder + ".2/");
            EXPECT_TRUE(archives.Holds(folder + ".2", 0));
        }
        // The held folder is as its holder left it.
        struct stat after {};
        EXPECT_EQ(lstat(folder.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        // Its holder's turn still guards it: the load took none of it.
        OtherProcess third(folder);
        EXPECT_FALSE(third.Do(OtherProcess::kTakeTurn)) << "the held folder's turn was taken";
        outcome.claim.Release();
    }
}

}  // namespace
}  // namespace qv
