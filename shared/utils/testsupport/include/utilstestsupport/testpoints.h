// Forces an interleaving of threads at the code's test points
// (utils/testpoint.h): a test names the point (and the object it is about)
// and what happens on the thread that reaches it, typically that the thread
// is held there until the test has made another thread change what it
// reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

// A place where one thread waits, once it arrived, until the test releases
// it: a thread held at a test point, or a test double's call held until the
// test has made its change. Any thread may call.
class ThreadHold {
public:
    // On the arriving thread: says it arrived, then waits for Release (a
    // test failure when none comes within a long limit: the test forgot it).
    void Hold();
    // True once a thread arrived; false when none did within timeoutMs
    // (scaled as the test support's waits are).
    bool WaitArrived(int64_t timeoutMs = 10000);
    bool HasArrived();
    // Lets the held thread (or the one still to come) go on at once.
    void Release();

private:

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_released = false;
};

// While it lives, the process's test points run its actions; at most one
// lives at a time. Its end restores the points to doing nothing, releases
// every hold and waits for the actions under way.
class TestPointSchedule {
public:
    TestPointSchedule();
    ~TestPointSchedule();
    TestPointSchedule(const TestPointSchedule&) = delete;
    TestPointSchedule& operator=(const TestPointSchedule&) = delete;

    // action runs on each of the next `times` threads that reach the point
    // name about subject (any subject when null), in the order of arrival;
    // later arrivals pass as without a schedule.
    void At(const std::string& name, const void* subject, std::function<void()> action, int times = 1);
    // The next thread that reaches the point about subject is held there.
    std::shared_ptr<ThreadHold> HoldAt(const std::string& name, const void* subject = nullptr);

private:
    struct Entry {
        std::string name;
        const void* subject;
        std::function<void()> action;
        int remaining;
    };
    static void Handle(const char* name, const void* subject);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<Entry> m_entries;
    std::vector<std::shared_ptr<ThreadHold>> m_holds;
    int m_running = 0;  // actions under way
};

// For a section that a lock must keep whole: whether other, run on a thread
// of its own while a thread is held at a point inside the section, finishes
// before the held thread goes on. A sound section makes it wait for the
// release, so it is given windowMs (scaled) to show that it does not finish,
// then the hold is released and other is waited for. True when it finished
// inside the window: the section was not kept whole.
bool FinishesWhileHeld(ThreadHold& hold, const std::function<void()>& other, int64_t windowMs = 200);

}  // namespace qv::test
