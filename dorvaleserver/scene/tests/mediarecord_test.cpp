// Tests of the media record: registration with and without a root, ids,
// hashes against the system's sha256sum, failures and use from many threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dorvalescene/resources/mediarecord.h>
#include <utils/osutils.h>

#include <dorvalescenetestsupport/resourcetestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using HashType = MediaRecord::HashType;

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream file(path, std::ios::binary);
    file << contents;
}

// What the system's tool says, so the record is checked against an
// implementation other than its own.
std::string Sha256sum(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char buffer[65] = {};
    size_t read = fread(buffer, 1, 64, pipe);
    pclose(pipe);
    return std::string(buffer, read);
}

class MediaRecordTest : public ::testing::Test {
protected:
    std::string MakeFile(const std::string& name, const std::string& contents = "model") {
        const std::string path = m_dir.Path(name);
        WriteFile(path, contents);
        return path;
    }

    test::TempDirectory m_dir;
    MediaRecord m_record;
};

TEST_F(MediaRecordTest, HashIsTheSha256OfTheWholeFile) {
    std::string large(2621440 + 17, '\0');  // 2.5 MiB and a bit: three blocks
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    struct Case {
        const char* name;
        std::string contents;
        const char* known;
    };
    const Case cases[] = {
        {"empty.bin", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc.bin", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"large.bin", large, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeFile(c.name, c.contents);
        Uuid id;
        ASSERT_TRUE(m_record.AddMediaID(path, HashType::SHA256, id, Uuid(), Uuid(), ""));
        const MediaRecord::MediaEntry entry = m_record.GetEntries().at(id);
        EXPECT_EQ(entry.hash, Sha256sum(path));
        if (c.known != nullptr) {
            EXPECT_EQ(entry.hash, c.known);
        }
        EXPECT_EQ(entry.hashType, HashType::SHA256);
        EXPECT_TRUE(m_record.CheckHashForMediaID(id, entry.hash, HashType::SHA256));
    }
}

TEST_F(MediaRecordTest, RootlessFileIsStoredAsPassedAndFoundByItsPath) {
    const std::string path = MakeFile("room.json");
    std::string withBackslashes = path;
    withBackslashes.replace(withBackslashes.rfind('/'), 1, "\\");
    Uuid id;
    ASSERT_TRUE(m_record.AddMediaID(withBackslashes, HashType::SHA256, id, Uuid(), Uuid(), "C:\\unpacked\\room"));
    ASSERT_TRUE(id);
    const MediaRecord::MediaEntry entry = m_record.GetEntries().at(id);
    EXPECT_EQ(entry.filePath, path);
    EXPECT_EQ(entry.extractionPath, "C:/unpacked/room");
    EXPECT_FALSE(entry.rootMediaId);

    Uuid found;
    EXPECT_TRUE(m_record.GetMediaIDForPath(path, found));
    EXPECT_EQ(found, id);
    std::string resolved;
    EXPECT_TRUE(m_record.GetPathForMediaID(id, resolved));
    EXPECT_EQ(resolved, path);
    Uuid root = Uuid::Generate();
    EXPECT_TRUE(m_record.GetRootMediaIDForMediaID(id, root));
    EXPECT_FALSE(root);
}

TEST_F(MediaRecordTest, FileUnderARootIsStoredRelativeToTheRootsExtraction) {
    ASSERT_TRUE(MakeDirectory(m_dir.Path("unpacked")));
    ASSERT_TRUE(MakeDirectory(m_dir.Path("unpacked/models")));
    const std::string archive = MakeFile("room.zip");
    const std::string model = MakeFile("unpacked/models/chair.obj");
    Uuid rootId;
    ASSERT_TRUE(m_record.AddMediaID(archive, HashType::SHA256, rootId, Uuid(), Uuid(), m_dir.Path("unpacked")));

    Uuid first;
    ASSERT_TRUE(m_record.AddMediaID(model, HashType::SHA256, first, rootId, Uuid(), ""));
    EXPECT_EQ(m_record.GetEntries().at(first).filePath, "./models/chair.obj");
    std::string resolved;
    ASSERT_TRUE(m_record.GetPathForMediaID(first, resolved));
    EXPECT_EQ(resolved, model);
    Uuid root;
    ASSERT_TRUE(m_record.GetRootMediaIDForMediaID(first, root));
    EXPECT_EQ(root, rootId);

    // Again, and by the path relative to the root: the first id, one entry.
    Uuid second;
    ASSERT_TRUE(m_record.AddMediaID(model, HashType::SHA256, second, rootId, Uuid(), ""));
    EXPECT_EQ(second, first);
    Uuid third;
    ASSERT_TRUE(m_record.AddMediaID("./models/chair.obj", HashType::SHA256, third, rootId, Uuid(), ""));
    EXPECT_EQ(third, first);
    EXPECT_EQ(m_record.GetEntries().size(), 2u);
}

// Class of fault: the same file came from two loads under two roots (two
// rooms unpacked into one folder, a session's room and the default room)
// and the second was refused ("already registered with a different root
// media ID"): its nodes lost their media. Each root gets an entry of its own
// for the file, under the id it asks for when that is free; registering
// again under either root gives that root's entry; nothing is logged.
TEST_F(MediaRecordTest, OneFileUnderTwoRootsIsAnEntryForEach) {
    ASSERT_TRUE(MakeDirectory(m_dir.Path("unpacked")));
    const std::string model = MakeFile("unpacked/table.obj");
    Uuid roots[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_record.AddMediaID(MakeFile("room" + std::to_string(i) + ".room"), HashType::SHA256, roots[i],
                                        Uuid(), Uuid(), m_dir.Path("unpacked")));
    }
    test::LogCapture log;
    const Uuid requested = Uuid::Generate();
    Uuid first;
    ASSERT_TRUE(m_record.AddMediaID(model, HashType::SHA256, first, roots[0], Uuid(), ""));
    Uuid second;
    ASSERT_TRUE(m_record.AddMediaID("./table.obj", HashType::SHA256, second, roots[1], requested, ""));
    EXPECT_EQ(second, requested);
    EXPECT_NE(second, first);
    const Uuid expected[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Uuid again;
        ASSERT_TRUE(m_record.AddMediaID(model, HashType::SHA256, again, roots[i], Uuid(), ""));
        EXPECT_EQ(again, expected[i]);
        Uuid root;
        ASSERT_TRUE(m_record.GetRootMediaIDForMediaID(again, root));
        EXPECT_EQ(root, roots[i]);
        std::string resolved;
        ASSERT_TRUE(m_record.GetPathForMediaID(again, resolved));
        EXPECT_EQ(resolved, model);
    }
    EXPECT_EQ(m_record.GetEntries().size(), 4u);
    for (const test::LoggedLine& line : log.Lines()) {
        EXPECT_GT(line.level, kLogWarning) << line.text;
    }
}

