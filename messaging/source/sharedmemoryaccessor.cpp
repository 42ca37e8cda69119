// The shared-memory accessor: hub requests, opening, locking by generation,
// and the reader and writer unlocks.
#include <messaging/sharedmemoryaccessor.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "bufferdescriptors.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemorymanager.pb.h"

#include <logging/logger.h>
#include <logging/logstream.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/isharedbufferproducer.h>
#include <messaging/messageutils.h>
#include <utils/serverregistry.h>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Opens a named buffer, its generation counter and its mutex as one unit and lets threads and
// processes take turns on them. An accessor with a hub pipe learns the names from the hub through
// Reset, Create or Resize; one without a pipe is given them. Both ways end in Init. Lock takes the
// mutex and maps the buffer, and the writer's Unlock raises the counter under that mutex, releases
// it and has the producer publish the change. A reader can ask Lock to wait until the counter
// reaches a wanted value.
constexpr uint64_t kGenerationSize = sizeof(uint64_t);

// A transport time-out as the named mutex takes it: kWaitForeverMs waits
// without limit, a negative value does not wait.
uint64_t ToMutexTimeout(int64_t timeoutMs) {
    // This test must stay ahead of the one for negative values, so that the result does not depend
    // on the sign of kWaitForeverMs. Of the other values, 250 stays 250 and a negative one becomes
    // 0, a single try.
    if (timeoutMs == kWaitForeverMs) {
        return SharedMutex::kInfinite;
    }
    return timeoutMs < 0 ? 0 : static_cast<uint64_t>(timeoutMs);
}

bool IsWritable(SharedMemory::Access access) {
    return access == SharedMemory::ReadWrite || access == SharedMemory::Write;
}

void SetFlag(bool* flag, bool value) {
    if (flag != nullptr) {
        *flag = value;
    }
}

}  // namespace

// Nothing is opened here: the buffer's names are fetched from the hub on first use. The unnamed
// mutex is a placeholder, so m_mutex is never null before Init replaces it.
SharedMemoryAccessor::SharedMemoryAccessor(AMessagePipeRequestReply* hubPipe, const std::string& name,
                                           bool resizable)
    : m_hubPipe(hubPipe), m_name(name), m_mutex(std::make_unique<SharedMutex>()), m_resizable(resizable) {
    if (hubPipe == nullptr) {
        return;
    }
    AMessageContext* context = hubPipe->GetMessageContext();
    ServerDescriptor server;
    if (context != nullptr &&
        ServerRegistry::Get().FindServer(context->GetServerAddress(), server, kRegistryTimeoutMs)) {
        // The sender is optional. While it is null, the writer's Unlock still raises the counter
        // but sends no event.
        m_eventSender = context->GetPipeProvider()->GetEventSender(server.memoryEventAddress, "", true);
    } else if (ServerRegistry::IsGivingWay()) {
        // The look-up gave way to the process's stop: nothing is sent now.
        LOG_VERBOSE("No server looked up for shared memory event sending: the process is stopping");
    } else if (context == nullptr || !context->IsServerLost()) {
        LOG_WARNING("Did not find server for shared memory event sending!");
    }
}

// Without a hub pipe the names are final. If Init fails here, Exists can try again with the same
// names, provided the memory objects were created.
SharedMemoryAccessor::SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                                           const std::string& generationName, const std::string& mutexName,
                                           bool resizable)
    : m_name(name), m_mutex(std::make_unique<SharedMutex>()), m_resizable(resizable) {
    Init(memoryName, size, generationName, mutexName);
}

SharedMemoryAccessor::~SharedMemoryAccessor() {
    // The lock must go first, while the mutex is still open.
    if (m_locked) {
        Unlock();
    }
    // m_opened is set only at the end of a successful Init, so all three objects exist here.
    if (m_opened) {
        m_generation->Close();
        m_memory->Close();
        m_mutex->Close();
    }
}

