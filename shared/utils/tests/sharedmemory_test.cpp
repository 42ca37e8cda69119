// Tests of SharedMemory: sharing between processes, persistence of FILE
// memories, attach and resize rules, and deletion of backing files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include <utils/osutils.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

#include "testenvironment.h"

namespace qv {
namespace {

// Runs named memories through their life: CreateSharedMemory gives an object that is not yet open,
// Create or Open makes it usable, Attach maps it, and Close or Delete ends the use. Sharing is
// shown by a forked child that writes through its own object before the parent attaches and reads.
// FILE memories are also checked through their backing files in the test's config directory, while
// PAGEFILE ones are checked by name with Exists. The rule tests count log records as well as
// results, so a refusal that should be quiet and one that should be reported are told apart. The
// copy test at the end needs no memory object and works on plain vectors.
class SharedMemoryTest : public ::testing::Test {
protected:
    // Made anew for each test, because gtest constructs one fixture object per test. A forked
    // child inherits the finished string, so both sides use the same name.
    std::string m_name = test::UniqueName("memtest");
};

// Opens or creates the memory the way its users do.
std::shared_ptr<SharedMemory> Join(const std::string& name, uint64_t size, int type) {
    auto memory = CreateSharedMemory(name, size, type);
    // Open fails when nothing has the name, so Exists picks the call. In the tests here the
    // creator has finished before Join runs, which makes Join take the Open branch.
    bool ok = memory->Exists() ? memory->Open() : memory->Create();
    return ok ? memory : nullptr;
}

TEST_F(SharedMemoryTest, FileMemoryIsSharedAndOutlivesItsUsers) {
    // A '/' in the name becomes '_' in the file name.
    std::string name = "dir/" + m_name;
    auto memory = CreateSharedMemory(name, 1024, SharedMemory::FILE);
    EXPECT_FALSE(memory->Exists());
    ASSERT_TRUE(memory->Create());
    EXPECT_EQ(memory->GetSize(), 1024u);
    // The allocation is rounded up to whole pages: with 4096-byte pages, 1024 asked gives 4096
    // allocated, and the file name ends in that allocated size, "_4096", not in the asked one.
    EXPECT_EQ(memory->GetAllocatedSize(), GetPageSize());
    std::string path = test::TestConfigDirectory() + "dir_" + m_name + "_" + std::to_string(GetPageSize());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), GetPageSize());

    // The child builds its own object instead of using the inherited one, so the memory is found
    // by name. Its exit code tells which step failed: 1 for joining, 2 for attaching.
    int code = test::RunInChild([&] {
        auto other = Join(name, 1024, SharedMemory::FILE);
        if (!other) {
            return 1;
        }
        auto* view = static_cast<char*>(other->Attach(SharedMemory::ReadWrite));
        if (view == nullptr) {
            return 2;
        }
        strcpy(view, "written by the child");
        return 0;
    });
    ASSERT_EQ(code, 0);
    // RunInChild returns only after the child has ended, so this read needs no lock to come after
    // the write.
    auto* view = static_cast<char*>(memory->Attach(SharedMemory::Read));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "written by the child");
    EXPECT_TRUE(memory->Close());
    EXPECT_FALSE(memory->Close());
    EXPECT_FALSE(memory->IsAttached());

    // No object has the memory open now; the text can only come from the file, which Close left in
    // place.
    auto again = Join(name, 1024, SharedMemory::FILE);
    ASSERT_TRUE(again);
    view = static_cast<char*>(again->Attach(SharedMemory::Read));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "written by the child");
    EXPECT_TRUE(again->Delete());
    EXPECT_FALSE(FileExists(path));
}

TEST_F(SharedMemoryTest, PageFileMemoryIsSharedAndGoesWithItsLastUser) {
    // Eight bytes hold exactly the one uint64_t that both processes use as a counter.
    auto memory = CreateSharedMemory(m_name, 8, SharedMemory::DEFAULT);
    EXPECT_EQ(memory->GetType(), SharedMemory::PAGEFILE);
    EXPECT_FALSE(memory->Exists());
    EXPECT_FALSE(memory->Open());
    ASSERT_TRUE(memory->Create());
    EXPECT_TRUE(memory->Exists());
    int code = test::RunInChild([&] {
        auto other = CreateSharedMemory(m_name, 8, SharedMemory::PAGEFILE);
        if (!other->Open()) {
            return 1;
        }
        auto* counter = static_cast<uint64_t*>(other->Attach(SharedMemory::Write));
        if (counter == nullptr) {
            return 2;
        }
        *counter = 42;
        return 0;
    });
    ASSERT_EQ(code, 0);
    auto* counter = static_cast<uint64_t*>(memory->Attach(SharedMemory::ReadWrite));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 42u);
    // The child has already ended, so this Close is the last user's and the name goes with it,
    // unlike that of a FILE memory.
    EXPECT_TRUE(memory->Close());
    EXPECT_FALSE(memory->Exists());
}