TEST_F(MediaRecordTest, RequestedIdIsTakenOnlyWhenFree) {
    const Uuid requested = Uuid::Generate();
    Uuid first;
    ASSERT_TRUE(m_record.AddMediaID(MakeFile("a.obj"), HashType::SHA256, first, Uuid(), requested, ""));
    EXPECT_EQ(first, requested);

    test::LogCapture log;
    Uuid second;
    ASSERT_TRUE(m_record.AddMediaID(MakeFile("b.obj"), HashType::SHA256, second, Uuid(), requested, ""));
    EXPECT_TRUE(second);
    EXPECT_NE(second, requested);

    // A known file keeps its id and says that the request differs.
    Uuid again;
    ASSERT_TRUE(m_record.AddMediaID(m_dir.Path("b.obj"), HashType::SHA256, again, Uuid(), requested, ""));
    EXPECT_EQ(again, second);
    EXPECT_EQ(log.Count("Media ID " + second.ToString() + " for file path " + m_dir.Path("b.obj") +
                        " does not match expected media id " + requested.ToString()),
              1u);
}

// Class of fault: a session that names a room's file under the id it was
// saved with, loaded beside a load of that room (-e beside the default
// room), got a warning when the room's load registered the file first and
// none when the session did: which came first was the threads' race, won
// by the room's load now and then on a busy machine. Case by case, one file
// registered twice in both orders: only two ids both named by saved
// sessions are said as a warning; the file keeps the id it first got.
TEST_F(MediaRecordTest, AFileAskedForUnderAnotherIdWarnsOnlyWhenTwoNamedIdsDisagreeInEitherOrder) {
    const struct {
        const char* label;
        bool firstNamesAnId;
        bool secondNamesAnId;
        bool warned;
    } cases[] = {
        {"a room's load, then a session's", false, true, false},
        {"a session's load, then a room's", true, false, false},
        {"two sessions' loads", true, true, true},
        {"two rooms' loads", false, false, false},
    };
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = MakeFile("room" + std::to_string(++file) + ".room");
        const Uuid firstName = c.firstNamesAnId ? Uuid::Generate() : Uuid();
        const Uuid secondName = c.secondNamesAnId ? Uuid::Generate() : Uuid();
        test::LogCapture log;
        Uuid first;
        ASSERT_TRUE(m_record.AddMediaID(path, HashType::SHA256, first, Uuid(), firstName, ""));
        Uuid second;
        ASSERT_TRUE(m_record.AddMediaID(path, HashType::SHA256, second, Uuid(), secondName, ""));
        EXPECT_EQ(second, first);
        size_t warnings = 0;
        for (const test::LoggedLine& line : log.Lines()) {
            warnings += line.level == kLogWarning ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
        EXPECT_EQ(log.Count("Media ID " + first.ToString() + " for file path " + path +
                            " does not match expected media id " + secondName.ToString()),
                  c.warned ? 1u : 0u);
    }
}

