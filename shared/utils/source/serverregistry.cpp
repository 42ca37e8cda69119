// ServerRegistry: reading and writing the registry of running hub servers.
#include <utils/serverregistry.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/stringutils.h>

namespace qv {

namespace {

// Keeps the list of running servers as text, one tab-separated line for each, in a named shared
// memory guarded by a named mutex. Readers copy the text under the mutex and parse the copy after
// releasing it. Changes are parsed, applied and written back within one hold of the mutex, so two
// processes that register at once do not overwrite each other's entry. Servers whose process has
// ended are filtered out both on reading and on writing. On top of this, GetServerAddress chooses
// a server from the environment, the registry or a default port.
constexpr const char* kProcessRegistryName = "VADARaruravo";
constexpr uint64_t kServerAddressTimeoutMs = 5000;
constexpr int kDefaultServerPort = 17975;

// The stop check of SetStopCheckForLockWaits, for every registry of the
// process.
std::atomic<bool (*)()> g_lockWaitStopCheck{nullptr};

// A decimal integer as strtoll reads it (leading blanks, a sign, trailing
// characters ignored), within [minimum, maximum].
bool ReadInteger(const std::string& text, long long minimum, long long maximum, long long& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only when it fails, so an old ERANGE would spoil a good value. With
    // "12abc" end stops after the 2 and 12 is accepted; with "abc" end stays at start and the text
    // is refused. value is overwritten in both cases.
    errno = 0;
    value = strtoll(start, &end, 10);
    return end != start && errno != ERANGE && value >= minimum && value <= maximum;
}

// The tab-separated fields of a line; an empty field after a final tab does
// not count.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields = Split(line, "\t", true);
    if (fields.size() > 1 && fields.back().empty()) {
        fields.pop_back();
    }
    return fields;
}

// Whether a process with this id runs on this machine. Ids that kill() would
// read as a process group (0, or negative as pid_t) never do.
bool IsProcessRunning(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
        return false;
    }
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, but that this user may not signal it.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Works on the caller's list only. The shared text keeps a stopped server's line until a
// ModifyRegistry writes the list back.
void DropStoppedServers(std::vector<ServerDescriptor>& servers) {
    std::erase_if(servers, [](const ServerDescriptor& server) { return !IsProcessRunning(server.pid); });
}

// Either match is enough, so a server restarted under its old name at a new address replaces its
// old entry, and so does a new name at an address already listed.
bool IsSameServer(const ServerDescriptor& a, const ServerDescriptor& b) {
    return a.name == b.name || a.address == b.address;
}

// A tab ends a field and a line feed ends a line, so either one inside a value would shift the
// fields that ParseLine reads back.
bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\t\n") != std::string::npos; }

// Entries that would break the line format, or that readers would refuse
// (an empty name, an empty memory-event address, an unknown address kind).
bool ValidateText(const ServerDescriptor& server) {
    if (server.name.empty()) {
        LOG_ERROR("ServerRegistry: a server needs a name");
        return false;
    }
    // Only this address is checked for NONE here; RegisterServer has already put the other two
    // through ValidateAddress.
    if (server.memoryEventAddress.kind == MessageAddress::NONE) {
        LOG_ERROR("Failed to use empty MessageAddress");
        return false;
    }
    for (const MessageAddress* address : {&server.address, &server.heartbeatAddress, &server.memoryEventAddress}) {
        // The comparison takes NONE as the lowest enumerator and IPC as the highest, so a kind
        // added outside that range is refused until this line is changed too.
        if (address->kind < MessageAddress::NONE || address->kind > MessageAddress::IPC) {
            LOG_ERROR("ServerRegistry: unknown address kind in '%s'", address->ToString().c_str());
            return false;
        }
    }
    for (const std::string& text : {server.name, server.address.ToString(), server.heartbeatAddress.ToString(),
                                    server.memoryEventAddress.ToString()}) {
        if (HoldsLineBreak(text)) {
            LOG_ERROR("ServerRegistry: tab or line feed in server entry '%s'", text.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& server) {
    return stream << "ServerDescriptor: address=" << server.address.ToString()
                  << "; heartbeatAddress=" << server.heartbeatAddress.ToString()
                  << "; memoryEventAddress=" << server.memoryEventAddress.ToString() << "; pid=" << server.pid
                  << "; protocol=" << server.protocol << "; minimumProtocol=" << server.minimumProtocol;
}

ServerRegistry& ServerRegistry::Get() {
    // Built on the first call, which also opens the mutex and the memory; the language makes this
    // initialization happen once even when threads race to it.
    static ServerRegistry registry(kProcessRegistryName);
    return registry;
}

std::shared_ptr<ServerRegistry> ServerRegistry::CreateTestRegistry() {
    // The process id keeps test processes apart from one another. Two registries made in the same
    // process get the same name, and with it the same mutex and memory.
    return std::make_shared<ServerRegistry>("testVTRegistry." + std::to_string(GetCurrentPid()));
}

ServerRegistry::ServerRegistry(const std::string& name) : m_name(name), m_mutex(name + ".mutex") { Initialize(); }

ServerRegistry::~ServerRegistry() { Uninitialize(); }

void ServerRegistry::Initialize() {
    std::lock_guard lock(m_initMutex);
    if (m_initialized) {
        return;
    }
    // Create takes the mutex that exists too. Looking first would race with
    // the last process that closes it, which removes it between the look and
    // the open.
    if (!m_mutex.Create()) {
        LOG_ERROR("Failed to create Vantis Server mutex");
    }
    m_memory = CreateSharedMemory(m_name + ".memory", kMemorySize, SharedMemory::FILE);
    // Memory that exists already is opened with the entries it holds; it is created only when
    // there is none.
    if (m_memory->Exists()) {
        if (!m_memory->Open()) {
            LOG_ERROR("Failed to access Vantis Server registry");
        }
    } else if (!m_memory->Create()) {
        LOG_ERROR("Failed to remember halvexs");
    }
    // Set even after a failure above, which is only logged. ReadRegistry and ModifyRegistry
    // therefore ask m_memory->Exists() again on each call.
    m_initialized = true;
}

void ServerRegistry::Uninitialize() {
    std::lock_guard lock(m_initMutex);
    if (!m_initialized) {
        return;
    }
    m_mutex.Close();
    m_memory->Close();
    // From here m_memory is null. The readers and writers test m_initialized before they touch it,
    // so a call made after this one returns early instead of using it.
    m_memory.reset();
    m_initialized = false;
}

// Replaces the named mutex with a new one and leaves the memory alone, so the registered servers
// stay listed.
void ServerRegistry::Recover() {
    std::lock_guard lock(m_initMutex);
    if (!m_initialized) {
        return;
    }
    m_mutex.Close();
    if (m_mutex.Delete()) {
        LOG_VERBOSE("Deleted server registry mutex");
    }
    if (!m_mutex.Create()) {
        LOG_ERROR("Failed to recreate server registry mutex");
    }
}

// Passing nullptr takes the check away again, and LockGivingWay then waits in one piece.
void ServerRegistry::SetStopCheckForLockWaits(bool (*stopping)()) { g_lockWaitStopCheck = stopping; }

bool ServerRegistry::IsGivingWay() {
    bool (*const stopping)() = g_lockWaitStopCheck.load();
    return stopping != nullptr && stopping();
}

// Waits for the mutex in slices of at most kGiveWayLookMs and asks the stop check after each slice
// that timed out. A timeout of two and a half slices thus waits one, one and a half. The lock is
// tried before the check is asked, so a free mutex is taken even while stopping.
bool ServerRegistry::LockGivingWay(uint64_t timeoutMs, bool* timedOut) {
    bool (*const stopping)() = g_lockWaitStopCheck.load();
    // A wait no longer than one slice has no point in between at which to ask, so the mutex does
    // it alone and reports timedOut itself.
    if (stopping == nullptr || timeoutMs <= kGiveWayLookMs) {
        return m_mutex.Lock(timeoutMs, timedOut);
    }
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // Below kInfinite, the deadline fits the clock.
    const bool forever = timeoutMs >= SharedMutex::kInfinite;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        uint64_t leftMs = SharedMutex::kInfinite;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // Once the deadline has passed the difference is negative, and the cast to unsigned
            // would turn it into an almost endless wait. Zero leaves one last short try.
            leftMs = static_cast<uint64_t>(std::max<int64_t>(left.count(), 0));
        }
        const uint64_t sliceMs = std::min(leftMs, kGiveWayLookMs);
        bool sliceTimedOut = false;
        if (m_mutex.Lock(sliceMs, &sliceTimedOut)) {
            return true;
        }
        // A failure that is not a timeout would only repeat, so it ends the wait. Here and on
        // giving way *timedOut stays false, which lets a caller tell both from a real timeout.
        if (!sliceTimedOut || stopping()) {
            return false;
        }
        // The slice that just timed out covered the whole time left.
        if (!forever && leftMs <= sliceMs) {
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        }
    }
}

bool ServerRegistry::ReadRegistry(std::string& text, uint64_t timeoutMs, bool* timedOut) {
    text.clear();
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // No registry reads as an empty one and counts as success, whereas ModifyRegistry treats the
    // same state as a failure.
    if (!m_initialized || !m_memory->Exists()) {
        return true;
    }
    if (!LockGivingWay(timeoutMs, timedOut)) {
        return false;
    }
    const char* view = static_cast<const char*>(m_memory->Attach(SharedMemory::Read));
    if (view != nullptr) {
        // strnlen keeps the read inside the memory even if no zero byte is found. The text is
        // copied so that parsing can wait until the mutex is free.
        text.assign(view, strnlen(view, m_memory->GetSize()));
        m_memory->Detach();
    }
    m_mutex.Unlock();
    return view != nullptr;
}

bool ServerRegistry::ParseLine(const std::string& line, ServerDescriptor& server, bool& syntaxError) {
    std::vector<std::string> fields = SplitFields(line);
    // Extra fields are accepted and ignored: a line of nine is read by its first seven, while one
    // of six is a syntax error. A false return with syntaxError false means that the count was
    // right but a value was not.
    syntaxError = fields.size() < 7;
    if (syntaxError) {
        return false;
    }
    long long pid = 0;
    long long protocol = 0;
    long long minimumProtocol = 0;
    server.name = fields[0];
    server.address = MessageAddress::FromString(fields[1]);
    server.heartbeatAddress = MessageAddress::FromString(fields[3]);
    server.memoryEventAddress = MessageAddress::FromString(fields[4]);
    if (server.name.empty() || server.address.kind == MessageAddress::NONE ||
        !ReadInteger(fields[2], 0, UINT32_MAX, pid) || server.heartbeatAddress.kind == MessageAddress::NONE ||
        server.memoryEventAddress.kind == MessageAddress::NONE ||
        !ReadInteger(fields[5], INT32_MIN, INT32_MAX, protocol) ||
        !ReadInteger(fields[6], INT32_MIN, INT32_MAX, minimumProtocol)) {
        return false;
    }
    server.pid = static_cast<uint32_t>(pid);
    server.protocol = static_cast<int32_t>(protocol);
    server.minimumProtocol = static_cast<int32_t>(minimumProtocol);
    return true;
}

void ServerRegistry::WarnBadLine(const std::string& line, bool syntaxError) {
    // A damaged line is met again on each read, so only the first one is logged until a successful
    // ModifyRegistry clears the flag.
    if (m_warnedBadLine.exchange(true)) {
        return;
    }
    if (syntaxError) {
        LOG_ERROR("unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: '%s'",
                  line.c_str());
    } else {
        LOG_ERROR("unparseable line, ignoring: '%s'", line.c_str());
    }
}

// Stops at the first bad line and leaves the servers before it in the list: with the second of
// three lines damaged, the result is false with one server.
bool ServerRegistry::DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers) {
    for (const std::string& line : Split(text, "\n", false)) {
        ServerDescriptor server;
        bool syntaxError = false;
        if (!ParseLine(line, server, syntaxError)) {
            WarnBadLine(line, syntaxError);
            return false;
        }
        servers.push_back(std::move(server));
    }
    return true;
}

std::string ServerRegistry::SerializeRegistry(const std::vector<ServerDescriptor>& servers) {
    std::string text;
    for (const auto& server : servers) {
        // The order must match the indexes in ParseLine, where the process id stands third,
        // between the address and the heartbeat address.
        text += server.name + '\t' + server.address.ToString() + '\t' + std::to_string(server.pid) + '\t' +
                server.heartbeatAddress.ToString() + '\t' + server.memoryEventAddress.ToString() + '\t' +
                std::to_string(server.protocol) + '\t' + std::to_string(server.minimumProtocol) + '\n';
    }
    return text;
}

bool ServerRegistry::GetServers(std::vector<ServerDescriptor>& servers, uint64_t timeoutMs, bool* timedOut) {
    servers.clear();
    std::string text;
    if (!ReadRegistry(text, timeoutMs, timedOut)) {
        return false;
    }
    bool ok = DeserializeRegistry(text, servers);
    // Done even when parsing failed, so a false result can still come with the servers that were
    // read before the bad line.
    DropStoppedServers(servers);
    return ok;
}

bool ServerRegistry::ModifyRegistry(const std::function<bool(std::vector<ServerDescriptor>&)>& change,
                                    uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!m_initialized || !m_memory->Exists()) {
        LOG_ERROR("ServerRegistry: failed to rewrite registry");
        return false;
    }
    if (!LockGivingWay(timeoutMs, timedOut)) {
        return false;
    }
    bool ok = false;
    char* view = static_cast<char*>(m_memory->Attach(SharedMemory::ReadWrite));
    if (view != nullptr) {
        uint64_t size = m_memory->GetSize();
        // Every line that can be read is kept; a damaged one is logged and
        // dropped rather than taking the lines after it along.
        std::vector<ServerDescriptor> servers;
        for (const std::string& line : Split(std::string(view, strnlen(view, size)), "\n", false)) {
            ServerDescriptor server;
            bool syntaxError = false;
            if (ParseLine(line, server, syntaxError)) {
                servers.push_back(std::move(server));
            } else {
                WarnBadLine(line, syntaxError);
            }
        }
        // change runs while the mutex is held. When it returns false nothing is written, not even
        // the removal of stopped servers or damaged lines, and the call returns false.
        if (change(servers)) {
            DropStoppedServers(servers);
            std::string text = SerializeRegistry(servers);
            // The extra byte is for the closing zero: a memory of 100 bytes takes 99 of text but
            // not 100. When the text does not fit, the old one stays as it was.
            if (text.size() + 1 > size) {
                LOG_ERROR("Vantis Server registry is full (allocated = %ld; needed = %ld)", static_cast<long>(size),
                          static_cast<long>(text.size() + 1));
            } else {
                // The rewrite drops the damaged lines, so the next one found is new and deserves
                // its own log entry.
                m_warnedBadLine = false;
                memcpy(view, text.data(), text.size());
                // Writes at least one zero, which ends the text for strnlen, and wipes what
                // remains of a longer earlier list.
                memset(view + text.size(), 0, size - text.size());
                ok = true;
            }
        }
        m_memory->Detach();
    } else {
        LOG_ERROR("ServerRegistry: failed to rewrite registry");
    }
    // Unlock stands first so that it runs whatever ok is.
    return m_mutex.Unlock() && ok;
}