// What a killed process left: every paging-file memory and shared mutex
// named with the prefix goes, whatever follows it; names that only share
// part of the prefix stay.
TEST_F(SharedMemoryTest, RemovingByPrefixTakesTheMemoriesAndMutexesLeftBehind) {
    const std::string prefix = m_name + ".";
    auto memory = CreateSharedMemory(prefix + "frames", 8, SharedMemory::PAGEFILE);
    SharedMutex mutex(prefix + "frames.mutex");
    // Shares m_name but continues with "-" where the prefix has ".", so the removal must pass it
    // by.
    auto other = CreateSharedMemory(m_name + "-other", 8, SharedMemory::PAGEFILE);
    ASSERT_TRUE(memory->Create());
    ASSERT_TRUE(mutex.Create());
    ASSERT_TRUE(other->Create());

    RemoveSharedObjectsStartingWith(prefix);
    // A new object looks the name up afresh; the old one still has the removed memory open and
    // could not show that the name is gone.
    EXPECT_FALSE(CreateSharedMemory(prefix + "frames", 8, SharedMemory::PAGEFILE)->Exists());
    EXPECT_FALSE(SharedMutex(prefix + "frames.mutex").Exists());
    EXPECT_TRUE(other->Exists());
    // Still usable by this process, which has them open.
    EXPECT_NE(memory->Attach(SharedMemory::ReadWrite), nullptr);
    memory->Close();
    mutex.Close();
    other->Close();
}

TEST_F(SharedMemoryTest, AttachRules) {
    test::LogCapture log;
    auto memory = CreateSharedMemory(m_name, 0, SharedMemory::PAGEFILE);
    EXPECT_EQ(memory->Attach(SharedMemory::ReadWrite), nullptr);  // not open: quietly null
    EXPECT_FALSE(memory->Detach());
    EXPECT_EQ(log.Size(), 0u);
    ASSERT_TRUE(memory->Create());
    // A size of 0 still gets one whole page, which is why the attaches below have something to
    // map.
    EXPECT_EQ(memory->GetAllocatedSize(), GetPageSize());

    EXPECT_EQ(memory->Attach(SharedMemory::None), nullptr);
    EXPECT_EQ(log.Count("Passing Access==None to SharedMemory::Attach, returning nullptr"), 1);

    void* write = memory->Attach(SharedMemory::Write);
    ASSERT_NE(write, nullptr);
    // Asking again for the access already held returns the same address.
    EXPECT_EQ(memory->Attach(SharedMemory::Write), write);
    EXPECT_EQ(memory->GetAccess(), SharedMemory::Write);
    // Another access replaces the one held instead of adding to it. The earlier pointer is not
    // used after this, since nothing here promises that the address stays.
    ASSERT_NE(memory->Attach(SharedMemory::Read), nullptr);
    EXPECT_EQ(memory->GetAccess(), SharedMemory::Read);
    EXPECT_TRUE(memory->Detach());
    EXPECT_FALSE(memory->Detach());
    EXPECT_EQ(memory->GetAccess(), SharedMemory::None);

    // "already open" is an error, but the open memory stays and serves.
    log.Clear();
    EXPECT_TRUE(memory->Create());
    EXPECT_EQ(log.Count("already open"), 1);
    EXPECT_TRUE(memory->Delete());

    log.Clear();
    EXPECT_FALSE(CreateSharedMemory("", 16, SharedMemory::FILE)->Exists());
    EXPECT_EQ(log.Count("can't test existence of unnamed shared memory"), 1);
}

TEST_F(SharedMemoryTest, ResizeRules) {
    test::LogCapture log;
    uint64_t page = GetPageSize();
    auto memory = CreateSharedMemory(m_name, 1024, SharedMemory::FILE);
    EXPECT_FALSE(memory->Resize(2048));
    EXPECT_EQ(log.Count("Couldn't resize shared memory because it doesn't exist"), 1);
    ASSERT_TRUE(memory->Create());

    auto* view = static_cast<char*>(memory->Attach(SharedMemory::ReadWrite));
    ASSERT_NE(view, nullptr);
    strcpy(view, "first size");
    // The refusal comes from the live view, so each later step detaches before it resizes.
    EXPECT_FALSE(memory->Resize(2048));
    EXPECT_EQ(log.Count("Couldn't resize shared memory because it was already attached"), 1);
    memory->Detach();

    // The same page count only changes the size.
    ASSERT_TRUE(memory->Resize(page - 1));
    EXPECT_EQ(memory->GetSize(), page - 1);
    EXPECT_EQ(memory->GetAllocatedSize(), page);
    EXPECT_STREQ(static_cast<char*>(memory->Attach(SharedMemory::Read)), "first size");
    memory->Detach();

    // Another page count is another file; the old one stays.
    ASSERT_TRUE(memory->Resize(page + 1));
    // One byte over a page needs a second one: with 4096-byte pages, 4097 rounds up to 8192, and
    // the new file ends in "_8192".
    EXPECT_EQ(memory->GetAllocatedSize(), 2 * page);
    std::string base = test::TestConfigDirectory() + m_name + "_";
    EXPECT_TRUE(FileExists(base + std::to_string(page)));
    EXPECT_TRUE(FileExists(base + std::to_string(2 * page)));
    view = static_cast<char*>(memory->Attach(SharedMemory::ReadWrite));
    ASSERT_NE(view, nullptr);
    view[page] = 'x';  // the whole new size is mapped
    EXPECT_TRUE(memory->Delete());
    // The two refusals above are the only records; the resizes that succeeded and the Delete
    // logged nothing.
    EXPECT_EQ(log.Size(), 2u);
}

