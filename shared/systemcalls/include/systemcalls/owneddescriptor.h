// OwnedDescriptor: a file descriptor with one owner, closed once when the
// owner lets it go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv {

// Every descriptor this project opens or receives (files, shared memory,
// sockets, pipes, eventfds, pidfds, memfds, exported GPU memory and
// semaphores) is held by one of these. Move-only: the moved-from object holds
// nothing. Not thread-safe; one owner at a time.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    // Takes descriptor over; a negative one means none.
    explicit OwnedDescriptor(int descriptor) : m_descriptor(descriptor < 0 ? -1 : descriptor) {}
    ~OwnedDescriptor() { Close(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : m_descriptor(other.Release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    // The number, still owned here; -1 when none is held.
    int Get() const { return m_descriptor; }
    bool IsValid() const { return m_descriptor >= 0; }
    explicit operator bool() const { return IsValid(); }

    // Hands the number over to the caller, who closes it; -1 when none.
    int Release() { return std::exchange(m_descriptor, -1); }
    // Closes what is held and takes descriptor (negative: none) over.
    void Reset(int descriptor = -1) {
        if (descriptor != m_descriptor) {
            Close();
            m_descriptor = descriptor < 0 ? -1 : descriptor;
        }
    }
    // Closes what is held; false when close reported an error (a write that
    // did not reach the file, say). The descriptor is gone either way, so it
    // is never closed twice: an interrupted close is not made again, the
    // number may already name another file.
    bool Close() {
        const int descriptor = std::exchange(m_descriptor, -1);
        return descriptor < 0 || ::close(descriptor) == 0;
    }

    // A new descriptor of the same open file, closed on exec; empty (errno
    // set) when none can be made or none is held.
    OwnedDescriptor Duplicate() const { return DuplicateOf(m_descriptor); }
    // A new descriptor of the file descriptor names, which stays the
    // caller's; empty (errno set) on failure.
    static OwnedDescriptor DuplicateOf(int descriptor) {
        if (descriptor < 0) {
            errno = EBADF;
            return OwnedDescriptor();
        }
        return OwnedDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    }

private:
    int m_descriptor = -1;
};

// Both ends of a new pipe (pipe2 flags: O_CLOEXEC, O_NONBLOCK); false, errno
// set and both empty when none can be made.
inline bool OpenPipe(int flags, OwnedDescriptor* readEnd, OwnedDescriptor* writeEnd) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, flags) != 0) {
        readEnd->Reset();
        writeEnd->Reset();
        return false;
    }
    readEnd->Reset(ends[0]);
    writeEnd->Reset(ends[1]);
    return true;
}

}  // namespace qv