bool ServerRegistry::FindServer(const MessageAddress& address, ServerDescriptor& server, uint64_t timeoutMs,
                                bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!ValidateAddress(address)) {
        return false;
    }
    std::vector<ServerDescriptor> servers;
    // False also covers a damaged line, so the search is then not made, even if the wanted entry
    // was read before it.
    if (!GetServers(servers, timeoutMs, timedOut)) {
        return false;
    }
    for (const auto& entry : servers) {
        if (entry.address == address) {
            server = entry;
            return true;
        }
    }
    return false;
}

// Needs no check of its argument: an empty name matches nothing, because ParseLine refuses entries
// without one.
bool ServerRegistry::FindServer(const std::string& name, ServerDescriptor& server, uint64_t timeoutMs,
                                bool* timedOut) {
    std::vector<ServerDescriptor> servers;
    if (!GetServers(servers, timeoutMs, timedOut)) {
        return false;
    }
    for (const auto& entry : servers) {
        if (entry.name == name) {
            server = entry;
            return true;
        }
    }
    return false;
}

bool ServerRegistry::RegisterServer(const ServerDescriptor& server, uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    // Checked before the lock, so a refused entry costs no wait and never reaches the shared text.
    if (!ValidateAddress(server.address) || !ValidateAddress(server.heartbeatAddress) || !ValidateText(server)) {
        return false;
    }
    return ModifyRegistry(
        [&server](std::vector<ServerDescriptor>& servers) {
            for (auto& entry : servers) {
                if (IsSameServer(entry, server)) {
                    // Replaced in place, so a server that registers again keeps its position, on
                    // which the choice in GetServerAddress depends.
                    entry = server;
                    return true;
                }
            }
            servers.push_back(server);
            return true;
        },
        timeoutMs, timedOut);
}

