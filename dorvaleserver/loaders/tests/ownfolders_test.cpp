// What in the folder of extraction folders is the server's own: only a
// folder its lock file records as the server's unpacking is ever replaced,
// evicted or removed; a folder of the user's there, one an older version
// left, a copy, anything that is not a folder stays as it is and the archive
// unpacks beside it; no archive's name reaches a file the server keeps
// there (the log's lock file); a lock file planted in the server's folder is
// refused, never written through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <utils/osutils.h>

#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/extractionlock.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/unzipsettings.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::TempDirectory;
using test::WriteTextFile;

std::string FileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Everything at and below the names given in parent, each path (relative to
// parent) with what it is: its kind, inode and, for a file, its content, for
// a link, its target. Links are not followed.
std::map<std::string, std::string> TreeSnapshot(const std::string& parent, const std::vector<std::string>& names) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> found;
    std::function<void(const std::string&)> add = [&](const std::string& relative) {
        const std::string path = parent + "/" + relative;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            found[relative] = "(missing)";
            return;
        }
        std::string what = "inode " + std::to_string(status.st_ino) + " ";
        if (S_ISDIR(status.st_mode)) {
            found[relative] = what + "folder";
            std::error_code error;
            for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
                add(relative + "/" + entry.path().filename().string());
            }
        } else if (S_ISLNK(status.st_mode)) {
            found[relative] = what + "link to " + fs::read_symlink(path).string();
        } else if (S_ISREG(status.st_mode)) {
            found[relative] = what + "file: " + FileContent(path);
        } else {
            found[relative] = what + "other";
        }
    };
    for (const std::string& name : names) {
        add(name);
    }
    return found;
}

std::string WriteCubeRoom(const TempDirectory& dir, const std::string& fileName) {
    const std::string path = dir.Path(fileName);
    EXPECT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    return path;
}

// Unpacks archive into folder: the folder it went to, empty on failure.
std::string UnpackBeside(const std::string& archive, const std::string& folder, ExtractionClaim& claim,
                   std::string* error = nullptr) {
    ArchiveUnpack outcome;
    const bool unpacked = RoomLoader::UnpackRoomZip(archive, folder + "/", UnzipSettings(), nullptr, &outcome);
    if (error != nullptr) {
        *error = outcome.error;
    } else {
        EXPECT_TRUE(unpacked) << outcome.error;
    }
    claim = std::move(outcome.claim);
    return unpacked ? outcome.folder : "";
}

// Rewrites folder's record as edit makes it, with the turn held.
void EditRecord(const std::string& folder, const std::function<void(UnpackedFolder&)>& edit) {
    ExtractionLock lock;
    std::string error;
    ASSERT_TRUE(lock.Open(folder, error)) << error;
    ASSERT_EQ(lock.TryTakeTurn(error), ExtractionLock::TurnResult::kTaken) << error;
    UnpackedFolder record;
    ASSERT_TRUE(lock.ReadRecord(record));
    edit(record);
    ASSERT_TRUE(lock.WriteRecord(record, error)) << error;
    lock.EndTurn();
}