TEST_F(MediaRecordTest, RefusalsInsertNothingAndLeaveTheIdNil) {
    const std::string present = MakeFile("present.obj");
    const Uuid unknownRoot = Uuid::Generate();
    // A session names its media: a FIFO nobody writes or a device held the
    // record's lock for ever while it was hashed.
    const std::string fifo = m_dir.Path("fifo.obj");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = m_dir.Path("zero.obj");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string folder = m_dir.Path("folder.obj");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        HashType hashType;
        Uuid root;
        std::string message;
    };
    const Case cases[] = {
        {"missing root", present, HashType::SHA256, unknownRoot,
         "filePath " + present + " root media ID " + unknownRoot.ToString() + " does not exist in the record"},
        {"missing file", m_dir.Path("absent.obj"), HashType::SHA256, Uuid(),
         "Media file " + m_dir.Path("absent.obj") + " does not exist"},
        {"unknown hash type", present, HashType::Unknown, Uuid(), "Invalid Hash Type Unknown Hash Type"},
        {"FIFO", fifo, HashType::SHA256, Uuid(),
         "Failed to read media file " + fifo + " for hashing, it is not a regular file"},
        {"device", zero, HashType::SHA256, Uuid(),
         "Failed to read media file " + zero + " for hashing, it is not a regular file"},
        {"directory", folder, HashType::SHA256, Uuid(), "Media file " + folder + " does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Uuid id = Uuid::Generate();
        EXPECT_FALSE(m_record.AddMediaID(c.path, c.hashType, id, c.root, Uuid(), ""));
        EXPECT_FALSE(id);
        EXPECT_EQ(log.Count(c.message), 1u);
        EXPECT_TRUE(m_record.GetEntries().empty());
    }
}