// Removes the first entry that shares the name or the address; the process id is not compared.
// When none matches, the memory stays untouched and the result is false.
bool ServerRegistry::RemoveServer(const ServerDescriptor& server, uint64_t timeoutMs, bool* timedOut) {
    return ModifyRegistry(
        [&server](std::vector<ServerDescriptor>& servers) {
            for (auto it = servers.begin(); it != servers.end(); ++it) {
                if (IsSameServer(*it, server)) {
                    servers.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeoutMs, timedOut);
}

bool ServerRegistry::ValidateAddress(const MessageAddress& address) {
    if (address.kind == MessageAddress::NONE) {
        LOG_ERROR("Failed to use empty MessageAddress");
        return false;
    }
    if (!address.name.empty()) {
        LOG_ERROR("Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on %s",
                  address.ToString().c_str());
        return false;
    }
    return true;
}

MessageAddress ServerRegistry::GetUserServerAddress() {
    const char* value = getenv("QV_HVX_ADDRESS");
    if (value == nullptr) {
        return MessageAddress();
    }
    // The variable may hold a full address or just a port. A value that FromString does not
    // recognize is tried as a number, so "18000" becomes "localhost:18000".
    MessageAddress address = MessageAddress::FromString(value);
    if (address.kind != MessageAddress::NONE) {
        return address;
    }
    long long port = 0;
    if (!ReadInteger(value, INT32_MIN, INT32_MAX, port)) {
        LOG_ERROR("Invalid address or port for server: %s", value);
        // Same result as for an unset variable, so GetServerAddress goes on to its next choice;
        // only the log tells the two apart.
        return MessageAddress();
    }
    return MessageAddress(MessageAddress::SOCKET, std::string("localhost:") + value, "");
}

MessageAddress ServerRegistry::GetServerAddress() {
    MessageAddress address = GetUserServerAddress();
    if (address.kind != MessageAddress::NONE) {
        return address;
    }
    const char* name = getenv("QV_HVX_NAME");
    // A variable set to nothing counts as unset.
    if (name != nullptr && *name != '\0') {
        ServerDescriptor server;
        if (Get().FindServer(std::string(name), server, kServerAddressTimeoutMs)) {
            return server.address;
        }
        LOG_ERROR("No running Vantis server named '%s'", name);
        // A server asked for by name is not replaced by another one, so callers must be ready for
        // an address of kind NONE.
        return MessageAddress();
    }
    std::vector<ServerDescriptor> servers;
    if (Get().GetServers(servers, kServerAddressTimeoutMs) && !servers.empty()) {
        if (servers.size() > 1) {
            LOG_WARNING("More than one Vantis server is running: set QV_HVX_NAME or QV_HVX_ADDRESS to select one");
        }
        // New servers are appended, so the first entry is the one that has been listed longest
        // among those still running.
        return servers.front().address;
    }
    // Reached when no server is listed and also when the registry could not be read in time.
    return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(kDefaultServerPort), "");
}

}  // namespace qv
