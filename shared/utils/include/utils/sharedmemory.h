// SharedMemory: a named block of memory that several processes map at once,
// and its factories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// A memory is either PAGEFILE (a POSIX shared-memory object, gone once the
// last process has closed it) or FILE (a file in the user's configuration
// directory whose content stays between runs). The size is part of a FILE
// memory's identity: another size is another file. All processes that share
// a memory agree on its name, type and size.
//
// Guards nothing by itself: users hold the memory's named SharedMutex while
// attached. Not safe for use from two threads at once. Operations report
// failure by their result and one error line; none throws.
class SharedMemory {
public:
    enum Access : int32_t {
        None = 0,
        Read = 1,
        ReadWrite = 2,
        Write = 3,  // mapped for reading and writing, as ReadWrite
    };

    enum Type : int32_t {
        DEFAULT = 0,  // taken as PAGEFILE
        FILE = 1,
        PAGEFILE = 2,  // also every other value but FILE
    };

    virtual ~SharedMemory() = default;

    // A memory of this name, type and size is present: for FILE its backing
    // file of this size is on disk, for PAGEFILE its object exists.
    virtual bool Exists() = 0;
    // Closes and, for FILE, deletes every size's backing file of this name.
    virtual bool Delete() = 0;
    // Opens an existing memory.
    virtual bool Open() = 0;
    // Creates the memory, or takes the one that exists.
    virtual bool Create() = 0;
    // Only while open and not attached. On failure the memory is closed.
    virtual bool Resize(uint64_t newSize) = 0;
    // True when a memory was open.
    virtual bool Close() = 0;
    // The view of GetSize() bytes, or null (not open, None, or the map
    // failed). Attaching with another mode remaps; with the same mode gives
    // the same view. Valid until Detach, Close, Delete, Resize or destruction.
    virtual void* Attach(Access access) = 0;
    // False when nothing was attached.
    virtual bool Detach() = 0;

    bool IsAttached() const { return m_data != nullptr; }
    Access GetAccess() const { return m_access; }

    const std::string& GetName() const { return m_name; }
    uint64_t GetSize() const { return m_size; }
    // The size raised to whole pages (a size of 0 gives one page); 0 while
    // closed.
    uint64_t GetAllocatedSize() const { return m_allocatedSize; }
    void* GetData() const { return m_data; }
    Type GetType() const { return m_type; }

protected:
    SharedMemory() = default;
    SharedMemory(const std::string& name, uint64_t size, Type type) : m_name(name), m_size(size), m_type(type) {}

    std::string m_name;
    uint64_t m_size = 0;           // bytes
    uint64_t m_allocatedSize = 0;  // bytes, whole pages
    void* m_data = nullptr;
    Access m_access = None;
    Type m_type = DEFAULT;
};

// A new, not yet opened memory; a type of 0 is taken as PAGEFILE.
std::shared_ptr<SharedMemory> CreateSharedMemory(const std::string& name, uint64_t size, int type);

// Copies size bytes into a shared memory that other processes read. Large
// copies bypass the cache: the destination's lines usually sit in a reader's
// cache, and ordinary stores would first fetch every line from there (here
// over three times slower than streaming it). Any alignment; the ranges must
// not overlap.
void CopyIntoSharedMemory(void* destination, const void* source, size_t size);
// The same as a plain pointer that the caller owns.
SharedMemory* NewSharedMemory(const std::string& name, uint64_t size, int type);
// True only for FILE (1).
bool IsFileBackedType(int type);
// Removes the names of this user's paging-file memories and shared mutexes
// whose names start with prefix: what a process that was killed leaves
// behind. Processes that still have one open keep it until they close it.
void RemoveSharedObjectsStartingWith(const std::string& prefix);

}  // namespace qv