TEST_F(MediaRecordTest, HashChecksAreExact) {
    const std::string path = MakeFile("model.obj", "abc");
    Uuid id;
    ASSERT_TRUE(m_record.AddMediaID(path, HashType::SHA256, id, Uuid(), Uuid(), ""));
    const std::string hash = m_record.GetEntries().at(id).hash;
    std::string upper = hash;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    test::LogCapture log;
    EXPECT_TRUE(m_record.CheckHashForMediaID(id, hash, HashType::SHA256));
    EXPECT_FALSE(m_record.CheckHashForMediaID(id, upper, HashType::SHA256));
    EXPECT_FALSE(m_record.CheckHashForMediaID(id, hash, HashType::Unknown));
    EXPECT_FALSE(m_record.CheckHashForMediaID(Uuid::Generate(), hash, HashType::SHA256));
    EXPECT_EQ(log.Count("Media ID " + id.ToString() + " hash does not match: expected " + hash + " vs received " +
                        upper),
              1u);
    EXPECT_EQ(log.Count("Media ID " + id.ToString() + " hash type does not match"), 1u);
}

TEST_F(MediaRecordTest, UnknownIdsFailAndOnlyThePathLookUpIsSilent) {
    test::LogCapture log;
    const Uuid unknown = Uuid::Generate();
    std::string path = "stale";
    EXPECT_FALSE(m_record.GetPathForMediaID(unknown, path));
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(log.Lines().empty());

    std::string extraction = "stale";
    EXPECT_FALSE(m_record.GetExtractionPathForMediaID(unknown, extraction));
    EXPECT_TRUE(extraction.empty());
    Uuid root = Uuid::Generate();
    EXPECT_FALSE(m_record.GetRootMediaIDForMediaID(unknown, root));
    EXPECT_FALSE(root);
    EXPECT_EQ(log.Count("Media ID " + unknown.ToString() + " does not exist in the record"), 2u);
    EXPECT_EQ(log.LinesFrom("MediaRecord::GetExtractionPathForMediaID").size(), 1u);
}

TEST(MediaRecordHashTypeTest, TextForms) {
    EXPECT_EQ(MediaRecord::HashTypeToString(HashType::Unknown), "Unknown Hash Type");
    EXPECT_EQ(MediaRecord::HashTypeToString(HashType::SHA256), "SHA256");
    EXPECT_EQ(MediaRecord::HashTypeToString(static_cast<HashType>(7)), "Invalid Hash Type 7");
    EXPECT_EQ(MediaRecord::HashTypeToString(static_cast<HashType>(-2)), "Invalid Hash Type -2");
    test::LogCapture log;
    EXPECT_EQ(MediaRecord::HashTypeFromString("SHA256"), HashType::SHA256);
    EXPECT_EQ(MediaRecord::HashTypeFromString("sha256"), HashType::Unknown);
    EXPECT_EQ(log.Count("Invalid hash type sha256"), 1u);
}

// Loaders register files while the console and the exporter read the
// record: every file ends up with exactly one id, whoever registers it.
TEST_F(MediaRecordTest, RegistrationsFromManyThreadsAgreeOnOneIdPerFile) {
    constexpr int kThreads = 8;
    const std::string shared = MakeFile("shared.obj", std::string(300000, 's'));
    std::vector<std::string> own;
    for (int t = 0; t < kThreads; ++t) {
        own.push_back(MakeFile("own" + std::to_string(t) + ".obj", std::to_string(t)));
    }
    std::vector<Uuid> sharedIds(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Uuid id;
            m_record.AddMediaID(shared, HashType::SHA256, sharedIds[t], Uuid(), Uuid(), "");
            m_record.AddMediaID(own[t], HashType::SHA256, id, Uuid(), Uuid(), "");
            for (int i = 0; i < 50; ++i) {
                Uuid found;
                m_record.GetMediaIDForPath(shared, found);
                size_t count = m_record.GetEntries().size();
                EXPECT_LE(count, static_cast<size_t>(kThreads + 1));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Uuid& id : sharedIds) {
        EXPECT_EQ(id, sharedIds[0]);
    }
    EXPECT_EQ(m_record.GetEntries().size(), static_cast<size_t>(kThreads + 1));
    m_record.ClearMediaRecord();
    EXPECT_TRUE(m_record.GetEntries().empty());
}

}  // namespace
}  // namespace qv