// Opens mutex, buffer and counter in that order and sets m_opened only when all three are open. A
// failure further on closes what was opened before it, so the accessor is never left half open.
bool SharedMemoryAccessor::Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                const std::string& mutexName) {
    if (memoryName.empty() || generationName.empty() || mutexName.empty()) {
        LOG_ERROR("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names");
        return false;
    }
    // Destroying the previous mutex gives up every hold this thread had.
    m_mutex = std::make_unique<SharedMutex>(mutexName);
    // The new mutex object has not been locked, so the flag must follow it.
    m_locked = false;
    if (!m_mutex->Open()) {
        m_opened = false;
        return false;
    }
    // A resizable buffer is backed by a file, any other by the page file. The counter is in the
    // page file in both cases.
    const int type = m_resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE;
    // The present object is reused only if type, name and size all match. A resized buffer, for
    // example, may keep its name but needs a new object for its new size.
    if (!m_memory || m_memory->GetType() != type || m_memory->GetName() != memoryName ||
        m_memory->GetSize() != size) {
        m_memory = CreateSharedMemory(memoryName, size, type);
    }
    // An open memory has pages allocated; a closed one reports 0.
    if (m_memory->GetAllocatedSize() == 0 && !m_memory->Open()) {
        m_mutex->Close();
        m_opened = false;
        return false;
    }
    if (!m_generation || m_generation->GetName() != generationName) {
        m_generation = CreateSharedMemory(generationName, kGenerationSize, SharedMemory::PAGEFILE);
    }
    if (m_generation->GetAllocatedSize() == 0 && !m_generation->Open()) {
        m_memory->Close();
        m_mutex->Close();
        m_opened = false;
        return false;
    }
    m_opened = true;
    return true;
}

// More than a query: with a hub pipe, an accessor that is not open yet asks the hub and opens the
// buffer. Without one, it reopens from the names it already has.
bool SharedMemoryAccessor::Exists() {
    if (m_name.empty()) {
        return false;
    }
    if (m_hubPipe != nullptr) {
        // An open accessor answers from its own state and sends the hub no request.
        if (m_memory && m_generation && m_opened) {
            return true;
        }
        return Reset();
    }
    if (!m_opened && m_memory && m_generation) {
        return Init(m_memory->GetName(), m_memory->GetSize(), m_generation->GetName(), m_mutex->GetName());
    }
    if (m_memory && m_generation && !m_memory->GetName().empty() && !m_generation->GetName().empty()) {
        return true;
    }
    LOG_ERROR("Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided");
    return false;
}

// Asks the hub for the buffer by name and waits without limit for the answer. A buffer the hub
// does not know gives false without a log entry, as that is a normal answer for Exists.
bool SharedMemoryAccessor::Reset() {
    hvx::FindServerSharedMemory request;
    request.set_name(m_name);
    hvx::FindServerSharedMemory::Reply reply;
    if (!MessageUtils::Send(m_hubPipe, request, kWaitForeverMs) ||
        !MessageUtils::Receive(m_hubPipe, reply, kWaitForeverMs)) {
        LOG_WARNING("Failed to discover shared memory");
        return false;
    }
    if (!reply.found()) {
        return false;
    }
    // Both flags must be set before Init runs: m_resizable selects the backing type there.
    m_resizable = reply.resizable();
    m_portable = reply.has_portable_configuration();
    return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Drops the old objects first so that Init cannot reuse them, even if the names and the size are
// unchanged. Pointers obtained from an earlier Lock must not be used after this.
bool SharedMemoryAccessor::Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                 const std::string& mutexName) {
    if (m_generation) {
        LOG_VERBOSE("Closing shared memory generation object and clearing shared ptr");
        m_generation.reset();
    }
    if (m_memory) {
        LOG_VERBOSE("Closing shared memory object and clearing shared ptr");
        m_memory.reset();
    }
    m_opened = false;
    return Init(memoryName, size, generationName, mutexName);
}

