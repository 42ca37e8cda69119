// The ring buffer: overwriting when full, taking from either end, resizing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <utils/circularbuffer.h>

#include "recordinglog.h"

namespace qv {
namespace {

// Pushes first to last.
void PushRange(CircularBuffer<int>& buffer, int first, int last) {
    // With last below first nothing is pushed, so the case of 0 pushes leaves the buffer empty.
    for (int i = first; i <= last; ++i) {
        buffer.Push(i);
    }
}

// Takes everything, oldest first.
std::vector<int> Drain(CircularBuffer<int>& buffer) {
    std::vector<int> items;
    int item = 0;
    // PopFront returns false once nothing is left, which ends the loop. The caller's buffer is
    // emptied, so its size must be checked before this call.
    while (buffer.PopFront(item)) {
        items.push_back(item);
    }
    return items;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> items;
    for (int i = first; i <= last; ++i) {
        items.push_back(i);
    }
    return items;
}

TEST(CircularBuffer, KeepsTheNewestItemsInOrder) {
    struct Case {
        int pushes;
        std::vector<int> expected;
    };
    // A default buffer holds 20 items, so the cases lie on both sides of that: 20 pushes drop
    // nothing, 21 drop the 1, and 45 go round more than twice, leaving 45 - 20 + 1 = 26 as the
    // oldest.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {20, Range(1, 20)},
        {21, Range(2, 21)},
        {25, Range(6, 25)},
        {45, Range(26, 45)},
    };
    for (const Case& c : cases) {
        CircularBuffer<int> buffer;
        PushRange(buffer, 1, c.pushes);
        EXPECT_EQ(buffer.Size(), c.expected.size()) << c.pushes;
        EXPECT_EQ(Drain(buffer), c.expected) << c.pushes;
    }
}

TEST(CircularBuffer, TakesFromBothEnds) {
    CircularBuffer<int> buffer;
    // 25 pushes into 20 slots overwrite 1 to 5, which leaves 6 at the front and 25 at the back.
    PushRange(buffer, 1, 25);
    int item = 0;
    ASSERT_TRUE(buffer.PopBack(item));
    EXPECT_EQ(item, 25);
    ASSERT_TRUE(buffer.PopFront(item));
    EXPECT_EQ(item, 6);
    EXPECT_EQ(Drain(buffer), Range(7, 24));
    // No push made this value: it shows that a pop from an empty buffer leaves its target alone.
    item = -1;
    EXPECT_FALSE(buffer.PopFront(item));
    EXPECT_FALSE(buffer.PopBack(item));
    EXPECT_EQ(item, -1);
    // Wrapped indexes keep working after the buffer ran empty.
    PushRange(buffer, 100, 102);
    ASSERT_TRUE(buffer.PopBack(item));
    EXPECT_EQ(item, 102);
    EXPECT_EQ(Drain(buffer), (std::vector<int>{100, 101}));
}

TEST(CircularBuffer, ResizesKeepingTheNewest) {
    test::RecordingLog log;
    CircularBuffer<int> buffer;
    PushRange(buffer, 1, 25);

    // Of the 6 to 25 held here only 21 to 25 stay.
    buffer.Resize(5);
    EXPECT_EQ(buffer.Capacity(), 5u);
    EXPECT_EQ(buffer.Size(), 5u);
    buffer.Push(26);  // displaces 21, the oldest kept
    buffer.Resize(20);
    EXPECT_EQ(buffer.Capacity(), 20u);
    // Zero is refused, and so is the capacity the buffer already has. Each call logs one warning
    // and leaves 22 to 26 in place.
    buffer.Resize(0);
    buffer.Resize(20);
    EXPECT_EQ(buffer.Capacity(), 20u);
    EXPECT_EQ(Drain(buffer), Range(22, 26));

    buffer.Resize(3);  // empty: keeps nothing and still works
    PushRange(buffer, 1, 4);
    EXPECT_EQ(Drain(buffer), Range(2, 4));

    std::vector<test::RecordingLog::Entry> expected = {
        {kLogWarning, "Resize ignored. Reason: capacity is zero"},
        {kLogWarning, "Resize ignored. Reason: new capacity is identical to current"},
    };
    EXPECT_EQ(log.Entries(), expected);
}

TEST(CircularBuffer, ZeroCapacityFallsBackToTheDefault) {
    test::RecordingLog log;
    CircularBuffer<int> buffer(0);
    EXPECT_EQ(buffer.Capacity(), 20u);
    std::vector<test::RecordingLog::Entry> expected = {
        {kLogWarning, "Zero capacity passed to circular buffer. Using the default of 20 instead."},
    };
    EXPECT_EQ(log.Entries(), expected);
}

TEST(CircularBuffer, ReleasesWhatItDropsAndClears) {
    auto shared = std::make_shared<int>(7);
    {
        CircularBuffer<std::shared_ptr<int>> buffer(2);
        buffer.Push(shared);
        buffer.Push(shared);
        EXPECT_EQ(shared.use_count(), 3);
        buffer.Push(std::make_shared<int>(8));  // overwrites one reference
        EXPECT_EQ(shared.use_count(), 2);
        std::shared_ptr<int> out;
        buffer.PopBack(out);  // the popped slot is emptied
        out.reset();
        buffer.Resize(1);  // keeps the newest: the remaining shared reference
        EXPECT_EQ(shared.use_count(), 2);
        buffer.Clear();
        EXPECT_EQ(shared.use_count(), 1);
        // Pushed again so that the buffer's destruction at the end of the block has a reference to
        // give back: the count goes from 1 to 2 and returns to 1.
        buffer.Push(shared);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace qv
