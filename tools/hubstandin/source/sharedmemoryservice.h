// SharedMemoryService: the shared-memory blocks the hub owns for its clients,
// each a memory object, a generation object and a mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "portablesharedmemoryconfiguration.pb.h"

#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace standin {

struct MemoryBlock {
    std::string name;
    uint64_t size = 0;  // bytes
    bool resizable = false;
    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    // Held open while the block lives, so that the objects stay.
    std::shared_ptr<qv::SharedMemory> memory;
    std::shared_ptr<qv::SharedMemory> generation;
    std::unique_ptr<qv::SharedMutex> mutex;
    // Set while the block is portable.
    std::optional<qv::hvx::PortableSharedMemoryConfiguration> configuration;
};

// Objects are made with this system's SharedMemory and SharedMutex, the way
// the shared-memory accessor opens them: the memory of a resizable block is a
// FILE memory, of any other block a PAGEFILE one; the generation is an 8-byte
// PAGEFILE memory holding a 64-bit counter; the mutex is a named SharedMutex.
// Object names are the prefix, a serial number and a suffix, never the
// block's name, so that any block name is safe. Used on the hub's thread only.
class SharedMemoryService {
public:
    // Larger blocks are refused.
    static constexpr uint64_t kMaximumSize = uint64_t{1} << 30;
    // How long a resize waits for the block's mutex to copy the content.
    static constexpr uint64_t kResizeLockTimeoutMs = 200;

    // prefix: unique to this hub instance (name and process id).
    explicit SharedMemoryService(std::string prefix) : m_prefix(std::move(prefix)) {}
    // Deletes every block.
    ~SharedMemoryService();
    SharedMemoryService(const SharedMemoryService&) = delete;
    SharedMemoryService& operator=(const SharedMemoryService&) = delete;

    const MemoryBlock* Find(const std::string& name) const;

    // Each returns false with the reason in error.
    bool Create(const std::string& name, uint64_t size, bool resizable, std::string& error);
    // A new memory object under a new name, holding the old content up to the
    // smaller size; the generation and the mutex stay.
    bool Resize(const std::string& name, uint64_t size, std::string& error);
    bool Delete(const std::string& name, std::string& error);
    // Null clears the configuration.
    bool SetConfiguration(const std::string& name, const qv::hvx::PortableSharedMemoryConfiguration* configuration,
                          std::string& error);
    void DeleteAll();

private:
    std::string NextObjectName();
    std::shared_ptr<qv::SharedMemory> MakeMemory(const std::string& objectName, uint64_t size, bool resizable,
                                                 std::string& error);
    static void Release(MemoryBlock& block);

    std::string m_prefix;
    uint64_t m_serial = 0;
    std::map<std::string, MemoryBlock> m_blocks;
};

}  // namespace standin