// Asks the hub to create the buffer and opens what it returns. If the hub answers with an error,
// the buffer is looked up instead, and its size is then the hub's, not the size asked for here.
bool SharedMemoryAccessor::Create(uint64_t size, const hvx::PortableSharedMemoryConfiguration* configuration) {
    if (m_hubPipe == nullptr) {
        if (m_name.empty()) {
            return false;
        }
        CHECK(m_hubPipe != nullptr);
        return false;
    }
    hvx::CreateServerSharedMemory request;
    request.set_name(m_name);
    request.set_size(size);
    request.set_resizable(m_resizable);
    if (!MessageUtils::Send(m_hubPipe, request, kWaitForeverMs)) {
        LOG_ERROR("Failed to create shared memory");
        return false;
    }
    hvx::CreateServerSharedMemory::Reply reply;
    hvx::Error error;
    if (!MessageUtils::ReceiveOneOf(m_hubPipe, reply, error, kWaitForeverMs)) {
        LOG_ERROR("Failed to create shared memory");
        return false;
    }
    if (!error.has_error()) {
        m_resizable = reply.resizable();
        if (configuration != nullptr) {
            SetConfiguration(configuration);
        } else {
            // Without a configuration the new buffer is simply noted as non-portable, and no
            // request is sent for it.
            m_portable = false;
        }
        return Init(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
    }
    // Most often the buffer exists already: take it as the hub has it.
    if (!Reset()) {
        LOG_ERROR("Failed to create shared memory: %s", error.error().c_str());
        return false;
    }
    // The buffer taken over may carry an earlier configuration, so a null pointer here makes the
    // hub clear it.
    return SetConfiguration(configuration);
}

// Only for resizable buffers. The hub does the resizing and its reply may name other objects, so
// everything is reopened through Reset, and any lock held through this accessor is lost.
bool SharedMemoryAccessor::Resize(uint64_t size) {
    if (!m_resizable) {
        LOG_ERROR("Shared memory buffer %s is not resizable", m_name.c_str());
        return false;
    }
    if (m_hubPipe == nullptr) {
        if (m_name.empty()) {
            return false;
        }
        CHECK(m_hubPipe != nullptr);
        return false;
    }
    // Exists also opens the buffer if the hub knows it, so Create is reached only when it could
    // not be found or opened.
    if (!Exists()) {
        LOG_INFO("Shared memory %s did not exist, so Resize() will call Create() instead", m_name.c_str());
        return Create(size, nullptr);
    }
    LOG_VERBOSE("Asking HVX to resize shared memory buffer for %s to %llu", m_name.c_str(),
                static_cast<unsigned long long>(size));
    hvx::ResizeServerSharedMemory request;
    request.set_name(m_name);
    request.set_size(size);
    hvx::ResizeServerSharedMemory::Reply reply;
    hvx::Error error;
    if (!MessageUtils::SendReceive(m_hubPipe, request, reply, error, kHubRequestTimeoutMs)) {
        LOG_ERROR("Failed to resize shared memory (comms error)");
        return false;
    }
    if (error.has_error()) {
        LOG_ERROR("Failed to resize shared memory for %s to %llu: %s", m_name.c_str(),
                  static_cast<unsigned long long>(size), error.error().c_str());
        return false;
    }
    return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

uint64_t SharedMemoryAccessor::GetSize() {
    // Called for its side effect: it opens the buffer if needed, so that there is a size to
    // report. The size is 0 if there is still no memory object.
    Exists();
    return m_memory ? m_memory->GetSize() : 0;
}

// Locks without regard to the generation. A null result means no lock was newly taken; timedOut,
// if given, tells a held mutex from other failures.
void* SharedMemoryAccessor::Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
    SetFlag(timedOut, false);
    if (!m_memory && !Exists()) {
        return nullptr;
    }
    return LockAndAttach(access, timeoutMs, timedOut);
}

// Waits until the counter reaches wantedGeneration and returns with the mutex held. The generation
// output is the last value read by the wait, also after a time-out, and stays 0 if no value was
// read.
void* SharedMemoryAccessor::Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t& generation,
                                 int64_t timeoutMs, bool* timedOut) {
    SetFlag(timedOut, false);
    generation = 0;
    if (!m_memory && !Exists()) {
        return nullptr;
    }
    // There is nothing to wait for if no generation is asked for or the buffer is not portable;
    // generation then stays 0.
    if (wantedGeneration == 0 || !m_portable) {
        return LockAndAttach(access, timeoutMs, timedOut);
    }
    // Waiting with the mutex already held could not succeed, because writers raise the counter
    // under that same mutex.
    if (m_locked) {
        return AttachLocked(access, false);
    }
    LOG_VERBOSE("Waiting for %s generation %llu", m_name.c_str(), static_cast<unsigned long long>(wantedGeneration));
    const bool forever = timeoutMs == kWaitForeverMs;
    const Clock::time_point start = Clock::now();
    auto elapsedMs = [start]() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    // The mutex waits and the sleeps share one budget: with a time-out of 100 ms and 70 ms gone,
    // the next wait gets 30 ms. It never drops below 0, which still allows one try.
    auto remainingMs = [&]() -> int64_t { return forever ? kWaitForeverMs : std::max<int64_t>(0, timeoutMs - elapsedMs()); };
    auto timeOut = [&]() -> void* {
        SetFlag(timedOut, true);
        LOG_ERROR("timed out waiting to see generation %llu at %llu", static_cast<unsigned long long>(wantedGeneration),
                  static_cast<unsigned long long>(timeoutMs));
        return nullptr;
    };

    // The mutex is held only while the counter is read; a holder that hangs
    // costs at most the time-out, and one that died is recovered by the mutex.
    for (;;) {
        bool lockTimedOut = false;
        if (!m_mutex->Lock(ToMutexTimeout(remainingMs()), &lockTimedOut)) {
            if (lockTimedOut) {
                // Another holder: not an error of this memory, the caller
                // decides what a held buffer means.
                SetFlag(timedOut, true);
                LOG_VERBOSE("%s is held by another thread or process", m_name.c_str());
                return nullptr;
            }
            LOG_VERBOSE("Failed to lock mutex... something's wrong");
            // A failure other than a time-out gives up on the generation and makes one plain lock
            // attempt with the time that is left.
            return LockAndAttach(access, remainingMs(), timedOut);
        }
        uint64_t seen = 0;
        if (ReadGeneration(seen)) {
            generation = seen;
            if (seen == wantedGeneration) {
                LOG_VERBOSE("... generation ready");
                break;
            }
            // The buffer holds only its latest content, so a missed generation cannot come back. A
            // reader that wants 5 and sees 7 gets 7 and learns so from generation.
            if (seen > wantedGeneration) {
                LOG_VERBOSE("... generation %llu skipped to %llu", static_cast<unsigned long long>(wantedGeneration),
                            static_cast<unsigned long long>(seen));
                break;
            }
            LOG_VERBOSE("... generation not yet ready, still at %llu", static_cast<unsigned long long>(seen));
        }
        // The mutex must be free during the sleep, or no writer could raise the counter.
        m_mutex->Unlock();
        // Checked after the read, so even a time-out of 0 looks at the counter once.
        if (!forever && elapsedMs() >= timeoutMs) {
            return timeOut();
        }
        LOG_INFO("Waiting for memory update...");
        // The sleep is cut to the time left: with 3 ms remaining and a longer poll interval, it
        // lasts 3 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kGenerationPollMs, remainingMs())));
    }
    // Both ways out of the loop keep the mutex locked, and the flag records that for Unlock.
    m_locked = true;
    return AttachLocked(access, true);
}

