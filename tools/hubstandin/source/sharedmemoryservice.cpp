// The hub's shared-memory blocks.
#include "sharedmemoryservice.h"

#include <algorithm>
#include <cstring>

#include "hublog.h"

namespace standin {

namespace {

// The generation object holds one 64-bit counter, so it is 8 bytes whatever the size of the block.
constexpr uint64_t kGenerationSize = sizeof(uint64_t);

}  // namespace

// Deletes the named objects explicitly instead of only dropping the pointers to them.
SharedMemoryService::~SharedMemoryService() { DeleteAll(); }

// The pointer leads into m_blocks, or is null for an unknown name. Do not keep it past Delete or
// DeleteAll; Resize changes the block in place.
const MemoryBlock* SharedMemoryService::Find(const std::string& name) const {
    auto found = m_blocks.find(name);
    return found == m_blocks.end() ? nullptr : &found->second;
}

// The serial rises on every call, even if the creation that follows fails, so names do not repeat
// within one service. With m_serial at 4 the next name ends in ".shm5".
std::string SharedMemoryService::NextObjectName() { return m_prefix + ".shm" + std::to_string(++m_serial); }

// Returns null and fills error on failure. Resizable blocks are backed by a file, others by the
// page file.
std::shared_ptr<qv::SharedMemory> SharedMemoryService::MakeMemory(const std::string& objectName, uint64_t size,
                                                                  bool resizable, std::string& error) {
    auto memory = qv::CreateSharedMemory(objectName, size, resizable ? qv::SharedMemory::FILE
                                                                     : qv::SharedMemory::PAGEFILE);
    if (!memory || !memory->Create()) {
        error = "cannot create shared memory object " + objectName;
        return nullptr;
    }
    return memory;
}

// Builds memory, generation and mutex in that order, each only if the one before succeeded, so
// error keeps the message of the first failure. The block enters m_blocks only when all three
// exist.
bool SharedMemoryService::Create(const std::string& name, uint64_t size, bool resizable, std::string& error) {
    if (m_blocks.count(name) != 0) {
        error = "shared memory " + name + " exists";
        return false;
    }
    // The limit is inclusive: a size of exactly kMaximumSize passes.
    if (size > kMaximumSize) {
        error = "shared memory " + name + " too large: " + std::to_string(size) + " bytes";
        return false;
    }
    MemoryBlock block;
    block.name = name;
    block.size = size;
    block.resizable = resizable;
    const std::string base = NextObjectName();
    block.memoryName = base + ".memory";
    block.generationName = base + ".generation";
    block.mutexName = base + ".mutex";
    block.memory = MakeMemory(block.memoryName, size, resizable, error);
    if (block.memory) {
        block.generation = MakeMemory(block.generationName, kGenerationSize, false, error);
    }
    if (block.generation) {
        // A fresh object reads as zeros; a stale one of an earlier process
        // must not pass on its count.
        if (auto* counter = static_cast<uint64_t*>(block.generation->Attach(qv::SharedMemory::ReadWrite))) {
            *counter = 0;
            block.generation->Detach();
        }
        block.mutex = std::make_unique<qv::SharedMutex>(block.mutexName);
        if (!block.mutex->Create()) {
            error = "cannot create shared mutex " + block.mutexName;
            // Resetting makes a null mutex the one sign of failure tested below, whichever of the
            // three steps went wrong.
            block.mutex.reset();
        }
    }
    if (!block.mutex) {
        // The block may be half built; Release skips the members that are null.
        Release(block);
        HUB_LOG_ERROR("Create failed, %s", error.c_str());
        return false;
    }
    HUB_LOG_VERBOSE("created shared memory %s (%llu bytes%s) as %s", name.c_str(),
                    static_cast<unsigned long long>(size), resizable ? ", resizable" : "", base.c_str());
    // The block is moved from here, so nothing may read it afterwards.
    m_blocks.emplace(name, std::move(block));
    return true;
}

// Resizing means creating a second object, copying into it and swapping it in. Until the lock is
// held the block is untouched, so the error returns leave it as it was.
bool SharedMemoryService::Resize(const std::string& name, uint64_t size, std::string& error) {
    auto found = m_blocks.find(name);
    if (found == m_blocks.end()) {
        error = "no shared memory " + name;
        return false;
    }
    MemoryBlock& block = found->second;
    if (!block.resizable) {
        error = "shared memory " + name + " is not resizable";
        return false;
    }
    if (size > kMaximumSize) {
        error = "shared memory " + name + " too large: " + std::to_string(size) + " bytes";
        return false;
    }
    // The old object still exists under its name, so the replacement needs a fresh one.
    const std::string memoryName = NextObjectName() + ".memory";
    // Created before the lock is taken, which keeps the locked stretch down to the copy. The true
    // keeps the new object file-backed like the old one.
    std::shared_ptr<qv::SharedMemory> memory = MakeMemory(memoryName, size, true, error);
    if (!memory) {
        HUB_LOG_ERROR("Resize failed, %s", error.c_str());
        return false;
    }
    bool timedOut = false;
    // The wait is bounded so that a holder that does not let go cannot block the hub's thread for
    // good. On failure the new object is deleted, as no block refers to it yet.
    if (!block.mutex->Lock(kResizeLockTimeoutMs, &timedOut)) {
        error = "shared memory " + name + (timedOut ? " is busy" : " cannot be locked");
        memory->Delete();
        return false;
    }
    const void* from = block.memory->Attach(qv::SharedMemory::Read);
    void* to = memory->Attach(qv::SharedMemory::ReadWrite);
    if (from != nullptr && to != nullptr) {
        // Copies the smaller of both sizes: growing from 100 to 400 bytes copies 100, and so does
        // shrinking from 400 to 100. A larger count would run past one of the views.
        std::memcpy(to, from, static_cast<size_t>(std::min(block.size, size)));
    }
    block.memory->Detach();
    memory->Detach();
    block.mutex->Unlock();
    // Clients that still map the old object keep their view; the name goes.
    block.memory->Delete();
    block.memory = std::move(memory);
    block.memoryName = memoryName;
    // Updated only now because the copy above needed the old size.
    block.size = size;
    HUB_LOG_VERBOSE("resized shared memory %s to %llu bytes", name.c_str(), static_cast<unsigned long long>(size));
    return true;
}

bool SharedMemoryService::Delete(const std::string& name, std::string& error) {
    auto found = m_blocks.find(name);
    if (found == m_blocks.end()) {
        error = "no shared memory " + name;
        return false;
    }
    // Release must come before erase, which would destroy the block without deleting its named
    // objects.
    Release(found->second);
    m_blocks.erase(found);
    HUB_LOG_VERBOSE("deleted shared memory %s", name.c_str());
    return true;
}

bool SharedMemoryService::SetConfiguration(const std::string& name,
                                           const qv::hvx::PortableSharedMemoryConfiguration* configuration,
                                           std::string& error) {
    auto found = m_blocks.find(name);
    if (found == m_blocks.end()) {
        error = "no shared memory " + name;
        return false;
    }
    // The configuration is copied into the block, so the caller keeps ownership of its own; null
    // removes the stored one.
    if (configuration != nullptr) {
        found->second.configuration = *configuration;
    } else {
        found->second.configuration.reset();
    }
    return true;
}

// Can be called again at any time, since an empty map leaves nothing to release.
void SharedMemoryService::DeleteAll() {
    for (auto& entry : m_blocks) {
        Release(entry.second);
    }
    m_blocks.clear();
}

// Each member is reset after its Delete, so a second call on the same block does nothing. The map
// entry itself is left to the caller.
void SharedMemoryService::Release(MemoryBlock& block) {
    if (block.memory) {
        block.memory->Delete();
        block.memory.reset();
    }
    if (block.generation) {
        block.generation->Delete();
        block.generation.reset();
    }
    if (block.mutex) {
        block.mutex->Delete();
        block.mutex.reset();
    }
}

}  // namespace standin