TEST_F(SharedMemoryTest, DeleteRemovesOnlyNumberedFiles) {
    std::string dir = test::TestConfigDirectory();
    auto memory = CreateSharedMemory(m_name, 1024, SharedMemory::FILE);
    ASSERT_TRUE(memory->Create());
    // A file belongs to the memory when its name is m_name, "_" and then digits up to the end. The
    // number need not be a page multiple: "_12" goes, while "_4096.bak" and a bare "_" stay.
    struct Case {
        std::string file;
        bool removed;
    } cases[] = {
        {m_name + "_" + std::to_string(GetPageSize()), true},
        {m_name + "_8192", true},
        {m_name + "_12", true},
        {m_name + "_4096.bak", false},
        {m_name + "_x", false},
        {m_name + "_", false},
        {m_name + "x_4096", false},  // another memory's file
        {m_name, false},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Delete looks for it. The first case overwrites the memory's own backing file, which is
        // not attached at this point.
        std::ofstream(dir + c.file) << "x";
    }
    EXPECT_TRUE(memory->Delete());
    EXPECT_FALSE(memory->IsAttached());
    EXPECT_EQ(memory->GetAllocatedSize(), 0u);
    for (const auto& c : cases) {
        EXPECT_EQ(FileExists(dir + c.file), !c.removed) << c.file;
    }
}

TEST_F(SharedMemoryTest, OpenNeverMapsPastTheEndOfAShortFile) {
    // A damaged backing file shorter than the memory: opening grows it
    // instead of mapping bytes that do not exist.
    auto memory = CreateSharedMemory(m_name, 1024, SharedMemory::FILE);
    std::string path = test::TestConfigDirectory() + m_name + "_" + std::to_string(GetPageSize());
    std::ofstream(path) << "abc";
    // The file alone makes the memory exist; no object has called Create.
    ASSERT_TRUE(memory->Exists());
    ASSERT_TRUE(memory->Open());
    auto* view = static_cast<char*>(memory->Attach(SharedMemory::ReadWrite));
    ASSERT_NE(view, nullptr);
    // The explicit length keeps the null byte in both strings. That fourth byte lies past the
    // three written, so it shows that the grown part reads as zero.
    EXPECT_EQ(std::string(view, 4), std::string("abc\0", 4));
    view[1023] = 'z';
    EXPECT_TRUE(memory->Delete());
}

// Small copies and the streamed ones, every alignment of either end: the
// bytes arrive whole and nothing around them is touched.
TEST(CopyIntoSharedMemoryTest, CopiesExactlyTheRangeAtAnyAlignment) {
    struct Case {
        size_t size;
        size_t toOffset;
        size_t fromOffset;
    };
    const size_t streamed = 256 * 1024;
    const Case cases[] = {{0, 0, 0},           {1, 3, 0},           {63, 1, 2},          {4097, 0, 5},
                          {streamed, 0, 0},    {streamed, 7, 0},    {streamed + 1, 0, 9}, {streamed + 63, 15, 1},
                          {streamed * 4 + 17, 8, 3}};
    const size_t guard = 64;
    for (const Case& c : cases) {
        std::vector<uint8_t> from(c.size + c.fromOffset);
        for (size_t i = 0; i < from.size(); ++i) {
            // The factor is odd, so 256 bytes in a row all differ (7, 138, 13, ...) and a copy
            // shifted by a few bytes does not compare equal.
            from[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        // Fill around the target shows stray writes. For {63, 1, 2} this is 128 bytes: the copy
        // fills 1 to 63, and byte 0 and bytes 64 to 127 must keep 0xAB.
        std::vector<uint8_t> to(c.size + c.toOffset + guard, 0xAB);
        CopyIntoSharedMemory(to.data() + c.toOffset, from.data() + c.fromOffset, c.size);
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", offsets " << c.toOffset << "/" << c.fromOffset);
        EXPECT_TRUE(std::equal(from.begin() + c.fromOffset, from.end(), to.begin() + c.toOffset));
        for (size_t i = 0; i < c.toOffset; ++i) {
            // ASSERT stops at the first damaged byte instead of reporting each one after it.
            ASSERT_EQ(to[i], 0xAB) << "before, at " << i;
        }
        for (size_t i = c.toOffset + c.size; i < to.size(); ++i) {
            ASSERT_EQ(to[i], 0xAB) << "after, at " << i;
        }
    }
}

}  // namespace
}  // namespace qv