// A lock already held is reused rather than taken a second time, so one Unlock gives it up however
// often Lock was called.
void* SharedMemoryAccessor::LockAndAttach(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
    bool tookMutex = false;
    if (!m_locked) {
        if (!m_mutex->Lock(ToMutexTimeout(timeoutMs), timedOut)) {
            return nullptr;
        }
        m_locked = true;
        tookMutex = true;
    }
    return AttachLocked(access, tookMutex);
}

// tookMutex says whether this call took the mutex. Only then is it given back on failure; a lock
// held from before stays with its holder.
void* SharedMemoryAccessor::AttachLocked(SharedMemory::Access access, bool tookMutex) {
    void* data = m_memory->Attach(access);
    if (data == nullptr && tookMutex) {
        // Nobody would unlock what the caller did not get.
        m_mutex->Unlock();
        m_locked = false;
    }
    return data;
}

// Does not lock by itself, so callers must hold the mutex. On failure value is left unchanged.
bool SharedMemoryAccessor::ReadGeneration(uint64_t& value) {
    if (!m_generation) {
        return false;
    }
    const void* counter = m_generation->Attach(SharedMemory::Read);
    if (counter == nullptr) {
        return false;
    }
    // The counter is raw shared bytes, so it is copied out rather than read through a typed
    // pointer.
    std::memcpy(&value, counter, sizeof(value));
    return true;
}

