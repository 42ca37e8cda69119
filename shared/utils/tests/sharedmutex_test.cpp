// Tests of SharedMutex across processes and threads: time-outs, recursion,
// dead holders, and the life of the name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include <utils/sharedmutex.h>

#include "testenvironment.h"

namespace qv {
namespace {

// A generous bound for waits that must succeed; reaching it is a failure.
constexpr uint64_t kMustSucceedMs = 20000;

class SharedMutexTest : public ::testing::Test {
protected:
    // Exit code of a child that opens the mutex and tries it once: 0 when it
    // got the mutex, 1 when it timed out, 2 on any other failure.
    int ChildTryLock() {
        return test::RunInChild([this] {
            SharedMutex mutex(m_name);
            if (!mutex.Open()) {
                return 2;
            }
            bool timedOut = false;
            if (mutex.Lock(0, &timedOut)) {
                return 0;
            }
            return timedOut ? 1 : 2;
        });
    }

    std::string m_name = test::UniqueName("mutextest");
};

TEST_F(SharedMutexTest, TimesOutQuietlyAgainstAnotherProcess) {
    SharedMutex mutex(m_name);
    ASSERT_TRUE(mutex.Create());
    test::Signal locked;
    test::Signal release;
    pid_t child = fork();
    if (child == 0) {
        SharedMutex other(m_name);
        if (!other.Open() || !other.Lock()) {
            _exit(1);
        }
        locked.Notify();
        release.Wait();
        _exit(other.Unlock() ? 0 : 1);
    }
    ASSERT_TRUE(locked.Wait());
    {
        test::LogCapture log;
        bool timedOut = false;
        EXPECT_FALSE(mutex.Lock(0, &timedOut));
        EXPECT_TRUE(timedOut);
        EXPECT_FALSE(mutex.Lock(1, &timedOut));
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(log.Size(), 0u);
    }
    release.Notify();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool timedOut = true;
    EXPECT_TRUE(mutex.Lock(0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(mutex.Unlock());
}

TEST_F(SharedMutexTest, HoldsAreRecursiveAndPerThread) {
    SharedMutex mutex(m_name);
    ASSERT_TRUE(mutex.Create());
    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(mutex.Unlock());
    EXPECT_EQ(ChildTryLock(), 1);  // one hold is left
    bool otherThreadTimedOut = false;
    std::thread([&] {
        bool timedOut = false;
        if (!mutex.Lock(0, &timedOut)) {
            otherThreadTimedOut = timedOut;
        }
    }).join();
    EXPECT_TRUE(otherThreadTimedOut);
    ASSERT_TRUE(mutex.Unlock());
    EXPECT_EQ(ChildTryLock(), 0);

    // Close gives up every hold of the calling thread, and only those: a
    // thread holding nothing neither releases nor closes away another's.
    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(mutex.Lock(0));
    SharedMutex keeper(m_name);  // keeps the name while the first one closes
    ASSERT_TRUE(keeper.Open());
    bool otherThreadReleased = true;
    std::thread([&] {
        test::LogCapture log;
        SharedMutex other(m_name);
        otherThreadReleased = !other.Open() || other.Unlock() || !other.Close() || log.Size() != 1;
    }).join();
    EXPECT_FALSE(otherThreadReleased);
    EXPECT_EQ(ChildTryLock(), 1);
    EXPECT_TRUE(mutex.Close());
    EXPECT_EQ(ChildTryLock(), 0);
}

TEST_F(SharedMutexTest, DeadHolderDoesNotDeadlockTheNextLocker) {
    SharedMutex mutex(m_name);
    ASSERT_TRUE(mutex.Create());
    test::Signal locked;
    pid_t child = fork();
    if (child == 0) {
        SharedMutex other(m_name);
        if (other.Open() && other.Lock()) {
            locked.Notify();
        }
        for (;;) {
            pause();
        }
    }
    ASSERT_TRUE(locked.Wait());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    test::LogCapture log;
    bool timedOut = false;
    ASSERT_TRUE(mutex.Lock(kMustSucceedMs, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(log.Count("abandoned"), 1);
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_EQ(ChildTryLock(), 0);
    EXPECT_TRUE(mutex.Lock(0));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_EQ(log.Size(), 1u);
}

TEST_F(SharedMutexTest, NameLivesWhileAProcessHasItOpen) {
    SharedMutex mutex(m_name);
    EXPECT_FALSE(mutex.Exists());
    test::Signal created;
    test::Signal close;
    test::Signal closed;
    pid_t child = fork();
    if (child == 0) {
        SharedMutex other(m_name);
        if (!other.Create()) {
            _exit(1);
        }
        created.Notify();
        close.Wait();
        other.Close();
        closed.Notify();
        _exit(0);
    }
    ASSERT_TRUE(created.Wait());
    EXPECT_TRUE(mutex.Exists());
    ASSERT_TRUE(mutex.Create());  // takes the child's mutex
    ASSERT_TRUE(mutex.Lock(0));
    EXPECT_FALSE(mutex.Delete());  // the child still has it open
    EXPECT_FALSE(mutex.IsOpen());
    close.Notify();
    ASSERT_TRUE(closed.Wait());
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(mutex.Exists());
    EXPECT_TRUE(mutex.Delete());

    // Create, Open and the name once more, now from this process alone.
    test::LogCapture log;
    EXPECT_FALSE(mutex.Open());
    EXPECT_EQ(log.Count("does not exist"), 1);
    ASSERT_TRUE(mutex.Create());
    EXPECT_FALSE(mutex.Create());
    EXPECT_EQ(log.Count("Failed to create mutex " + m_name + ", already open"), 1);
    EXPECT_FALSE(mutex.Open());
    EXPECT_EQ(log.Count("Failed to open mutex " + m_name + ", already open"), 1);
    EXPECT_TRUE(mutex.Delete());
    EXPECT_FALSE(mutex.Exists());
}

// Users that close at the same moment: one of them is the last and removes
// the name. (Each object holds its own open file description, whose locks
// meet like those of separate processes.)
TEST_F(SharedMutexTest, UsersClosingAtOnceLeaveNoName) {
    constexpr int kUsers = 3;
    constexpr int kRounds = 300;
    int leftBehind = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<SharedMutex>> users;
        for (int i = 0; i < kUsers; ++i) {
            users.push_back(std::make_unique<SharedMutex>(m_name));
            ASSERT_TRUE(users.back()->Create());
        }
        std::barrier together(kUsers);
        std::vector<std::thread> closers;
        for (auto& user : users) {
            closers.emplace_back([&together, &user] {
                together.arrive_and_wait();
                user->Close();
            });
        }
        for (std::thread& closer : closers) {
            closer.join();
        }
        if (SharedMutex(m_name).Exists()) {
            ++leftBehind;
            SharedMutex cleanup(m_name);
            cleanup.Create();
            cleanup.Delete();
        }
    }
    EXPECT_EQ(leftBehind, 0) << "of " << kRounds << " rounds";
}

TEST_F(SharedMutexTest, OperationsWithoutAHold) {
    test::LogCapture log;
    SharedMutex mutex(m_name);
    bool timedOut = true;
    EXPECT_FALSE(mutex.Lock(0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(mutex.Unlock());
    EXPECT_FALSE(mutex.Close());
    EXPECT_EQ(log.Count("Failed to lock mutex " + m_name + ", not open"), 1);
    EXPECT_EQ(log.Count("Failed to unlock mutex " + m_name + ", not open"), 1);
    EXPECT_EQ(log.Size(), 2u);

    ASSERT_TRUE(mutex.Create());
    EXPECT_FALSE(mutex.Unlock());
    EXPECT_EQ(log.Count("Failed to release mutex " + m_name), 1);
    EXPECT_TRUE(mutex.Close());
}

}  // namespace
}  // namespace qv
