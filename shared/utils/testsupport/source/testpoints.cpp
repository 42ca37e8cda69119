// TestPointSchedule: the process's test-point handler while a schedule lives.
#include <utilstestsupport/testpoints.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <utils/testpoint.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {

namespace {

// The living schedule; guarded by g_activeMutex, which is never held while
// an action runs.
std::mutex g_activeMutex;
// Null while no schedule is active, which makes Handle return at once.
TestPointSchedule* g_active = nullptr;

// How long a held thread waits for its release before the test is failed.
constexpr int64_t kHoldLimitMs = 30000;

}  // namespace

// Returns at once if the thread arrived earlier; false means the scaled timeout ran out first.
bool ThreadHold::WaitArrived(int64_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ScaledWaitMs(timeoutMs)), [this] { return m_arrived; });
}

bool ThreadHold::HasArrived() {
    std::lock_guard lock(m_mutex);
    return m_arrived;
}

// The flag stays set, so a Hold that starts after the release passes straight through.
void ThreadHold::Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

void ThreadHold::Hold() {
    std::unique_lock lock(m_mutex);
    m_arrived = true;
    m_changed.notify_all();
    // The wait gives up m_mutex, which lets Release in. On timeout the test fails but the thread
    // goes on instead of hanging.
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(ScaledWaitMs(kHoldLimitMs)),
                            [this] { return m_released; })) {
        ADD_FAILURE() << "a held thread was never released";
    }
}

TestPointSchedule::TestPointSchedule() {
    std::lock_guard lock(g_activeMutex);
    if (g_active != nullptr) {
        // Entries added to this one never run, because Handle looks only at g_active.
        ADD_FAILURE() << "a second test-point schedule while one lives; this one does nothing";
        return;
    }
    g_active = this;
    SetTestPointHandler(&TestPointSchedule::Handle);
}

TestPointSchedule::~TestPointSchedule() {
    {
        std::lock_guard lock(g_activeMutex);
        // A refused schedule must leave the living one's handler in place.
        if (g_active != this) {
            return;
        }
        SetTestPointHandler(nullptr);
        g_active = nullptr;
    }
    // With g_active cleared no new action can start. Holds are released before the wait because a
    // thread still in Hold keeps m_running above zero.
    std::unique_lock lock(m_mutex);
    m_entries.clear();
    for (const std::shared_ptr<ThreadHold>& hold : m_holds) {
        hold->Release();
    }
    m_idle.wait(lock, [this] { return m_running == 0; });
}

void TestPointSchedule::At(const std::string& name, const void* subject, std::function<void()> action, int times) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry{name, subject, std::move(action), times});
}

std::shared_ptr<ThreadHold> TestPointSchedule::HoldAt(const std::string& name, const void* subject) {
    auto hold = std::make_shared<ThreadHold>();
    {
        // Listed before the entry exists, so the destructor can release any thread that reaches
        // it. The scope ends first because At locks m_mutex itself.
        std::lock_guard lock(m_mutex);
        m_holds.push_back(hold);
    }
    At(name, subject, [hold] { hold->Hold(); });
    return hold;
}

void TestPointSchedule::Handle(const char* name, const void* subject) {
    TestPointSchedule* schedule = nullptr;
    std::function<void()> action;
    {
        std::lock_guard activeLock(g_activeMutex);
        schedule = g_active;
        if (schedule == nullptr) {
            return;
        }
        std::lock_guard lock(schedule->m_mutex);
        for (auto entry = schedule->m_entries.begin(); entry != schedule->m_entries.end(); ++entry) {
            // The first match in order of adding wins, one per hit; a null entry subject matches
            // any subject.
            if (entry->name == name && (entry->subject == nullptr || entry->subject == subject)) {
                action = entry->action;
                // With times 2 the first hit leaves 1 and the second erases the entry; 0 still
                // runs once. The action was copied first, as erasing destroys the entry's own.
                if (--entry->remaining <= 0) {
                    schedule->m_entries.erase(entry);
                }
                break;
            }
        }
        if (!action) {
            return;
        }
        // Counted before the active lock goes: the schedule's end waits for it.
        ++schedule->m_running;
    }
    // Runs with no lock held, so an action may block or add entries.
    action();
    std::lock_guard lock(schedule->m_mutex);
    --schedule->m_running;
    schedule->m_idle.notify_all();
}

bool FinishesWhileHeld(ThreadHold& hold, const std::function<void()>& other, int64_t windowMs) {
    std::future<void> done = std::async(std::launch::async, other);
    const bool finished =
        done.wait_for(std::chrono::milliseconds(ScaledWaitMs(windowMs))) == std::future_status::ready;
    // Released before get, which would otherwise wait forever if other is blocked by the held
    // thread.
    hold.Release();
    done.get();
    return finished;
}

}  // namespace qv::test