// Returns 0 both when the buffer is not locked and when the counter cannot be read, so 0 is not
// proof of a first generation.
uint64_t SharedMemoryAccessor::Generation() {
    if (!m_locked) {
        LOG_WARNING("Shared memory '%s' is not Lock()'ed", m_name.c_str());
        return 0;
    }
    uint64_t value = 0;
    return ReadGeneration(value) ? value : 0;
}

// Predicts the number the writer's Unlock will store: a counter at 7 gives 8. It holds only while
// the write lock is kept, since another writer could raise the counter afterwards.
uint64_t SharedMemoryAccessor::NextGeneration() {
    if (!m_locked || !IsWritable(m_memory->GetAccess())) {
        LOG_WARNING("Shared memory '%s' is not Lock()'ed for writing", m_name.c_str());
        return 0;
    }
    uint64_t value = 0;
    return ReadGeneration(value) ? value + 1 : 0;
}

const std::string& SharedMemoryAccessor::MemoryName() const { return m_memory ? m_memory->GetName() : m_name; }

bool SharedMemoryAccessor::Release() {
    // The mapping stays for the next lock: mapping a frame-sized buffer for
    // every lock costs far more than the copy. Only the mutex guards access.
    bool failed = false;
    if (!m_memory) {
        failed = true;
    }
    if (!m_mutex->Unlock()) {
        LOG_ERROR("Unexpected error from SharedMutex::Unlock");
        failed = true;
    }
    // Cleared even if the mutex reported an error, so the next Lock goes to the mutex again.
    m_locked = false;
    return failed;
}

// The reader's form: it gives up the mutex and leaves the counter as it is, so nobody is told of a
// change.
bool SharedMemoryAccessor::Unlock() {
    if (!m_locked) {
        LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", MemoryName().c_str());
        return false;
    }
    return Release();
}

// The writer's form: it checks the range, raises the counter, sends the event, releases the mutex
// and then publishes. A refused call returns before any of this, with the lock still held.
bool SharedMemoryAccessor::Unlock(ISharedBufferProducer* producer, const bd::BufferDescriptor& descriptor,
                                  uint64_t offset, uint64_t size) {
    if (!m_locked) {
        LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s", MemoryName().c_str());
        return false;
    }
    if (!IsWritable(m_memory->GetAccess())) {
        LOG_ERROR("Used inappropriate Unlock() call for memory opened in read-only mode");
        return false;
    }
    const uint64_t memorySize = m_memory->GetSize();
    // In a buffer of 100 bytes, offset 40 with kToEnd gives size 60, and offset 100 gives 0.
    // Offset 101 skips this step and is refused below, which keeps the subtraction from wrapping.
    if (size == kToEnd && offset <= memorySize) {
        size = memorySize - offset;
    }
    // Written so that no sum can wrap past 64 bits.
    if (offset > memorySize || size > memorySize - offset) {
        // For 100 bytes and offset 40, a size of 70 ends here because it exceeds the remaining 60.
        LOG_ERROR("Invalid offset or size used in Unlock() call (%llu + %llu > %llu)",
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(memorySize));
        return false;
    }

    uint64_t generation = 0;
    if (void* counter = m_generation->Attach(SharedMemory::ReadWrite)) {
        uint64_t value = 0;
        std::memcpy(&value, counter, sizeof(value));
        // Read and write-back form one step for other processes only because the mutex is still
        // held.
        generation = value + 1;
        std::memcpy(counter, &generation, sizeof(generation));
    }

    // Only portable buffers are announced by event. It is sent before the release, so no later
    // writer can have raised the counter yet.
    if (m_eventSender != nullptr && m_portable) {
        hvx::SharedMemoryModifiedEvent event;
        event.set_name(m_name);
        event.set_generation(generation);
        event.set_offset(offset);
        event.set_size(size);
        MessageUtils::SendEvent(m_eventSender, 0, "", event, kWaitForeverMs);
    } else {
        LOG_TRACE("NOT sending SharedMemoryModifiedEvent (%p , %d)!", static_cast<void*>(m_eventSender),
                  m_portable ? 1 : 0);
    }

    const bool failed = Release();
    // Publishing comes after the release, so this accessor no longer holds the mutex when
    // consumers hear of the new generation.
    if (producer != nullptr) {
        producer->PublishSharedBufferData(descriptor, generation, offset, size);
    }
    return failed;
}

