// Test points: named places in the code where a test acts on the thread that
// reaches them (holds it until another thread has made a change, or makes
// the change itself), so that an interleaving of threads the test checks
// happens on every run instead of by chance.
//
// Without a handler a point costs one load of a null pointer and a branch.
// The handler is process-wide; only the test support
// (utilstestsupport/testpoints.h) sets it, and restores it.
#pragma once

#include <atomic>

namespace qv {

// name: the point's name, a string literal; subject: the object the point is
// about (a node, a block, a tracker), or null. Called on the thread that
// reached the point, with no lock of the caller's held unless the point's
// comment says so.
using TestPointHandler = void (*)(const char* name, const void* subject);

namespace testpointdetail {
extern std::atomic<TestPointHandler> g_handler;
}  // namespace testpointdetail

inline void ReachTestPoint(const char* name, const void* subject = nullptr) {
    const TestPointHandler handler = testpointdetail::g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) [[unlikely]] {
        handler(name, subject);
    }
}

// Sets the handler (null: none) and returns the one before.
TestPointHandler SetTestPointHandler(TestPointHandler handler);

}  // namespace qv
