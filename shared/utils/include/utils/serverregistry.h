// The registry of running hub servers: one text in a file-backed shared
// memory, guarded by a named mutex, through which processes on one machine
// find the hubs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <utils/messageaddress.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace qv {

// One registry entry.
struct ServerDescriptor {
    std::string name;                     // never empty
    MessageAddress address;               // the hub's request/reply address
    int32_t protocol = 0;
    int32_t minimumProtocol = 0;
    uint32_t pid = 0;                     // the hub's process on this machine
    MessageAddress heartbeatAddress;
    MessageAddress memoryEventAddress;    // where writers of shared buffers send modification events
};

// "ServerDescriptor: address=...; heartbeatAddress=...; memoryEventAddress=...;
// pid=...; protocol=...; minimumProtocol=..." without the name or a line end.
std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& server);

// The registry text holds one line per hub, ended by "\n": name, address, pid,
// heartbeat address, memory-event address, protocol and minimum protocol,
// separated by tabs, NUL-filled to the end of the memory.
//
// Entries whose process is not running on this machine are not reported and
// are dropped by the next write. Every register and remove reads, changes and
// writes the text under one hold of the named mutex, and writes nothing when
// the text could not be read.
//
// Shared by every thread of a process: two threads exclude each other through
// the named mutex, whose holds belong to threads. timeoutMs waits for that
// mutex; timedOut, when given, is set to false first and to true only on a
// time-out, which is not logged.
class ServerRegistry {
public:
    static constexpr uint64_t kMemorySize = 1024;

    // The process-wide registry "VADARaruravo", built on first use.
    static ServerRegistry& Get();
    // A registry "testVTRegistry.<pid>".
    static std::shared_ptr<ServerRegistry> CreateTestRegistry();

    // Memory name + ".memory" (FILE, kMemorySize bytes), mutex name + ".mutex";
    // opens or creates both.
    explicit ServerRegistry(const std::string& name);
    ~ServerRegistry();
    ServerRegistry(const ServerRegistry&) = delete;
    ServerRegistry& operator=(const ServerRegistry&) = delete;

    void Initialize();
    void Uninitialize();
    // Closes the named mutex, removes it when no other process has it open,
    // and creates it again.
    void Recover();

    // The running hubs in registry order. False when the text could not be
    // read (time-out, lock or map failure) or holds a bad line; the entries
    // before the bad line are kept.
    bool GetServers(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut = nullptr);
    // The first entry with exactly this (concrete) address.
    bool FindServer(const MessageAddress& address, ServerDescriptor& server, uint64_t timeoutMs,
                    bool* timedOut = nullptr);
    bool FindServer(const std::string& name, ServerDescriptor& server, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Replaces the first entry with the same name or address in place, else
    // appends. False when the entry is not valid, the text could not be read,
    // or the new text does not fit the memory.
    bool RegisterServer(const ServerDescriptor& server, uint64_t timeoutMs, bool* timedOut = nullptr);
    // Removes the first entry with the same name or address; false, writing
    // nothing, when there is none.
    bool RemoveServer(const ServerDescriptor& server, uint64_t timeoutMs, bool* timedOut = nullptr);

    // Sets the process's check that a stop is under way (null, the default,
    // for none), which ends the waits for the registry's lock: every wait for
    // the mutex of any registry looks at it every kGiveWayLookMs and gives up
    // once it returns true: false, nothing read or written, timedOut left
    // false. A mutex that is free is taken all the same. The check is called
    // on the waiting thread; the function must stay valid.
    static void SetStopCheckForLockWaits(bool (*stopping)());
    // Whether the stop check set there says a stop is under way now: a look-up
    // that found nothing may then have given way.
    static bool IsGivingWay();
    static constexpr uint64_t kGiveWayLookMs = 50;

    // Not empty and not logical.
    static bool ValidateAddress(const MessageAddress& address);
    // QV_HVX_ADDRESS: an address text, or a decimal port n meaning SOCKET
    // "localhost:n"; the empty address when unset or invalid.
    static MessageAddress GetUserServerAddress();
    // QV_HVX_ADDRESS, else the hub named by QV_HVX_NAME, else the first
    // registered hub, else SOCKET localhost:17975.
    static MessageAddress GetServerAddress();

    // Parses the text up to its first bad line (logged once until the next
    // write); false at a bad line. Reports every entry, running or not.
    bool DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers);
    static std::string SerializeRegistry(const std::vector<ServerDescriptor>& servers);

    // The route that this process's request clients send; never set, so empty.
    const std::string& GetSenderName() const { return m_senderName; }
    const std::string& GetName() const { return m_name; }

private:
    // The mutex's Lock, in slices that give way to the process's stop check.
    bool LockGivingWay(uint64_t timeoutMs, bool* timedOut);
    // False when the text could not be read; an absent registry reads as "".
    bool ReadRegistry(std::string& text, uint64_t timeoutMs, bool* timedOut);
    // Reads every parseable entry, lets change edit the list, drops entries of
    // processes that are gone and writes the result, all under one hold.
    bool ModifyRegistry(const std::function<bool(std::vector<ServerDescriptor>&)>& change, uint64_t timeoutMs,
                        bool* timedOut);
    // One non-empty line; on failure syntaxError tells fewer than seven fields
    // from a field that cannot be read.
    bool ParseLine(const std::string& line, ServerDescriptor& server, bool& syntaxError);
    void WarnBadLine(const std::string& line, bool syntaxError);

    std::string m_senderName;
    std::string m_name;
    std::atomic<bool> m_warnedBadLine{false};
    std::mutex m_initMutex;  // guards Initialize, Uninitialize and Recover only
    bool m_initialized = false;
    std::shared_ptr<SharedMemory> m_memory;
    SharedMutex m_mutex;
};

}  // namespace qv