// Returns whether the buffer is portable. Without a hub pipe, or when the request fails, this is
// the last known state and configuration is left untouched.
bool SharedMemoryAccessor::GetConfiguration(hvx::PortableSharedMemoryConfiguration& configuration) {
    if (m_hubPipe == nullptr) {
        return m_portable;
    }
    LOG_INFO("Fetching portable configuration for shared memory '%s'", m_name.c_str());
    hvx::GetPortableSharedMemoryConfiguration request;
    request.set_name(m_name);
    hvx::GetPortableSharedMemoryConfiguration::Reply reply;
    hvx::GetPortableSharedMemoryConfiguration::NotPortable notPortable;
    if (!MessageUtils::SendReceive(m_hubPipe, request, reply, notPortable, kHubRequestTimeoutMs)) {
        LOG_ERROR("Failed to fetch portable configuration for '%s'", m_name.c_str());
        return m_portable;
    }
    if (reply.has_configuration()) {
        configuration = reply.configuration();
        m_portable = true;
    } else {
        // An answer without a configuration means the buffer is not portable, so the caller's
        // object is emptied rather than left with old content.
        configuration.Clear();
        m_portable = false;
    }
    return m_portable;
}

// A configuration marks the buffer portable at the hub, and null clears the mark. m_portable
// changes only after the hub has answered, so a failed request leaves the local state as it was.
bool SharedMemoryAccessor::SetConfiguration(const hvx::PortableSharedMemoryConfiguration* configuration) {
    if (configuration != nullptr) {
        LOG_INFO("Marking shared memory '%s' as portable", m_name.c_str());
        hvx::SetPortableSharedMemoryConfiguration request;
        request.set_name(m_name);
        *request.mutable_configuration() = *configuration;
        hvx::SetPortableSharedMemoryConfiguration::Reply reply;
        if (!MessageUtils::SendReceive(m_hubPipe, request, reply, kHubRequestTimeoutMs)) {
            return false;
        }
        m_portable = true;
        return true;
    }
    LOG_INFO("Marking shared memory '%s' as non-portable", m_name.c_str());
    hvx::ClearPortableSharedMemoryConfiguration request;
    request.set_name(m_name);
    hvx::ClearPortableSharedMemoryConfiguration::Reply reply;
    if (!MessageUtils::SendReceive(m_hubPipe, request, reply, kHubRequestTimeoutMs)) {
        return false;
    }
    m_portable = false;
    return true;
}

// Holds a read lock for the length of a scope. A null accessor is allowed and gives a null
// m_memory, as does a failed lock.
SharedMemoryReadLock::SharedMemoryReadLock(SharedMemoryAccessor* accessor, uint64_t wantedGeneration,
                                           uint64_t& generation, int64_t timeoutMs, bool* timedOut)
    : m_accessor(accessor), m_memory(nullptr) {
    generation = 0;
    if (accessor != nullptr) {
        m_memory = accessor->Lock(SharedMemory::Read, wantedGeneration, generation, timeoutMs, timedOut);
    }
}

SharedMemoryReadLock::~SharedMemoryReadLock() {
    // A null m_memory means this object got no lock, so there is nothing to give up; this also
    // covers the null accessor.
    if (m_memory != nullptr) {
        m_accessor->Unlock();
    }
}

}  // namespace qv
