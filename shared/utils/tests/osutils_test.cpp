// Tests of the path, directory and file utilities.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utilstestsupport/scopedenvironment.h>

namespace qv {
namespace {

// Checks path handling on plain text, then file operations in a temporary directory, and finally
// what the system says about itself, its threads and the user's configuration directory. TempDir
// creates a directory for each test and removes it with RemoveDirectoryRecursive, which is itself
// under test here. Two tests need a second process: one competes for a file lock, the other needs
// a process that has not cached its configuration directory.
TEST(OsUtils, PathText) {
    struct Case {
        const char* path;
        const char* directory;
        const char* file;
        const char* noExtension;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt", "/a/b/c"},
        {"a\\b\\c.txt", "a\\b\\", "c.txt", "a\\b\\c"},
        {"a/b\\c.txt", "a/", "b\\c.txt", "a/b\\c"},  // '/' wins even with a later '\\'
        {"c.txt", "./", "c.txt", "c"},
        {"/dir.d/file", "/dir.d/", "file", "/dir"},   // the only '.' is in a directory
        {"", "./", "", ""},
    };
    // The directory keeps its trailing separator, and a path without one gives "./", so directory
    // and file name can be joined directly.
    for (const auto& c : cases) {
        EXPECT_EQ(GetDirectoryName(c.path), c.directory) << c.path;
        EXPECT_EQ(GetFileName(c.path), c.file) << c.path;
        EXPECT_EQ(RemoveFileExtension(c.path), c.noExtension) << c.path;
    }
    // A '.' anywhere in the path counts as an extension, even in a folder name, so nothing is
    // added here.
    EXPECT_EQ(AddExtensionIfMissing("/dir.d/file", ".json"), "/dir.d/file");
    EXPECT_EQ(AddExtensionIfMissing("room", ".json"), "room.json");
    // An empty path means the current directory; adding a bare "/" would turn it into the root.
    EXPECT_EQ(EnsureTrailingSeparator(""), "./");
    EXPECT_EQ(EnsureTrailingSeparator("a/"), "a/");
    EXPECT_EQ(EnsureTrailingSeparator("a\\"), "a\\");
    EXPECT_EQ(EnsureTrailingSeparator("a"), "a/");
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x/y"));
    EXPECT_FALSE(IsAbsolutePath(""));
}

TEST(OsUtils, FullAndRelativePaths) {
    EXPECT_EQ(GetFullPath("/a/./b/../c"), "/a/c");
    EXPECT_EQ(GetFullPath("/a/b/"), "/a/b/");
    EXPECT_EQ(GetFullPath("/a\\b"), "/a/b");
    // The working directory comes back with a trailing separator, so the name can follow directly.
    EXPECT_EQ(GetFullPath("rel"), GetCurrentWorkingDirectory() + "rel");
    for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
             {"/a/b/", "/a/b"}, {"/a//b//", "/a/b"}, {"/a/b/../", "/a"}, {"/", "/"}, {"//", "/"}, {"/a/..", "/"}}) {
        // Unlike GetFullPath, this drops trailing separators, except for the root, which stays
        // "/".
        EXPECT_EQ(GetFullFolderPath(path), folder) << path;
    }
    EXPECT_EQ(GetRelativePath("/data/sessions", "/data/sessions/rooms/r.obj"), "rooms/r.obj");
    // One step up leaves sessions, and the rest follows from the shared /data.
    EXPECT_EQ(GetRelativePath("/data/sessions/", "/data/models/m.obj"), "../models/m.obj");
    EXPECT_EQ(GetRelativePath("/data", "/other/data/m.obj"), "../other/data/m.obj");  // a prefix, not a substring
    EXPECT_EQ(GetRelativePath("/x/y", "/z"), "../../z");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qvosXXXXXX";
        m_dir = std::string(mkdtemp(name)) + "/";
    }
    void TearDown() override {
        std::ostringstream errors;
        RemoveDirectoryRecursive(m_dir, errors);
    }
    // Leaves a file of one byte; its directory must exist already.
    void Touch(const std::string& path) { std::ofstream(path) << "x"; }
    std::string m_dir;
};

