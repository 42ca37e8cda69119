// Interrupted calls are made again and nothing else is; an owned descriptor
// is closed exactly once, by its last owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>

namespace qv {
namespace {

// Probes a descriptor number with a harmless fcntl, which fails once the number is closed. The
// retry test needs no descriptor: a lambda plays back a list of errno values in place of a system
// call. The ownership test follows the two ends of a real pipe through moves, duplication, release
// and reset, and probes the plain numbers to see when the kernel closes them.
bool IsOpen(int descriptor) { return descriptor >= 0 && fcntl(descriptor, F_GETFD) != -1; }

TEST(RetryInterrupted, MakesTheCallAgainOnlyWhileASignalInterruptedIt) {
    struct Case {
        const char* what;
        std::vector<int> errors;  // the error of each try; 0: it succeeds
        int tries;
        int error;
        std::string text;
    } cases[] = {
        {"succeeds at once", {0}, 1, 0, ""},
        {"interrupted twice, then succeeds", {EINTR, EINTR, 0}, 3, 0, ""},
        {"interrupted, then fails", {EINTR, EBADF}, 2, EBADF, "read: Bad file descriptor"},
        {"would block", {EAGAIN}, 1, EAGAIN, "read: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int tries = 0;
        const auto result = RetryInterrupted("read", [&]() -> ssize_t {
            // Each call consumes one entry, so tries ends as the number of calls made: EINTR,
            // EINTR, 0 gives three.
            const int error = c.errors[static_cast<size_t>(tries++)];
            errno = error;
            return error == 0 ? 42 : -1;
        });
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(result.Failed(), c.error != 0);
        EXPECT_EQ(result.Error(), c.error);
        EXPECT_EQ(result.Get(), c.error == 0 ? 42 : -1);
        EXPECT_EQ(result.ErrorText(), c.text);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << "errno stays the call's";
        }
    }
}

TEST(OwnedDescriptor, IsClosedOnceByItsLastOwner) {
    static_assert(!std::is_copy_constructible_v<OwnedDescriptor> && !std::is_copy_assignable_v<OwnedDescriptor>);
    static_assert(std::is_nothrow_move_constructible_v<OwnedDescriptor>);
    OwnedDescriptor readEnd;
    OwnedDescriptor writeEnd;
    ASSERT_TRUE(OpenPipe(O_CLOEXEC, &readEnd, &writeEnd));
    // Kept as a plain number, so it can still be probed when no owner is left.
    const int number = readEnd.Get();
    {
        // The block ends the lives of both owners; only the last one still holds the number, so it
        // alone closes it.
        OwnedDescriptor moved(std::move(readEnd));
        EXPECT_FALSE(readEnd.IsValid());
        OwnedDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.Get(), number);
        EXPECT_TRUE(IsOpen(number));
    }
    EXPECT_FALSE(IsOpen(number)) << "closed with its last owner";

    OwnedDescriptor copy = writeEnd.Duplicate();
    ASSERT_TRUE(copy.IsValid());
    EXPECT_NE(copy.Get(), writeEnd.Get());
    // Close-on-exec belongs to the descriptor, not to the open file, so the duplicate needs its
    // own flag.
    EXPECT_EQ(fcntl(copy.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Until the Reset below, no object would close this number.
    const int handedOver = copy.Release();
    EXPECT_FALSE(copy.IsValid());
    EXPECT_TRUE(IsOpen(handedOver)) << "released, not closed";
    copy.Reset(handedOver);
    copy.Reset(handedOver);  // the same number again changes nothing
    EXPECT_TRUE(IsOpen(handedOver));
    EXPECT_TRUE(copy.Close());
    EXPECT_FALSE(IsOpen(handedOver));
    EXPECT_TRUE(copy.Close()) << "nothing held, nothing closed";

    // Any negative number is stored as -1, meaning none.
    EXPECT_FALSE(OwnedDescriptor(-5).IsValid());
    EXPECT_FALSE(OwnedDescriptor::DuplicateOf(-1).IsValid());
}

}  // namespace
}  // namespace qv
