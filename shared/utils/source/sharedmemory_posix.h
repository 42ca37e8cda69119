// SharedMemoryPosix: SharedMemory on a POSIX shared-memory object (PAGEFILE)
// or a memory-mapped file in the configuration directory (FILE).
#pragma once

#include <systemcalls/owneddescriptor.h>
#include <utils/sharedmemory.h>

namespace qv {

// PAGEFILE memory N: the object "/qv.<uid>.shm.<N, '/' as '_'>", mode 0600,
// at least the allocated size long; its last user removes it on close.
// FILE memory N: the file GetUserConfigDirectory() + "<N, '/' as '_'>_<allocated
// size>", mode 0600. Both are mapped MAP_SHARED. Lengths only ever grow here,
// so a process never shrinks a memory that another one has mapped.
class SharedMemoryPosix : public SharedMemory {
public:
    SharedMemoryPosix() = default;
    SharedMemoryPosix(const std::string& name, uint64_t size, Type type);
    ~SharedMemoryPosix() override;
    SharedMemoryPosix(const SharedMemoryPosix&) = delete;
    SharedMemoryPosix& operator=(const SharedMemoryPosix&) = delete;

    bool Exists() override;
    bool Delete() override;
    bool Open() override;
    bool Create() override;
    bool Resize(uint64_t newSize) override;
    bool Close() override;
    void* Attach(Access access) override;
    bool Detach() override;

private:
    std::string FilePath(uint64_t allocatedSize) const;
    // Opens (creating when asked) the backing file of that allocated size;
    // false, with errno set, on failure.
    bool OpenFile(uint64_t allocatedSize, bool create);
    // Opens or creates the backing file of that allocated size and grows it
    // to that length; logs, closes and returns false on failure.
    bool CreateBackingFile(uint64_t allocatedSize);
    // Grows the open file or object to at least allocatedSize bytes; false,
    // with errno set, on failure.
    bool EnsureLength(uint64_t allocatedSize);
    void CloseDescriptor();

    OwnedDescriptor m_fd;     // the open backing file or object; empty while closed
    int m_openerPid = 0;      // the process that opened m_fd
    std::string m_basePath;   // FILE: config directory + name with '/' as '_'
    std::string m_objectName; // PAGEFILE: the shared-memory object's name
};

}  // namespace qv