TEST_F(TempDir, RecursiveRemovalNeverFollowsLinks) {
    std::string outside = m_dir + "outside/";
    ASSERT_TRUE(MakeDirectory(outside));
    Touch(outside + "keep.txt");
    std::string tree = m_dir + "tree/";
    ASSERT_TRUE(MakeDirectory(tree));
    ASSERT_TRUE(MakeDirectory(tree + "sub"));
    Touch(tree + "a.txt");
    Touch(tree + "sub/b.txt");
    // The link lies inside the tree but leads to a directory beside it. A removal that went
    // through the link would delete keep.txt.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "sub/link").c_str()), 0);
    EXPECT_TRUE(IsSymbolicLink(tree + "sub/link"));
    // With a trailing slash the system calls resolve the link and describe its target, so the
    // function has to deal with the slash itself.
    EXPECT_TRUE(IsSymbolicLink(tree + "sub/link/"));
    EXPECT_FALSE(IsSymbolicLink(tree + "sub"));

    std::ostringstream errors;
    EXPECT_TRUE(RemoveDirectoryRecursive(tree, errors)) << errors.str();
    EXPECT_FALSE(IsDirectory(tree));
    EXPECT_TRUE(FileExists(outside + "keep.txt"));

    // A plain file or a missing path: nothing to do, success.
    Touch(m_dir + "plain");
    EXPECT_TRUE(RemoveDirectoryRecursive(m_dir + "plain", errors));
    // Success here does not mean that the path is gone: a plain file is left in place.
    EXPECT_TRUE(FileExists(m_dir + "plain"));
    EXPECT_TRUE(RemoveDirectoryRecursive(m_dir + "missing", errors));
}

TEST_F(TempDir, FilesAndListing) {
    EXPECT_TRUE(MakeDirectory(m_dir + "d/"));
    EXPECT_TRUE(MakeDirectory(m_dir + "d"));  // already there
    Touch(m_dir + "d/one");
    Touch(m_dir + "d/.hidden");
    auto names = ListDirectory(m_dir + "d");
    // The system lists entries in no fixed order, so they are sorted before comparing. The
    // expected list also shows that "." and ".." are left out while hidden files are kept.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one"}));
    EXPECT_TRUE(ListDirectory(m_dir + "none").empty());
    EXPECT_TRUE(FileExists(m_dir + "d/one"));
    EXPECT_FALSE(FileExists(m_dir + "d"));
    EXPECT_TRUE(IsDirectory(m_dir + "d"));
    EXPECT_TRUE(RenameFile(m_dir + "d/one", m_dir + "d/two"));
    // Creates the source again, so the failure below can only come from the existing target. The
    // plain POSIX rename would replace that target silently.
    Touch(m_dir + "d/one");
    EXPECT_FALSE(RenameFile(m_dir + "d/one", m_dir + "d/two"));  // no overwrite
    uint64_t bytes = 0;
    EXPECT_TRUE(GetFreeDiskSpace(m_dir, bytes));
    EXPECT_GT(bytes, 0u);
}

TEST_F(TempDir, DataPathRules) {
    test::ScopedEnvironmentVariable data("QV_HVX_DATA", "/some/data");
    EXPECT_EQ(GetDataPath(), "/some/data/");
    data.Set("");
    // A variable set to an empty text gives the current directory, which differs from the unset
    // case below.
    EXPECT_EQ(GetDataPath(), "./");
    data.Set(nullptr);
    // The test binary has no data folder beside or above it.
    std::string dir = GetExecutableDirectory();
    // The result depends on folders near the test program, so it is checked only where neither
    // exists.
    if (!IsDirectory(dir + "data") && !IsDirectory(dir + "../data")) {
        EXPECT_EQ(GetDataPath(), "data/");
    }
    EXPECT_EQ(GetFileName(GetExecutablePath()), GetExecutableName());
    EXPECT_EQ(GetExecutableSearchPaths().front(), dir);
}

