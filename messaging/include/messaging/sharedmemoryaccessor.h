// SharedMemoryAccessor: one process's handle on a shared buffer that the hub
// owns (memory, generation counter and mutex), and SharedMemoryReadLock, the
// scoped reader lock over it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace qv {

namespace bd {
class BufferDescriptor;
}
namespace hvx {
class PortableSharedMemoryConfiguration;
}

class AMessagePipeRequestReply;
class AMessagePipeEventSender;
class ISharedBufferProducer;

// A buffer is three named objects whose names the hub chooses: the memory, an
// 8-byte generation counter (one uint64 in host byte order, raised by exactly
// one per completed write) and a mutex that guards both. A resizable buffer's
// memory is file-backed, any other lives in the page file.
//
// Used by one thread, the owner of its hub pipe; no in-process lock. The
// mutex is the only lock across threads and processes, and its holds belong
// to the locking thread. Time-outs are milliseconds; kWaitForeverMs waits
// without limit. The accessor never deletes the buffer at the hub.
class SharedMemoryAccessor {
public:
    // A write range's size that means "from the offset to the end".
    static constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();
    // How long the generation wait sleeps between looks at the counter.
    static constexpr int64_t kGenerationPollMs = 50;
    // Hub requests that resize or change the configuration.
    static constexpr int64_t kHubRequestTimeoutMs = 15000;
    // How long the constructor waits for the server registry.
    static constexpr uint64_t kRegistryTimeoutMs = 3000;

    // The form every channel uses. hubPipe (may be null, not owned) is a
    // request/reply client to the hub; the hub's memory-event address is
    // looked up in the server registry for the write announcements. Opens
    // nothing yet.
    SharedMemoryAccessor(AMessagePipeRequestReply* hubPipe, const std::string& name, bool resizable);
    // Without a hub: opens the named objects at once (see Init).
    SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                         const std::string& generationName, const std::string& mutexName, bool resizable);
    // Unlocks when locked and closes whatever is open.
    ~SharedMemoryAccessor();
    SharedMemoryAccessor(const SharedMemoryAccessor&) = delete;
    SharedMemoryAccessor& operator=(const SharedMemoryAccessor&) = delete;

    // The buffer is open, or could be opened now (with a hub pipe: found at
    // the hub).
    bool Exists();
    // Asks the hub to create the buffer; a buffer the hub already has is
    // opened instead. configuration (may be null) makes it portable; null
    // makes it not portable. Needs the hub pipe.
    bool Create(uint64_t size, const hvx::PortableSharedMemoryConfiguration* configuration);
    // Asks the hub to resize a resizable buffer (creating it when the hub does
    // not know it) and reopens it. Needs the hub pipe.
    bool Resize(uint64_t size);
    // Finds the buffer at the hub and reopens it under the names it reports.
    bool Reset();
    // Drops the open objects and opens these.
    bool Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
               const std::string& mutexName);
    // Opens the mutex, the memory and the counter (never creates them).
    bool Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
              const std::string& mutexName);

    // The memory's size in bytes after Exists; 0 when there is no memory.
    uint64_t GetSize();

    // Takes the mutex within the time-out and maps the memory in the access
    // mode. Null when the mutex was not taken (timedOut, when given, tells a
    // time-out) or the memory could not be mapped; the accessor then does not
    // hold the mutex. While locked, a second Lock only maps in the new mode.
    void* Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut = nullptr);
    // The same, for a portable buffer after waiting until the counter reaches
    // wantedGeneration (a later value is granted at once). generation receives
    // the counter as last seen. The whole wait, mutex included, is bounded by
    // the time-out. A wantedGeneration of 0, or a buffer that is not portable,
    // is the plain Lock.
    void* Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t& generation, int64_t timeoutMs,
               bool* timedOut = nullptr);
    bool IsLocked() const { return m_locked; }

    // While locked: the counter; otherwise 0 with a warning.
    uint64_t Generation();
    // While locked for writing: the generation the next writer unlock will
    // give (the counter plus one, nothing stored); otherwise 0 with a warning.
    uint64_t NextGeneration();

    // Reader unlock: unmaps the memory and releases the mutex. Returns true
    // when unmapping or releasing failed, false otherwise (also when not
    // locked, which is logged).
    bool Unlock();
    // Writer unlock of bytes [offset, offset + size) (size kToEnd: to the end):
    // raises the counter, announces the write to the hub for a portable buffer,
    // unlocks, then hands descriptor, generation and range to the producer (may
    // be null). A read-only lock or a range outside the memory is refused (false)
    // and the lock stays held. Otherwise as the reader unlock.
    bool Unlock(ISharedBufferProducer* producer, const bd::BufferDescriptor& descriptor, uint64_t offset,
                uint64_t size);

    // Whether the buffer is portable; with a hub pipe, asks the hub and copies
    // its configuration into configuration (emptied when not portable).
    bool GetConfiguration(hvx::PortableSharedMemoryConfiguration& configuration);
    // Marks the buffer portable with the configuration, or not portable with
    // null. False when the hub did not answer.
    bool SetConfiguration(const hvx::PortableSharedMemoryConfiguration* configuration);

    const std::string& GetName() const { return m_name; }
    bool IsPortable() const { return m_portable; }
    bool IsResizable() const { return m_resizable; }

private:
    // The caller checked there is a memory object.
    void* LockAndAttach(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut);
    // Maps the memory; when that fails and tookMutex, releases the mutex again.
    void* AttachLocked(SharedMemory::Access access, bool tookMutex);
    // Reads the counter; false when it cannot be mapped.
    bool ReadGeneration(uint64_t& value);
    // Unmaps and releases; true when either failed.
    bool Release();
    const std::string& MemoryName() const;

    AMessagePipeRequestReply* m_hubPipe = nullptr;     // not owned
    AMessagePipeEventSender* m_eventSender = nullptr;  // the provider's
    std::string m_name;
    std::unique_ptr<SharedMutex> m_mutex;  // never null
    std::shared_ptr<SharedMemory> m_memory;
    std::shared_ptr<SharedMemory> m_generation;
    bool m_resizable = false;
    bool m_portable = false;
    bool m_opened = false;
    bool m_locked = false;
};

// Locks an accessor for reading at a generation for the lifetime of the
// object. A null accessor gives no memory.
class SharedMemoryReadLock {
public:
    SharedMemoryReadLock(SharedMemoryAccessor* accessor, uint64_t wantedGeneration, uint64_t& generation,
                         int64_t timeoutMs, bool* timedOut = nullptr);
    ~SharedMemoryReadLock();
    SharedMemoryReadLock(const SharedMemoryReadLock&) = delete;
    SharedMemoryReadLock& operator=(const SharedMemoryReadLock&) = delete;

    // The mapped memory, read-only, or null when not locked.
    const void* GetMemory() const { return m_memory; }

private:
    SharedMemoryAccessor* m_accessor;
    const void* m_memory;
};

}  // namespace qv
