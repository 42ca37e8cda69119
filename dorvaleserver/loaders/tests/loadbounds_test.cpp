// What loads may unpack, decode and leave: the bound on an archive's bytes,
// read from the listing and held while unzip writes; what a failed load
// leaves (nothing it unpacked, everything others use); the idle folders
// evicted to make room; a full disk; how a refusal names what was refused;
// and the budget of one load's textures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sparsedeviceevents.pb.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/extractionlock.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/sessionloader.h>
#include <dorvaleloaders/unzipsettings.h>

#include <gltestsupport/logrecorder.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::kNoOwnMount;
using test::OwnMount;
using test::OwnMountFolder;
using test::RunInOwnMount;
using test::TempDirectory;
using test::WriteTextFile;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// What the listing counts an entry for at least.
constexpr uint64_t kBlock = 4096;

// The names in folder, sorted, but for the server's folder of lock files
// and unpackings under way (".extraction"), of which only what is not the
// lock file of a folder listed is listed ("<name>.lock" stays as long as its
// folder does; a leftover unpacking, or a lock file without its folder, is
// listed as ".extraction/<name>").
std::vector<std::string> Listing(const std::string& folder) {
    const std::string bookkeeping = ExtractionLock::kBookkeepingName;
    std::vector<std::string> names = ListDirectory(folder);
    const std::vector<std::string> all = names;
    std::erase_if(names, [&](const std::string& name) { return name == "." || name == ".." || name == bookkeeping; });
    if (std::find(all.begin(), all.end(), bookkeeping) != all.end()) {
        for (const std::string& name : ListDirectory(EnsureTrailingSeparator(folder) + bookkeeping)) {
            const bool lock = name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 &&
                              std::find(all.begin(), all.end(), name.substr(0, name.size() - 5)) != all.end();
            if (name != "." && name != ".." && !lock) {
                names.push_back(bookkeeping + "/" + name);
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An executable shell script in dir.
std::string WriteProgram(const TempDirectory& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.Path(name);
    WriteTextFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The scene's bounds set as the server device's settings would set them,
// for as long as the object lives.
class LimitSettings {
public:
    explicit LimitSettings(InputLimits& limits) : m_limits(limits) { m_limits.InitSettings(&m_state); }
    ~LimitSettings() {
        m_limits.ClearSettings();
        // Back to the defaults for the next user of the scene.
        for (const char* key : {InputLimits::kMaxArchiveBytesKey, InputLimits::kMaxImagePixelsKey,
                                InputLimits::kMaxLoadTexturePixelsKey}) {
            m_state.SetInt(key, 0);
        }
    }
    void Set(const char* key, int32_t value) { m_state.SetInt(key, value); }

private:
    InputLimits& m_limits;
    cfg::ConfigurationState m_state;
};

// ---- The bound, before and while unpacking -----------------------------------------

// Class of fault: a 1.5 MB archive whose model is 1 GiB. At a bound of
// 1 MiB, made by rule: entries of zeros (a highly compressible deflated
// entry) at the bound and one byte past it, a listing of many empty
// entries, an encrypted entry, and listings that lie about what their
// deflated entries hold (one entry, and many entries each within the
// largest listed size). Whatever is refused, by the listing before a byte is
// written or while unzip writes, leaves nothing beside the folder, which is
// as it was (absent).
TEST(ArchiveBounds, TheListingIsBoundedBeforeAndTheWritesWhileUnzipRuns) {
    constexpr uint64_t kBound = kMiB;
    const std::string manifest = "{}";
    struct Case {
        const char* label;
        std::function<void(test::ZipWriter&)> fill;
        const char* refusal;  // a fragment of the error; null: unpacks
    };
    const Case cases[] = {
        {"at the bound",
         [&](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", manifest);
             zip.AddDeflated("model.obj", std::string(kBound - kBlock, '\0'));
         },
         nullptr},
        {"a byte past the bound",
         [&](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", manifest);
             zip.AddDeflated("model.obj", std::string(kBound - kBlock + 1, '\0'));
         },
         "more than MaxArchiveBytes (1048576)"},
        {"many empty entries",
         [&](test::ZipWriter& zip) {
             for (uint64_t i = 0; i <= kBound / kBlock; ++i) {
                 zip.AddFile("empty" + std::to_string(i), "");
             }
         },
         "more than MaxArchiveBytes (1048576)"},
        {"an encrypted entry",
         [&](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", manifest);
             zip.AddEncrypted("secret.obj", "not really");
         },
         "its entry secret.obj is encrypted"},
        {"one entry lying",
         [&](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", manifest);
             zip.AddDeflated("model.obj", std::string(4 * kMiB, '\0'), 1000);
         },
         "past the largest size its listing gives (1000 bytes)"},
        {"many entries lying, each within the largest",
         [&](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", manifest);
             zip.AddDeflated("honest.obj", std::string(256 * kKiB, '\0'));
             for (int i = 0; i < 8; ++i) {
                 zip.AddDeflated("lying" + std::to_string(i), std::string(256 * kKiB, '\0'), 1);
             }
         },
         "its listing gives"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        test::ZipWriter zip;
        c.fill(zip);
        ASSERT_TRUE(zip.Write(dir.Path("room.room")));
        ASSERT_TRUE(MakeDirectory(dir.Path("box")));
        const std::string out = dir.Path("box/out/");
        ArchiveUnpack unpack;
        unpack.maxBytes = static_cast<int64_t>(kBound);
        const UnzipSettings unzip;
        const bool unpacked = RoomLoader::UnpackRoomZip(dir.Path("room.room"), out, unzip, nullptr, &unpack);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(unpacked) << unpack.error;
            EXPECT_EQ(Listing(dir.Path("box")), std::vector<std::string>{"out"});
            struct stat status {};
            ASSERT_EQ(stat((out + "model.obj").c_str(), &status), 0);
            EXPECT_EQ(static_cast<uint64_t>(status.st_size), kBound - kBlock);
            unpack.claim.Keep(nullptr);
        } else {
            EXPECT_FALSE(unpacked);
            EXPECT_NE(unpack.error.find(c.refusal), std::string::npos) << unpack.error;
            EXPECT_EQ(Listing(dir.Path("box")), std::vector<std::string>{});
            EXPECT_TRUE(unpack.claim.GetFolder().empty());
        }
    }
}

// Class of fault: a listing held in memory whatever its size (entries of
// 4 KiB names, each counted as one block, made a listing of 1 GiB within
// MaxArchiveBytes). Long names in folders, their bytes together at the
// bound: the archive unpacks; one byte past it: refused by the listing,
// before anything is written, naming the bound.
TEST(ArchiveBounds, TheNamesAListingHoldsAreBounded) {
    test::ZipWriter zip;
    zip.AddFile("RoomInfo.json", "{}");
    int64_t nameBytes = static_cast<int64_t>(std::string("RoomInfo.json").size());
    for (int i = 0; i < 40; ++i) {
        const std::string name = std::string(200, 'n') + "/" + std::string(200, 'm') + std::to_string(i);
        zip.AddFile(name, "x");
        nameBytes += static_cast<int64_t>(name.size());
    }
    TempDirectory dir;
    ASSERT_TRUE(zip.Write(dir.Path("names.room")));
    for (const int64_t bound : {nameBytes, nameBytes - 1}) {
        SCOPED_TRACE(bound);
        ASSERT_TRUE(MakeDirectory(dir.Path("box")));
        ArchiveUnpack unpack;
        unpack.maxListingNameBytes = bound;
        const UnzipSettings unzip;
        const bool unpacked = RoomLoader::UnpackRoomZip(dir.Path("names.room"), dir.Path("box/out/"), unzip, nullptr,
                                                        &unpack);
        if (bound == nameBytes) {
            EXPECT_TRUE(unpacked) << unpack.error;
            EXPECT_EQ(Listing(dir.Path("box/out/") + std::string(200, 'n')).size(), 40u);
            unpack.claim.Keep(nullptr);
        } else {
            EXPECT_FALSE(unpacked);
            EXPECT_NE(unpack.error.find("its listing names its entries in more than " + std::to_string(bound) +
                                        " bytes"),
                      std::string::npos)
                << unpack.error;
            EXPECT_EQ(Listing(dir.Path("box")), std::vector<std::string>{});
        }
        std::ostringstream removed;
        RemoveDirectoryRecursive(dir.Path("box"), removed);
    }
}

// ---- What a load leaves --------------------------------------------------------------

std::string WriteSmallRoom(const TempDirectory& dir, const std::string& fileName) {
    const std::string path = dir.Path(fileName);
    EXPECT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    return path;
}

// The rule a claim's end follows, case by case, on real unpackings: a folder
// an unpacking made afresh goes when every hold on it ends without a keep;
// a folder kept by a load, held by another load, or there before (reused)
// stays.
TEST(ArchiveBounds, AFailedLoadRemovesOnlyWhatItUnpackedAndNobodyElseUses) {
    struct Case {
        const char* label;
        // Holds and ends them; the folder's path is given.
        std::function<void(const std::string& archive, const std::string& folder)> run;
        bool stays;
    };
    const UnzipSettings unzip;
    auto unpackInto = [&](const std::string& archive, const std::string& folder) {
        ArchiveUnpack unpack;
        EXPECT_TRUE(RoomLoader::UnpackRoomZip(archive, folder, unzip, nullptr, &unpack)) << unpack.error;
        return std::move(unpack.claim);
    };
    auto recordListing = [](const std::string& archive, const std::string& folder) {
        auto record = std::make_shared<MediaRecord>();
        Uuid id;
        EXPECT_TRUE(record->AddMediaID(archive, MediaRecord::HashType::SHA256, id, Uuid(), Uuid(), folder));
        return record;
    };
    const Case cases[] = {
        {"unpacked, then failed", [&](const std::string& a, const std::string& f) { unpackInto(a, f).Release(); },
         false},
        {"unpacked, then succeeded",
         [&](const std::string& a, const std::string& f) { unpackInto(a, f).Keep(recordListing(a, f)); }, true},
        {"unpacked and failed while a second load reuses it",
         [&](const std::string& a, const std::string& f) {
             ExtractionClaim first = unpackInto(a, f);
             ExtractionClaim second = unpackInto(a, f);
             first.Release();
             EXPECT_TRUE(IsDirectory(f));
             second.Release();
         },
         false},
        {"unpacked and failed after a second load succeeded with it",
         [&](const std::string& a, const std::string& f) {
             ExtractionClaim first = unpackInto(a, f);
             const auto record = recordListing(a, f);
             unpackInto(a, f).Keep(record);
             first.Release();
         },
         true},
        {"there before, reused by a load that failed",
         [&](const std::string& a, const std::string& f) {
             unpackInto(a, f).Detach();
             unpackInto(a, f).Release();
         },
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string archive = WriteSmallRoom(dir, "room" + std::to_string(index++) + ".room");
        const std::string folder = dir.Path("out");
        c.run(archive, folder + "/");
        EXPECT_EQ(IsDirectory(folder), c.stays);
        EXPECT_EQ(Listing(dir.Path("")), c.stays ? (std::vector<std::string>{"out", GetFileName(archive)})
                                                 : (std::vector<std::string>{GetFileName(archive)}));
    }
}

// Class of fault: a refused load left what it unpacked, another folder per
// stem. Rooms refused after their unpacking (no manifest, a broken one) or
// while it (past the bound, lying), each under a stem of its own, leave no
// folder and no leftover in the configuration directory.
// One load at a time decides whether a folder needs unpacking and unpacks
// it: a second claim of the folder waits for the first one's turn to end
// (by EndUnpackTurn or by the end of its hold), a claim of another folder
// does not, and a waiting claim gives up once its load is cancelled.
TEST(ArchiveBounds, OneClaimAtATimeHasAFoldersUnpackingTurn) {
    TempDirectory dir;
    const std::string folder = dir.Path("Shared");
    ExtractionClaim first = ExtractionFolders::Claim(folder);
    using Turn = ExtractionClaim::TurnOutcome;
    ASSERT_EQ(first.TakeUnpackTurn(nullptr, nullptr), Turn::kTaken);
    ExtractionClaim other = ExtractionFolders::Claim(dir.Path("Other"));
    EXPECT_EQ(other.TakeUnpackTurn(nullptr, nullptr), Turn::kTaken);

    for (const bool endTurnExplicitly : {true, false}) {
        SCOPED_TRACE(endTurnExplicitly ? "EndUnpackTurn" : "the hold ends");
        // The waiting claim's cancel test, asked while it waits, tells the
        // test that it waits.
        std::promise<void> waiting;
        std::atomic<bool> asked{false};
        std::future<std::pair<bool, ExtractionClaim>> taken = std::async(std::launch::async, [&] {
            ExtractionClaim second = ExtractionFolders::Claim(folder);
            const bool turn = second.TakeUnpackTurn(
                                  [&] {
                                      if (!asked.exchange(true)) {
                                          waiting.set_value();
                                      }
                                      return false;
                                  },
                                  nullptr) == Turn::kTaken;
            return std::make_pair(turn, std::move(second));
        });
        const bool waits = waiting.get_future().wait_for(std::chrono::milliseconds(test::ScaledWaitMs(5000))) ==
                           std::future_status::ready;
        // A claim that waits without asking gets the turn once it is free:
        // freed before the future's end waits for the claim.
        if (!waits) {
            first.Release();
        }
        ASSERT_TRUE(waits) << "the second claim did not wait for the turn, or never asked whether to go on";
        if (endTurnExplicitly) {
            first.EndUnpackTurn();
        } else {
            first.Release();
        }
        auto [turn, second] = taken.get();
        EXPECT_TRUE(turn);
        // Handed back for the next round.
        first = std::move(second);
    }
    // first holds the turn again (the last waiter's): a cancelled load stops
    // waiting for it.
    ExtractionClaim cancelled = ExtractionFolders::Claim(folder);
    EXPECT_EQ(cancelled.TakeUnpackTurn([] { return true; }, nullptr), Turn::kCancelled);
    first.Release();
    EXPECT_EQ(cancelled.TakeUnpackTurn(nullptr, nullptr), Turn::kTaken);
}

// Two loads of one archive at once (the default room and a session saved in
// it, say) unpack it once: the second finds the first one's folder in place
// and uses it, rather than putting a folder of its own in its place while the
// first reads from it. The unzip takes a second, so the second load asks
// while the first unpacks.
TEST(ArchiveBounds, TwoLoadsOfOneArchiveAtOnceUnpackItOnce) {
    TempDirectory dir;
    const std::string archive = dir.Path("Twice.room");
    ASSERT_TRUE(test::WriteRoomArchive(archive, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    const std::string runs = dir.Path("runs");
    UnzipSettings unzip;
    unzip.SetProgram(WriteProgram(dir, "countingunzip.sh",
                                  "echo run >> '" + runs + "'\ncase \"$1\" in -o) sleep 1;; esac\nexec unzip \"$@\""));
    const std::string folder = dir.Path("Twice") + "/";
    auto unpack = [&] {
        ArchiveUnpack outcome;
        const bool unpacked = RoomLoader::UnpackRoomZip(archive, folder, unzip, nullptr, &outcome);
        EXPECT_TRUE(unpacked) << outcome.error;
        // What the load reads, read while the other load runs.
        const bool whole = ReadWhole(folder + "cube.obj") == test::CubeObj();
        outcome.claim.Detach();
        return unpacked && whole;
    };
    std::future<bool> first = std::async(std::launch::async, unpack);
    std::future<bool> second = std::async(std::launch::async, unpack);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(ReadWhole(runs), "run\n");
}

TEST(ArchiveBounds, RefusedRoomLoadsLeaveNothingUnderAnyStem) {
    TempDirectory dir;
    LoaderBench bench;
    LimitSettings limits(bench.GetScene().GetInputLimits());
    limits.Set(InputLimits::kMaxArchiveBytesKey, static_cast<int32_t>(kMiB));
    const std::string config = test::LoaderTestHome() + ".config/qvhvx/";
    struct Case {
        const char* stem;
        std::function<void(test::ZipWriter&)> fill;
        const char* error;
    };
    const Case cases[] = {
        {"nomanifest", [](test::ZipWriter& zip) { zip.AddFile("cube.obj", test::CubeObj()); },
         "/RoomInfo.json does not exist"},
        {"brokenmanifest", [](test::ZipWriter& zip) { zip.AddFile("RoomInfo.json", "{\"lights\": ["); },
         "/RoomInfo.json is not valid JSON: Line 1"},
        {"pastthebound",
         [](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", test::SimpleRoomManifest({"cube.obj"}));
             zip.AddDeflated("cube.obj", std::string(2 * kMiB, ' '));
         },
         "more than MaxArchiveBytes (1048576)"},
        {"lying",
         [](test::ZipWriter& zip) {
             zip.AddFile("RoomInfo.json", test::SimpleRoomManifest({"cube.obj"}));
             zip.AddDeflated("cube.obj", std::string(2 * kMiB, ' '), 100);
         },
         "past the largest size its listing gives"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        test::ZipWriter zip;
        c.fill(zip);
        const std::string path = dir.Path(std::string(c.stem) + ".room");
        ASSERT_TRUE(zip.Write(path));
        ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, false));
        ASSERT_TRUE(bench.WaitIdle());
        const std::string errors = bench.Loaders().TakeLoadErrors();
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        EXPECT_FALSE(FileExists(config + c.stem));
        // Neither a leftover unpacking nor a lock file without its folder.
        for (const std::string& name : Listing(config)) {
            EXPECT_NE(name.rfind(std::string(ExtractionLock::kBookkeepingName) + "/" + c.stem + ".", 0), 0u)
                << name << " was left";
        }
    }
}

// A minimal session whose one media entry is the archive at path, without
// the hash it needs: its load unpacks (or reuses) the archive, then fails.
std::string SessionNaming(const std::string& archivePath) {
    return std::string(R"({"ManifestType": "Session", "Version": 2, "Handedness": "Right", "RootPath": "./",
  "Media": [{"MediaID": "6d000000-0000-4000-8000-0000000000aa", "Path": ")") +
           archivePath + R"(", "HashType": "SHA256"}]})";
}

// The repeat load reuses the folder an earlier load unpacked without running
// unzip. A session naming a room that loaded before fails after that reuse:
// the room's folder stays for the scene that uses it. A session naming a room
// nobody loaded fails after unpacking it: that folder goes.
TEST(ArchiveBounds, ARepeatLoadThatFailsKeepsTheFolderAnEarlierLoadUses) {
    TempDirectory dir;
    LoaderBench bench;
    const std::string config = test::LoaderTestHome() + ".config/qvhvx/";
    const std::string loaded = WriteSmallRoom(dir, "Reused.room");
    ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(loaded, &bench.Server(), Uuid(), false, false))
        << bench.Loaders().TakeLoadErrors();
    ASSERT_TRUE(FileExists(config + "Reused/RoomInfo.json"));
    const std::string unloaded = WriteSmallRoom(dir, "Fresh.room");

    struct Case {
        const char* label;
        std::string archive;
        std::string folder;
        bool stays;
    };
    const Case cases[] = {
        {"a room the scene loaded", loaded, config + "Reused", true},
        {"a room nobody loaded", unloaded, config + "Fresh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string session = dir.Path("naming.session");
        ASSERT_TRUE(WriteTextFile(session, SessionNaming(c.archive)));
        EXPECT_FALSE(bench.Loaders().GetSessionLoader().LoadSession(session, &bench.Server(), false, false, Uuid(),
                                                                    kSessionFilterAll, false));
        ASSERT_TRUE(bench.WaitIdle());
        const std::string errors = bench.Loaders().TakeLoadErrors();
        EXPECT_NE(errors.find("Hash field is required"), std::string::npos) << errors;
        EXPECT_EQ(FileExists(c.folder + "/RoomInfo.json"), c.stays);
    }
}

// Class of fault: many stems filled the disk. The folders no load uses are
// a cache within the bound: before an unpacking, the idle ones beside it go,
// least recently used first, until they and the new one fit. A folder a load
// holds, one a scene lists, anything without a stamp, anything the server
// did not unpack (a stamped folder an older version left, a copy of one of
// the server's folders: their lock files record no such folder), a recent
// leftover and anything hidden in the parent stay; a leftover of a day ago
// in the server's folder goes.
TEST(ArchiveBounds, IdleFoldersAreEvictedOldestFirstWithinTheBound) {
    TempDirectory dir;
    const std::string parent = dir.Path("config/");
    ASSERT_TRUE(MakeDirectory(parent));
    const UnzipSettings unzip;
    // Each archive counts for 16 KiB, four entries of a block; unpacked, its
    // folder takes 20 KiB with the stamp.
    auto archive = [&](const std::string& stem) {
        test::ZipWriter zip;
        for (int i = 0; i < 4; ++i) {
            zip.AddFile("f" + std::to_string(i), std::string(100, 'x'));
        }
        const std::string path = dir.Path(stem + ".room");
        EXPECT_TRUE(zip.Write(path));
        return path;
    };
    constexpr int64_t kBound = 48 * 1024;
    auto unpack = [&](const std::string& stem) {
        ArchiveUnpack outcome;
        outcome.maxBytes = kBound;
        EXPECT_TRUE(RoomLoader::UnpackRoomZip(archive(stem), parent + stem + "/", unzip, nullptr, &outcome))
            << outcome.error;
        return std::move(outcome.claim);
    };
    // Its last use, days ago.
    auto age = [&](const std::string& path, int days) {
        const timespec when{std::time(nullptr) - days * 24 * 60 * 60, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    ExtractionClaim held = unpack("held");
    auto record = std::make_shared<MediaRecord>();
    {
        ExtractionClaim kept = unpack("kept");
        Uuid id;
        ASSERT_TRUE(record->AddMediaID(dir.Path("kept.room"), MediaRecord::HashType::SHA256, id, Uuid(), Uuid(),
                                       parent + "kept/"));
        kept.Keep(record);
    }
    unpack("older").Detach();
    unpack("newer").Detach();
    for (const char* folder : {"held", "kept", "older"}) {
        age(parent + folder + "/.unpacked-from", 5);
    }
    age(parent + "newer/.unpacked-from", 3);
    ASSERT_TRUE(MakeDirectory(parent + "notes"));
    ASSERT_TRUE(WriteTextFile(parent + "logfile.txt", std::string(64 * 1024, 'l')));
    // Stamped as the server stamps its folders, older than any, but not
    // recorded: one an older version unpacked, and a copy of "older".
    ASSERT_TRUE(MakeDirectory(parent + "legacy"));
    ASSERT_TRUE(WriteTextFile(parent + "legacy/.unpacked-from", "archive /elsewhere/legacy.room\n"));
    ASSERT_TRUE(WriteTextFile(parent + "legacy/f0", std::string(16 * 1024, 'x')));
    std::filesystem::copy(parent + "older", parent + "copied");
    for (const char* folder : {"legacy", "copied"}) {
        age(parent + folder + "/.unpacked-from", 9);
    }
    const std::string bookkeeping = parent + ExtractionLock::kBookkeepingName + "/";
    ASSERT_TRUE(MakeDirectory(bookkeeping + "gone.unpacking-AbCdEf"));
    age(bookkeeping + "gone.unpacking-AbCdEf", 2);
    ASSERT_TRUE(MakeDirectory(bookkeeping + "busy.unpacking-AbCdEf"));
    ASSERT_TRUE(MakeDirectory(parent + ".hidden.unpacking-AbCdEf"));
    age(parent + ".hidden.unpacking-AbCdEf", 2);

    // Idle: older and newer, 40 KiB, more than the 32 KiB left beside the
    // 16 KiB that come: older goes.
    unpack("third").Detach();
    const std::vector<std::string> others = {".extraction/busy.unpacking-AbCdEf", ".hidden.unpacking-AbCdEf",
                                             "copied", "legacy", "logfile.txt", "notes"};
    auto with = [&](std::vector<std::string> names) {
        names.insert(names.end(), others.begin(), others.end());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(Listing(parent), with({"held", "kept", "newer", "third"}));
    // The scene forgets the kept one and the held one ends: both are idle
    // now, the oldest first.
    record->ClearMediaRecord();
    held.Detach();
    unpack("fourth").Detach();
    EXPECT_EQ(Listing(parent), with({"fourth", "third"}));
    EXPECT_EQ(ReadWhole(parent + "legacy/f0"), std::string(16 * 1024, 'x'));
}

// ---- A full disk --------------------------------------------------------------------

// Class of fault: on a full disk unzip asked "Continue? (y/n)" on its input,
// the server's console: the load waited the whole time-out and a line typed
// meanwhile went to unzip. A stand-in unzip that behaves as unzip on a full
// disk (asks, and stops with its disk-full code when its input ends) ends at
// once with a clear error, its input /dev/null; a line waiting on this
// process's own input stays unread.
TEST(ArchiveBounds, UnzipOnAFullDiskEndsAtOnceWithItsInputNull) {
    TempDirectory dir;
    const std::string record = dir.Path("stdin");
    UnzipSettings unzip;
    unzip.SetProgram(WriteProgram(dir, "fullunzip.sh",
                                  "readlink /proc/self/fd/0 > '" + record + "'\n"
                                  "printf 'write error (disk full?).  Continue? (y/n/^C) ' >&2\n"
                                  "if read answer; then echo \"answered [$answer]\" >&2; exit 3; fi\n"
                                  "exit 50"));
    const std::string archive = WriteSmallRoom(dir, "full.room");

    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    ASSERT_EQ(write(answer[1], "y\n", 2), 2);
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(answer[0], STDIN_FILENO), STDIN_FILENO);
    ArchiveUnpack unpack;
    const bool unpacked = RoomLoader::UnpackRoomZip(archive, dir.Path("out/"), unzip, nullptr, &unpack);
    ASSERT_EQ(dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
    close(savedInput);

    EXPECT_FALSE(unpacked);
    EXPECT_NE(unpack.error.find("No space left on the disk"), std::string::npos) << unpack.error;
    EXPECT_EQ(ReadWhole(record), "/dev/null\n");
    ASSERT_EQ(fcntl(answer[0], F_SETFL, O_NONBLOCK), 0);
    char left[4] = {};
    EXPECT_EQ(read(answer[0], left, sizeof(left)), 2);
    close(answer[0]);
    close(answer[1]);
    EXPECT_FALSE(IsDirectory(dir.Path("out")));
    EXPECT_EQ(Listing(dir.Path("")), (std::vector<std::string>{"full.room", "fullunzip.sh", "stdin"}));
}

// The real unzip on a real full disk: a file system of 256 KiB that the
// test mounts, and a room whose model (listed honestly, well within the
// bound) is 4 MiB. Skipped where the machine allows no such mount.
TEST(ArchiveBounds, UnzipOnASmallFileSystemEndsWithNoSpaceLeft) {
    TempDirectory dir;
    const int status =
        RunInOwnMount(dir.Root(), OwnMount::SmallFileSystem, 256 * kKiB, "ArchiveBounds.InsideTheSmallFileSystem");
    if (status == kNoOwnMount) {
        GTEST_SKIP() << "this machine lets the test mount no small file system (no mount namespace)";
    }
    EXPECT_EQ(status, 0);
}

// Run by the test above, inside its small file system; skipped elsewhere.
TEST(ArchiveBounds, InsideTheSmallFileSystem) {
    const char* folder = OwnMountFolder();
    if (folder == nullptr) {
        GTEST_SKIP() << "runs only inside the small file system UnzipOnASmallFileSystemEndsWithNoSpaceLeft makes";
    }
    TempDirectory dir;
    test::ZipWriter zip;
    zip.AddFile("RoomInfo.json", "{}");
    zip.AddDeflated("model.obj", std::string(4 * kMiB, '\0'));
    ASSERT_TRUE(zip.Write(dir.Path("big.room")));
    UnzipSettings unzip;
    ArchiveUnpack unpack;
    EXPECT_FALSE(RoomLoader::UnpackRoomZip(dir.Path("big.room"), std::string(folder) + "/out/", unzip, nullptr,
                                           &unpack));
    EXPECT_NE(unpack.error.find("No space left on the disk"), std::string::npos) << unpack.error;
    EXPECT_EQ(Listing(folder), std::vector<std::string>{});
}

// ---- What a refusal says -------------------------------------------------------------

// Class of fault: a refused path was logged about four times its length;
// then, in the running server (whose start bounds what a log record
// repeats), a kept load error was clipped twice and lost its reason. An
// archive under a long path holding an entry with a long name that would
// escape, loaded with the logger's text bound as the server sets it, is
// refused with one error naming the path once, both clipped once, and the
// reason kept.
TEST(ArchiveBounds, ARefusedArchiveNamesItsPathOnceClipped) {
    const size_t kept = static_cast<size_t>(InputLimits::kDefaultMaxLoggedTextBytes);
    test::ScopedQuotedTextBound quoted(kept);
    TempDirectory dir;
    std::string folder = dir.Path("");
    for (int level = 0; level < 8; ++level) {
        folder += std::string(200, static_cast<char>('a' + level)) + "/";
        ASSERT_TRUE(MakeDirectory(folder));
    }
    const std::string path = folder + "Escape.room";
    test::ZipWriter zip;
    zip.AddFile("RoomInfo.json", "{}");
    zip.AddFile("../" + std::string(3000, 'z'), "out");
    ASSERT_TRUE(zip.Write(path));
    LoaderBench bench;
    ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, false));
    ASSERT_TRUE(bench.WaitIdle());
    const std::string errors = bench.Loaders().TakeLoadErrors();
    const std::string cut = "\xE2\x80\xA6 (";
    EXPECT_EQ(errors.find('\n'), std::string::npos) << "more than one error: " << errors;
    EXPECT_NE(errors.find(path.substr(0, kept) + cut + std::to_string(path.size()) + " bytes)"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find(path.substr(kept)), std::string::npos);
    const std::string entry = "../" + std::string(3000, 'z');
    EXPECT_NE(errors.find("the entry " + entry.substr(0, kept) + cut + std::to_string(entry.size()) +
                          " bytes) would land outside the folder"),
              std::string::npos)
        << errors;
    // Each clipped once: two marks, the path's and the entry's.
    size_t marks = 0;
    for (size_t at = errors.find(cut); at != std::string::npos; at = errors.find(cut, at + 1)) {
        ++marks;
    }
    EXPECT_EQ(marks, 2u) << errors;
    EXPECT_LT(errors.size(), 3 * kept);
}

// ---- One load's textures -------------------------------------------------------------

// Class of fault: a model naming many textures, each within the bound (six
// of 16,384^2 passed 4 GiB). A room whose model names five textures of
// 64 x 64, at a budget of three such for one load: three load, the two others
// are refused naming the bound, once each, and the room loads without them.
// Another model naming the same five, loaded on its own afterwards, has a
// budget of its own: the three loaded before (shared by name) cost it
// nothing, the two others fit.
TEST(LoadTextures, OneLoadsTexturesShareOneBudget) {
    TempDirectory dir;
    std::string obj = "mtllib model.mtl\n" + test::CubeObj();
    std::string mtl;
    for (int i = 0; i < 5; ++i) {
        const std::string image = "t" + std::to_string(i) + ".png";
        ASSERT_TRUE(WriteTextFile(dir.Path(image), test::MakeImageFile(test::ImageFileFormat::Png, 64, 64)));
        mtl += "newmtl m" + std::to_string(i) + "\nKd 1 1 1\nmap_Kd " + image + "\n";
        // Two faces of the cube each.
        obj += "usemtl m" + std::to_string(i) + "\nf 1 3 2\nf 1 4 3\n";
    }
    ASSERT_TRUE(WriteTextFile(dir.Path("model.obj"), obj));
    ASSERT_TRUE(WriteTextFile(dir.Path("other.obj"), obj));
    ASSERT_TRUE(WriteTextFile(dir.Path("model.mtl"), mtl));
    ASSERT_TRUE(WriteTextFile(dir.Path("RoomInfo.json"), test::SimpleRoomManifest({"model.obj"})));

    LoaderBench bench;
    LimitSettings limits(bench.GetScene().GetInputLimits());
    limits.Set(InputLimits::kMaxLoadTexturePixelsKey, 3 * 64 * 64);
    test::LogRecorder log(kLogError);
    ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(dir.Path("RoomInfo.json"), &bench.Server(), Uuid(), false,
                                                         false))
        << bench.Loaders().TakeLoadErrors();
    EXPECT_EQ(log.Count("would pass MaxLoadTexturePixels (12288) for one load"), 2u);

    Uuid node;
    EXPECT_TRUE(bench.Loaders().GetNodeLoader().LoadNode(&bench.GetScene(), dir.Path("other.obj"), true, Uuid(),
                                                         node, 0, Uuid(), false, false));
    EXPECT_EQ(log.Count("MaxLoadTexturePixels"), 2u);
}

}  // namespace
}  // namespace qv
