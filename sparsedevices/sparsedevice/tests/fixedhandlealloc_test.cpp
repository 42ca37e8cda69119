// The fixed handle allocator: lowest free handle first, reservations, range.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include <sparsedevice/fixedhandlealloc.h>

namespace qv {
namespace {

using Alloc = FixedHandleAlloc<1024>;

// Exercises an allocator of 1024 handles, numbered 0 to 1023, through its return values and its
// set of handles in use. Allocation hands out the lowest free number, and reserved numbers are
// skipped. This helper collects several allocations in order so that tests can compare whole
// sequences.
std::vector<uint64_t> AllocateTimes(Alloc& alloc, int count) {
    std::vector<uint64_t> handles;
    for (int i = 0; i < count; ++i) {
        // Out of range, so a handle that was never written shows up in the comparison.
        uint64_t handle = 9999;
        EXPECT_TRUE(alloc.Allocate(&handle));
        handles.push_back(handle);
    }
    return handles;
}

TEST(FixedHandleAlloc, AllocatesTheLowestFreeHandle) {
    struct Case {
        std::vector<uint64_t> reserved;
        int allocations;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {{}, 3, {0, 1, 2}},
        {{0, 1, 3}, 2, {2, 4}},
        {{5}, 6, {0, 1, 2, 3, 4, 6}},
        {{1023}, 2, {0, 1}},
        {{0, 2, 4}, 3, {1, 3, 5}},
    };
    for (const Case& c : cases) {
        Alloc alloc;
        for (uint64_t handle : c.reserved) {
            ASSERT_TRUE(alloc.Reserve(handle));
        }
        EXPECT_EQ(AllocateTimes(alloc, c.allocations), c.expected);
    }
}

TEST(FixedHandleAlloc, ReservesOnlyFreeHandlesInRange) {
    struct Case {
        uint64_t handle;
        bool reserved;
    };
    Alloc alloc;
    // The rows share one allocator and depend on their order: 1023 and 0 succeed once and are
    // refused the second time.
    const Case cases[] = {
        {1023, true}, {1024, false}, {1023, false}, {0, true}, {UINT64_MAX, false}, {0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(alloc.Reserve(c.handle), c.reserved) << c.handle;
    }
    EXPECT_EQ(alloc.GetAllocatedHandles(), (std::set<uint64_t>{0, 1023}));
}

TEST(FixedHandleAlloc, RefusesWhenFullAndReusesReleasedHandles) {
    Alloc alloc;
    AllocateTimes(alloc, 1024);
    uint64_t handle = 77;
    EXPECT_FALSE(alloc.Allocate(&handle));
    // A refused allocation leaves the caller's variable untouched.
    EXPECT_EQ(handle, 77u);

    EXPECT_TRUE(alloc.Release(500));
    EXPECT_FALSE(alloc.Release(500));
    EXPECT_FALSE(alloc.IsAllocated(500));
    EXPECT_TRUE(alloc.IsAllocated(499));
    // All other handles are taken, so the one released must come back.
    ASSERT_TRUE(alloc.Allocate(&handle));
    EXPECT_EQ(handle, 500u);

    EXPECT_TRUE(alloc.ReleaseAll());
    EXPECT_TRUE(alloc.GetAllocatedHandles().empty());
    EXPECT_TRUE(alloc.ReleaseAll());
}

TEST(FixedHandleAlloc, ReleaseOfAHandleNotInUseChangesNothing) {
    Alloc alloc;
    AllocateTimes(alloc, 3);
    EXPECT_FALSE(alloc.Release(7));
    EXPECT_FALSE(alloc.Release(2048));
    EXPECT_TRUE(alloc.Release(2));
    EXPECT_FALSE(alloc.IsAllocated(2));
    // With 0 and 1 still in use, 2 is the lowest free handle again.
    EXPECT_EQ(AllocateTimes(alloc, 1), std::vector<uint64_t>{2});
    EXPECT_EQ(alloc.GetAllocatedHandles(), (std::set<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace qv
