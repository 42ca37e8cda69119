// SharedMutex: a mutex with a system-wide name, through which processes take
// turns on a shared memory.
#pragma once

#include <cstdint>
#include <string>

#include <systemcalls/owneddescriptor.h>

namespace qv {

// A named, process-shared, recursive mutex. Holds belong to threads: the
// thread that locked must unlock, and may lock again (each lock needs its own
// unlock). When a holder dies, the next locker is granted the mutex (with a
// warning) and the guarded data is whatever the holder left.
//
// Several threads may Lock and Unlock one object at once; Create, Open, Close
// and Delete change the object and must not run while other threads use it.
// Every operation reports failure by false and one error line; a time-out is
// not an error and is reported only through timedOut.
class SharedMutex {
public:
    SharedMutex() = default;
    explicit SharedMutex(const std::string& name) : m_name(name) {}
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // Creates the named mutex, or takes the one of that name that exists; the
    // caller does not hold it afterwards.
    bool Create();
    // Opens an existing named mutex.
    bool Open();
    // Whether a mutex of this name exists; leaves this object alone.
    bool Exists() const;
    // Closes this object, then reports whether the name has gone (false while
    // another process still has the mutex open).
    bool Delete();
    // Gives up every hold of the calling thread and closes; false when not
    // open.
    bool Close();

    // Waits at most timeoutMs milliseconds; 0xFFFFFFFF or more waits without
    // limit. *timedOut (when given) is set to false first, to true on a
    // time-out.
    bool Lock(uint64_t timeoutMs, bool* timedOut = nullptr);
    bool Lock();
    // Releases one hold of the calling thread (refused without one); timeoutMs is not used.
    bool Unlock(uint64_t timeoutMs, bool* timedOut = nullptr);
    bool Unlock();

    bool IsOpen() const { return m_shared != nullptr; }
    const std::string& GetName() const { return m_name; }

    static constexpr uint64_t kInfinite = 0xFFFFFFFFull;

private:
    struct Shared;

    bool OpenOrCreate(bool create, const char* action);

    OwnedDescriptor m_fd;         // the shared-memory object; empty while not open
    int m_openerPid = 0;          // the process that opened m_fd
    Shared* m_shared = nullptr;   // its mapping; null while not open
    std::string m_name;
};

}  // namespace qv