TEST_F(TempDir, FindExecutable) {
    std::string tool = m_dir + "qvtool";
    Touch(tool);
    // Touch creates the file without execute permission, which the search below asks for.
    chmod(tool.c_str(), 0755);
    std::string found;
    // The first folder does not exist and must be passed over, not end the search.
    EXPECT_TRUE(FindFileOnPaths({m_dir + "none", m_dir}, "qvtool", true, found));
    EXPECT_EQ(found, tool);
    Touch(m_dir + "plain");
    EXPECT_FALSE(FindFileOnPaths({m_dir}, "plain", true, found));
    EXPECT_TRUE(FindFileOnPaths({m_dir}, "plain", false, found));
    // A program that is not found comes back under its own name, so the result alone does not
    // prove that it exists.
    EXPECT_EQ(FindExecutableOnPath("no-such-program-here"), "no-such-program-here");
    EXPECT_EQ(FindExecutableOnPath("sh").back(), 'h');
}

TEST_F(TempDir, OpenFileLockBetweenProcesses) {
    std::string path = m_dir + "locked";
    Touch(path);
    FILE* mine = OpenSharedFile(path, "r+");
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(LockOpenFile(mine, 0));
    pid_t child = fork();
    if (child == 0) {
        // The child opens the file anew instead of using the inherited stream, so that it competes
        // with the parent's lock as a separate user of the file.
        FILE* other = OpenSharedFile(path, "r+");
        bool timedOut = false;
        bool locked = LockOpenFile(other, 0, &timedOut);
        // _exit skips the exit handlers and the flushing of buffers that the child copied from the
        // parent. The outcome travels in the exit code: 0 only if the lock was refused because of
        // the timeout.
        _exit(!locked && timedOut ? 0 : 1);
    }
    int status = 0;
    // Waiting before the unlock below keeps the parent's lock in place for the whole of the
    // child's attempt.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(UnlockOpenFile(mine));
    fputs("0123456789", mine);
    // The ten characters may still be in the stream's buffer. They must be written out before the
    // cut, or fclose would write them afterwards and the size would be 10 and not 4.
    EXPECT_TRUE(TruncateFile(mine, 4));
    fclose(mine);
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_size, 4);
}

TEST(OsUtils, SystemInformation) {
    EXPECT_EQ(GetOSName(), "Linux");
    int major = 0, minor = 0;
    EXPECT_TRUE(GetOSVersion(major, minor));
    EXPECT_GT(major, 0);
    uint64_t page = GetPageSize();
    // Zero is rounded up to a whole page, not left at 0.
    EXPECT_EQ(RoundUpToPageSize(0), page);
    EXPECT_EQ(RoundUpToPageSize(1), page);
    EXPECT_EQ(RoundUpToPageSize(page + 1), 2 * page);
    EXPECT_EQ(GetSharedLibraryExtensions(), std::vector<std::string>{".so"});
    EXPECT_EQ(GetCurrentPid(), static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(GetSystemErrorText(2).empty());
}

TEST(OsUtils, ThreadNames) {
    std::string unnamed, named, stable;
    // A new thread has not been named by this program, and naming it leaves the test's main thread
    // alone. The captured strings are read only after join.
    std::thread([&] {
        unnamed = GetCurrentThreadName();
        stable = GetCurrentThreadName();
        // The name has 15 characters, the longest that Linux keeps for a thread.
        SetCurrentThreadName("device.headpose");
        named = GetCurrentThreadName();
    }).join();
    EXPECT_FALSE(unnamed.empty());
    EXPECT_EQ(unnamed.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(unnamed, stable);
    EXPECT_EQ(named, "device.headpose");
}

TEST(OsUtils, UserConfigDirectoryUnderHome) {
    // In a fresh process: this one may have found (and cached) its own
    // already, as any record to the log file does.
    char name[] = "/tmp/qvhomeXXXXXX";
    std::string home = mkdtemp(name);
    ProcessResult result = ProcessFactory({TESTPROBE_PATH, "configdir"})
                               .AddEnvironment({"HOME=" + home, "USERPROFILE=" + home})
                               .CaptureOutput()
                               .Run();
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    // The line break at the end is part of the probe's output; the slash before it belongs to the
    // returned directory.
    EXPECT_EQ(result.standardOutput, home + "/.config/qvhvx/\n") << result.standardError;
    struct stat st {};
    ASSERT_EQ(stat((home + "/.config/qvhvx").c_str(), &st), 0);
    // The directory is created by the call, with access for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ostringstream errors;
    RemoveDirectoryRecursive(home, errors);
}

}  // namespace
}  // namespace qv
