// Tests of reading files a client names: only regular files of a bounded size,
// without blocking on FIFOs or devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <utils/osutils.h>
#include <utils/regularfile.h>

namespace qv {
namespace {

// Runs CheckRegularFile, ReadRegularFile and ReadRegularFileInBlocks on paths of many kinds and
// expects the same status from them. Each test gets a fresh temporary directory, removed with its
// content afterwards. Write and Link create entries in it and return their full paths, so a table
// of cases can call them in its rows.
class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/qvregularXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = std::string(name) + "/";
    }
    void TearDown() override {
        std::ostringstream errors;
        RemoveDirectoryRecursive(m_dir, errors);
    }
    std::string Write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the path is returned.
        std::ofstream(m_dir + name, std::ios::binary) << text;
        return m_dir + name;
    }
    std::string Link(const std::string& name, const std::string& target) {
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The
        // target need not exist, which the dangling link relies on.
        EXPECT_EQ(symlink(target.c_str(), (m_dir + name).c_str()), 0) << target;
        return m_dir + name;
    }
    std::string m_dir;
};

struct ReadCase {
    const char* label;
    std::string path;
    uint64_t maxBytes;
    FileStatus expected;
    std::string content;  // what a read gives when expected is kOk
};

TEST_F(RegularFileTest, OnlyRegularFilesWithinTheBoundAreRead) {
    // An ordinary blocking open of this for reading would wait for a writer and hang the test.
    const std::string fifo = m_dir + "fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((m_dir + "i.png").c_str(), 0700), 0);
    const std::string text = "{\"a\": 1}";
    // Rows are built from top to bottom, so r.json exists before the rows that link to it or look
    // below it. The text is 8 bytes long: a bound of 8 accepts it and a bound of 7 gives
    // kTooLarge.
    const ReadCase cases[] = {
        {"regular file", Write("r.json", text), 100, FileStatus::kOk, text},
        {"empty file", Write("e.json", ""), 100, FileStatus::kOk, ""},
        {"file at the bound", Write("b.json", text), text.size(), FileStatus::kOk, text},
        {"symlink to a regular file", Link("l.json", m_dir + "r.json"), 100, FileStatus::kOk, text},
        {"over the bound", Write("o.json", text), text.size() - 1, FileStatus::kTooLarge, ""},
        {"directory", m_dir + "i.png", 1 << 20, FileStatus::kNotRegular, ""},
        {"root directory", "/", 1 << 20, FileStatus::kNotRegular, ""},
        {"FIFO nobody writes", fifo, 1 << 20, FileStatus::kNotRegular, ""},
        {"symlink to a FIFO", Link("f.json", fifo), 1 << 20, FileStatus::kNotRegular, ""},
        {"symlink to /dev/zero", Link("z.json", "/dev/zero"), 1 << 20, FileStatus::kNotRegular, ""},
        {"symlink to /dev/urandom", Link("u.json", "/dev/urandom"), 1 << 20, FileStatus::kNotRegular, ""},
        {"missing", m_dir + "missing.json", 1 << 20, FileStatus::kNotFound, ""},
        {"below a file", m_dir + "r.json/x", 1 << 20, FileStatus::kNotFound, ""},
        {"empty path", "", 1 << 20, FileStatus::kNotFound, ""},
        {"dangling symlink", Link("d.json", m_dir + "nothing"), 1 << 20, FileStatus::kNotFound, ""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CheckRegularFile(c.path, c.maxBytes), c.expected);
        // Filled beforehand so that a failed read must clear it to match the empty content of its
        // row.
        std::string bytes = "left over";
        EXPECT_EQ(ReadRegularFile(c.path, c.maxBytes, bytes), c.expected);
        EXPECT_EQ(bytes, c.content);
        std::string blocks;
        // Blocks of 3 split the 8 bytes of text over several calls, for example 3, 3 and 2, so the
        // pieces must join up in order.
        const FileStatus inBlocks = ReadRegularFileInBlocks(c.path, c.maxBytes, 3, [&](const char* data, size_t size) {
            blocks.append(data, size);
            return true;
        });
        EXPECT_EQ(inBlocks, c.expected);
        // After a failure the blocks are not compared, since what a consumer was already handed
        // can't be taken back.
        if (c.expected == FileStatus::kOk) {
            EXPECT_EQ(blocks, c.content);
        }
    }
}

TEST_F(RegularFileTest, StandardInputThatIsNotAFileIsRefused) {
    struct stat info {};
    // Input redirected from a file would rightly be readable, so the test has nothing to refuse
    // then.
    if (fstat(0, &info) == 0 && S_ISREG(info.st_mode)) {
        GTEST_SKIP() << "standard input is a regular file here";
    }
    const std::string path = Link("s.json", "/proc/self/fd/0");
    std::string bytes;
    // The exact status is left open because it depends on what standard input is: a terminal, a
    // pipe or a device.
    EXPECT_NE(ReadRegularFile(path, 1 << 20, bytes), FileStatus::kOk);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(RegularFileTest, UnreadableFileIsRefused) {
    // The mode bits set below do not stop root from reading.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const std::string path = Write("x.json", "{}");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::string bytes;
    EXPECT_EQ(ReadRegularFile(path, 100, bytes), FileStatus::kNoAccess);
    EXPECT_EQ(CheckRegularFile(path, 100), FileStatus::kNoAccess);
}

// Files of /proc report a size of 0 and have content all the same; the bound
// and read errors still hold for them.
TEST_F(RegularFileTest, FilesReportingNoSizeAreReadWholeWithinTheBound) {
    std::string bytes;
    ASSERT_EQ(ReadRegularFile("/proc/self/status", 1 << 20, bytes), FileStatus::kOk);
    EXPECT_NE(bytes.find("Name:"), std::string::npos);
    // With a reported size of 0, only counting the bytes read can reveal that the bound of 4 is
    // passed.
    EXPECT_EQ(ReadRegularFile("/proc/self/status", 4, bytes), FileStatus::kTooLarge);
    EXPECT_TRUE(bytes.empty());
    // Regular and open, but reading at its start fails.
    bytes = "left over";
    // Offset 0 stands for address 0 of this process, which is not mapped.
    EXPECT_EQ(ReadRegularFile("/proc/self/mem", 1 << 20, bytes), FileStatus::kReadFailed);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(RegularFileTest, AConsumerStopsABlockRead) {
    const std::string path = Write("r.bin", std::string(10, 'x'));
    int calls = 0;
    // Ten bytes in blocks of 4 would take three calls (4, 4, 2). The consumer returns false on its
    // second, which ends the read and is reported as kReadFailed.
    EXPECT_EQ(ReadRegularFileInBlocks(path, 100, 4, [&](const char*, size_t) { return ++calls < 2; }),
              FileStatus::kReadFailed);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qv