// Class of fault: a folder of the user's with an archive's name (mystuff/
// beside mystuff.zip) was replaced whole by a load of the archive. Case by
// case, what is at the extraction folder's path and is not the server's: a
// folder of the user's, an empty one, a folder an older version unpacked
// (its stamp that of this very archive, no record of it), a copy of one of
// the server's folders, the server's folder replaced by the user's (the
// stamp copied in), the same after a mount anew (the record's device
// another), the server's folder whose stamp the user removed, a file, a
// link to a folder of the user's. A load unpacks beside it, into
// "Room.2", and a failed one removes only that; an eviction of every idle
// folder removes only "Room.2" as well. What was there is as it was, to the
// inode.
TEST(OwnFolders, AFolderTheServerDidNotUnpackIsNeverReplacedEvictedOrRemoved) {
    struct Case {
        const char* label;
        std::function<void(const TempDirectory& dir, const std::string& folder)> make;
    };
    const auto unpacked = [](const TempDirectory& dir, const std::string& folder) {
        ExtractionClaim claim;
        EXPECT_EQ(UnpackBeside(WriteCubeRoom(dir, GetFileName(folder) + ".room"), folder, claim), folder + "/");
        claim.Detach();
    };
    const Case cases[] = {
        {"a folder of the user's",
         [](const TempDirectory&, const std::string& folder) {
             ASSERT_TRUE(MakeDirectory(folder) && MakeDirectory(folder + "/sub"));
             ASSERT_TRUE(WriteTextFile(folder + "/RoomInfo.json", "{\"mine\": true}"));
             ASSERT_TRUE(WriteTextFile(folder + "/sub/notes.txt", "my notes"));
         }},
        {"an empty folder of the user's",
         [](const TempDirectory&, const std::string& folder) { ASSERT_TRUE(MakeDirectory(folder)); }},
        {"a folder an older version unpacked",
         [&](const TempDirectory& dir, const std::string& folder) {
             unpacked(dir, folder);
             ASSERT_EQ(unlink(ExtractionLock::PathOf(folder).c_str()), 0);
         }},
        {"a copy of one of the server's folders",
         [&](const TempDirectory& dir, const std::string& folder) {
             const std::string other = GetDirectoryName(folder) + "Other";
             unpacked(dir, other);
             std::filesystem::copy(other, folder, std::filesystem::copy_options::recursive);
         }},
        {"the server's folder replaced by the user's",
         [&](const TempDirectory& dir, const std::string& folder) {
             unpacked(dir, folder);
             ASSERT_EQ(rename(folder.c_str(), dir.Path("moved").c_str()), 0);
             ASSERT_TRUE(MakeDirectory(folder));
             std::filesystem::copy(dir.Path("moved/.unpacked-from"), folder + "/.unpacked-from");
         }},
        {"the server's folder replaced by the user's after a mount anew",
         [&](const TempDirectory& dir, const std::string& folder) {
             unpacked(dir, folder);
             ASSERT_NO_FATAL_FAILURE(EditRecord(folder, [](UnpackedFolder& record) { record.device += 1; }));
             // The folder is renamed away and back: a load renews the record
             // before the user's folder takes its place.
             ExtractionClaim renewed;
             EXPECT_EQ(UnpackBeside(WriteCubeRoom(dir, GetFileName(folder) + ".room"), folder, renewed),
                       folder + "/");
             renewed.Detach();
             ASSERT_EQ(rename(folder.c_str(), dir.Path("moved").c_str()), 0);
             ASSERT_TRUE(MakeDirectory(folder));
             std::filesystem::copy(dir.Path("moved/.unpacked-from"), folder + "/.unpacked-from");
         }},
        {"the server's folder without its stamp",
         [&](const TempDirectory& dir, const std::string& folder) {
             unpacked(dir, folder);
             ASSERT_EQ(unlink((folder + "/.unpacked-from").c_str()), 0);
         }},
        {"a file", [](const TempDirectory&, const std::string& folder) { ASSERT_TRUE(WriteTextFile(folder, "mine")); }},
        {"a link to a folder of the user's",
         [](const TempDirectory& dir, const std::string& folder) {
             ASSERT_TRUE(MakeDirectory(dir.Path("mine")));
             ASSERT_TRUE(WriteTextFile(dir.Path("mine/RoomInfo.json"), "{}"));
             ASSERT_EQ(symlink(dir.Path("mine").c_str(), folder.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string parent = dir.Path("config");
        ASSERT_TRUE(MakeDirectory(parent));
        const std::string folder = parent + "/Room";
        ASSERT_NO_FATAL_FAILURE(c.make(dir, folder));
        const std::string archive = WriteCubeRoom(dir, "Room.room");
        const auto before = TreeSnapshot(parent, {"Room"});

        ExtractionClaim failed;
        EXPECT_EQ(UnpackBeside(archive, folder, failed), folder + ".2/");
        EXPECT_EQ(FileContent(folder + ".2/RoomInfo.json"), test::SimpleRoomManifest({"cube.obj"}));
        failed.Release();
        EXPECT_FALSE(FileExists(folder + ".2")) << "the failed load left what it unpacked";
        EXPECT_EQ(TreeSnapshot(parent, {"Room"}), before);

        ExtractionClaim idle;
        EXPECT_EQ(UnpackBeside(archive, folder, idle), folder + ".2/");
        idle.Detach();
        ExtractionFolders::MakeRoom(parent, "", 0, 0);
        EXPECT_FALSE(FileExists(folder + ".2")) << "the idle folder of the server's was not evicted";
        EXPECT_EQ(TreeSnapshot(parent, {"Room"}), before);
    }
}

// Class of fault: the record held the folder's device, which changes when
// the file system is mounted anew (a container's overlay, NFS, a btrfs
// subvolume), so that every folder the server unpacked became foreign:
// never reused or evicted, a fresh copy unpacked beside it on each load
// until 64 were used and the room no longer loaded. A mount anew is played
// by the record's device (and, on an overlay of layers on several file
// systems, its inodes) made other than the folder's: loads of the archive
// reuse the folder, none unpacks beside it, its record takes the folder's
// device and inodes again, and idle it is evicted. Beside that, a record
// of the version before (no token) still names the folder it recorded (and
// takes the folder's token).
TEST(OwnFolders, TheServersFolderStaysItsOwnAcrossAMountAnew) {
    struct Case {
        const char* label;
        std::function<void(UnpackedFolder&)> edit;
    };
    const Case cases[] = {
        {"another device", [](UnpackedFolder& record) { record.device += 1; }},
        {"another device and other inodes",
         [](UnpackedFolder& record) {
             record.device += 1;
             record.folder += 1000;
             record.stamp += 1000;
         }},
        {"a record without a token", [](UnpackedFolder& record) { record.token.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string parent = dir.Path("config");
        ASSERT_TRUE(MakeDirectory(parent));
        const std::string folder = parent + "/Room";
        const std::string archive = WriteCubeRoom(dir, "Room.room");
        ExtractionClaim claim;
        ASSERT_EQ(UnpackBeside(archive, folder, claim), folder + "/");
        claim.Detach();
        UnpackedFolder unpacked;
        ASSERT_TRUE(ExtractionFolders::DescribeFolder(folder, unpacked));
        EXPECT_TRUE(ExtractionFolders::IsStampToken(unpacked.token)) << unpacked.token;
        ASSERT_NO_FATAL_FAILURE(EditRecord(folder, c.edit));

        for (int load = 0; load < 3; ++load) {
            ExtractionClaim again;
            EXPECT_EQ(UnpackBeside(archive, folder, again), folder + "/");
            again.Detach();
        }
        EXPECT_FALSE(FileExists(folder + ".2")) << "unpacked beside the server's own folder";
        UnpackedFolder seen;
        UnpackedFolder recorded;
        ASSERT_TRUE(ExtractionFolders::DescribeFolder(folder, seen));
        EXPECT_EQ(seen, unpacked) << "unpacked again in its place";
        ASSERT_TRUE(ExtractionLock::PeekRecord(folder, recorded));
        EXPECT_TRUE(recorded == unpacked) << "the record was not renewed";
        ExtractionFolders::MakeRoom(parent, "", 0, 0);
        EXPECT_FALSE(FileExists(folder)) << "the idle folder of the server's was not evicted";
    }
}

// Class of fault: a failed load of an archive named logfile.zip removed
// .logfile.lock, the log rotation's lock file, which sat where that
// archive's lock file went. Archives named after the files the server and
// the user keep beside the extraction folders (the log, its lock file, a
// dated log, a file-backed memory without an extension) each load once and
// fail (what they unpacked goes), and once more and are evicted idle: each
// of those files is as it was, to the inode.
TEST(OwnFolders, NoArchiveNameReachesAFileBesideTheExtractionFolders) {
    TempDirectory dir;
    const std::string parent = dir.Path("config");
    ASSERT_TRUE(MakeDirectory(parent));
    const std::vector<std::string> files = {"logfile.txt", ".logfile.lock", "logfile-20240101.txt", "Memory_4096"};
    for (const std::string& name : files) {
        ASSERT_TRUE(WriteTextFile(parent + "/" + name, "kept: " + name));
    }
    const auto before = TreeSnapshot(parent, files);
    for (const std::string archiveName : {"logfile.zip", "logfile.txt.room", "logfile-20240101.room",
                                          "Memory_4096.zip"}) {
        SCOPED_TRACE(archiveName);
        const std::string archive = WriteCubeRoom(dir, archiveName);
        std::string folder;
        ASSERT_TRUE(RoomLoader::GetExtractionPath(archive, folder));
        folder = parent + "/" + GetFileName(folder.substr(0, folder.size() - 1));
        ExtractionClaim failed;
        EXPECT_FALSE(UnpackBeside(archive, folder, failed).empty());
        failed.Release();
        ExtractionClaim idle;
        EXPECT_FALSE(UnpackBeside(archive, folder, idle).empty());
        idle.Detach();
        ExtractionFolders::MakeRoom(parent, "", 0, 0);
        EXPECT_EQ(TreeSnapshot(parent, files), before);
    }
}

// Lock files planted in the server's folder (a link, a hard link to a file
// of the user's, a FIFO, a folder) and the server's folder planted as a link
// to a folder of the user's: the load is refused, saying which file and
// what to do; nothing is written through them, nothing unpacked.
TEST(OwnFolders, APlantedLockFileIsRefusedAndNeverWrittenThrough) {
    struct Case {
        const char* label;
        // Plants what the case names, given the user's file and folder.
        std::function<void(const std::string& lock, const std::string& file, const std::string& mine)> plant;
        const char* said;
    };
    const Case cases[] = {
        {"a link", [](const std::string& lock, const std::string& file,
                      const std::string&) { ASSERT_EQ(symlink(file.c_str(), lock.c_str()), 0); },
         "cannot be opened"},
        {"a hard link", [](const std::string& lock, const std::string& file,
                           const std::string&) { ASSERT_EQ(link(file.c_str(), lock.c_str()), 0); },
         "is not a regular file of its own; remove it"},
        {"a FIFO", [](const std::string& lock, const std::string&,
                      const std::string&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
         "is not a regular file of its own; remove it"},
        {"a folder", [](const std::string& lock, const std::string&,
                        const std::string&) { ASSERT_TRUE(MakeDirectory(lock)); },
         "cannot be opened"},
        {"the server's folder a link",
         [](const std::string& lock, const std::string&, const std::string& mine) {
             const std::string bookkeeping = std::filesystem::path(lock).parent_path().string();
             ASSERT_EQ(rmdir(bookkeeping.c_str()), 0);
             ASSERT_EQ(symlink(mine.c_str(), bookkeeping.c_str()), 0);
         },
         "is not a folder of this user's; move it away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const std::string parent = dir.Path("config");
        const std::string folder = parent + "/Room";
        const std::string mine = dir.Path("mine");
        const std::string file = mine + "/precious.txt";
        ASSERT_TRUE(MakeDirectory(parent) && MakeDirectory(mine));
        ASSERT_TRUE(WriteTextFile(file, "precious"));
        std::string error;
        ASSERT_TRUE(ExtractionLock::EnsureBookkeepingFolder(folder, error)) << error;
        ASSERT_NO_FATAL_FAILURE(c.plant(ExtractionLock::PathOf(folder), file, mine));
        const auto before = TreeSnapshot(dir.Root(), {"mine"});

        ExtractionClaim claim;
        EXPECT_EQ(UnpackBeside(WriteCubeRoom(dir, "Room.room"), folder, claim, &error), "");
        EXPECT_NE(error.find("cannot be shared with other processes"), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_FALSE(FileExists(folder));
        EXPECT_EQ(TreeSnapshot(dir.Root(), {"mine"}), before);
    }
}

}  // namespace
}  // namespace qv
