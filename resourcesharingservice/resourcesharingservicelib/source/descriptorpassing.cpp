// Passing descriptors over an abstract Unix-domain socket.
#include <resourcesharingservice/descriptorpassing.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstring>
#include <iterator>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

namespace {

// What goes with the descriptors: a mark, their count and their generation.
struct DescriptorHeader {
    uint32_t mark;
    uint32_t count;
    uint64_t generation;
};
constexpr uint32_t kDescriptorMark = 0x44465044;  // "DPFD"
constexpr size_t kMaxNameLength = 100;

// The abstract address of name: a NUL, then the name, not NUL-terminated.
bool AbstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
    if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) {
        return false;
    }
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// Whether the process ended: by its handle, or by its id where the system
// gave no handle.
bool ProcessEnded(const Process& process) {
    if (process.GetHandle() < 0) {
        return kill(static_cast<pid_t>(process.GetId()), 0) != 0 && errno == ESRCH;
    }
    return !process.IsRunning();
}

void CloseAll(std::vector<int>& descriptors) {
    for (int descriptor : descriptors) {
        close(descriptor);
    }
    descriptors.clear();
}

}  // namespace

ReceivedDescriptors::ReceivedDescriptors(ReceivedDescriptors&& other) noexcept
    : m_descriptors(std::move(other.m_descriptors)), m_generation(other.m_generation) {
    other.m_descriptors.clear();
}

ReceivedDescriptors& ReceivedDescriptors::operator=(ReceivedDescriptors&& other) noexcept {
    if (this != &other) {
        Reset();
        m_descriptors = std::move(other.m_descriptors);
        other.m_descriptors.clear();
        m_generation = other.m_generation;
    }
    return *this;
}

void ReceivedDescriptors::Reset() {
    CloseAll(m_descriptors);
    m_generation = 0;
}

DescriptorSender::~DescriptorSender() {
    Close();
}

bool DescriptorSender::AllowPeer(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, %u is no process id", pid);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_peerMutex);
    if (IsLivePeerLocked(pid)) {
        return true;
    }
    Process process(pid);
    // Without process handles here (ENOSYS, EPERM) a peer is known by id only.
    if (process.GetHandle() < 0 && errno != ENOSYS && errno != EPERM) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, process %u does not run: %s", pid, strerror(errno));
        return false;
    }
    if (ProcessEnded(process)) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, process %u has ended", pid);
        return false;
    }
    m_peers.emplace(pid, std::move(process));
    ++m_peerGeneration;
    LOG_VERBOSE("DescriptorSender: process %u may take descriptors", pid);
    return true;
}

void DescriptorSender::ForgetPeer(uint32_t pid) {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    auto peer = m_peers.find(pid);
    if (peer != m_peers.end()) {
        ErasePeerLocked(peer);
    }
}

bool DescriptorSender::HasPeers() const {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return !m_peers.empty();
}

bool DescriptorSender::IsPeer(uint32_t pid) const {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_peers.count(pid) != 0;
}

uint64_t DescriptorSender::UpdatePeers() {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    for (auto peer = m_peers.begin(); peer != m_peers.end();) {
        auto next = std::next(peer);
        if (ProcessEnded(peer->second)) {
            LOG_VERBOSE("DescriptorSender: process %u has ended", peer->first);
            ErasePeerLocked(peer);
        }
        peer = next;
    }
    return m_peerGeneration;
}

bool DescriptorSender::IsLivePeerLocked(uint32_t pid) {
    auto peer = m_peers.find(pid);
    if (peer == m_peers.end()) {
        return false;
    }
    if (ProcessEnded(peer->second)) {
        ErasePeerLocked(peer);
        return false;
    }
    return true;
}

void DescriptorSender::ErasePeerLocked(std::map<uint32_t, Process>::iterator peer) {
    m_peers.erase(peer);
    ++m_peerGeneration;
}

bool DescriptorSender::Open(const std::string& name) {
    Close();
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) {
        LOG_ERROR("DescriptorSender::Open failed, \"%s\" is no socket name", name.c_str());
        return false;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        LOG_ERROR("DescriptorSender::Open failed, socket: %s", strerror(errno));
        return false;
    }
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(socket, 16) != 0) {
        LOG_ERROR("DescriptorSender::Open failed, cannot listen on %s: %s", name.c_str(), strerror(errno));
        close(socket);
        return false;
    }
    m_socket = socket;
    m_name = name;
    return true;
}

void DescriptorSender::Close() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
    m_name.clear();
}

bool DescriptorSender::Offer(const std::vector<int>& descriptors, uint64_t generation) {
    if (descriptors.size() > kMaxDescriptors) {
        LOG_ERROR("DescriptorSender::Offer failed, %zu descriptors are too many", descriptors.size());
        return false;
    }
    for (int descriptor : descriptors) {
        if (descriptor < 0) {
            LOG_ERROR("DescriptorSender::Offer failed, descriptor %d", descriptor);
            return false;
        }
    }
    m_descriptors = descriptors;
    m_generation = generation;
    return true;
}

int DescriptorSender::Serve(int timeoutMs) {
    if (m_socket < 0) {
        return 0;
    }
    pollfd waiting{m_socket, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return 0;
    }
    int served = 0;
    for (;;) {
        const int connection = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return served;
        }
        ucred peer{};
        socklen_t length = sizeof(peer);
        bool known = getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
        if (known) {
            std::lock_guard<std::mutex> lock(m_peerMutex);
            known = IsLivePeerLocked(static_cast<uint32_t>(peer.pid));
        }
        if (!known) {
            LOG_WARNING("DescriptorSender: refusing process %d on %s, not a known client", static_cast<int>(peer.pid),
                        m_name.c_str());
        } else if (m_descriptors.empty()) {
            LOG_VERBOSE("DescriptorSender: nothing on offer for process %d", static_cast<int>(peer.pid));
        } else {
            Answer(connection);
            ++served;
        }
        close(connection);
    }
}

void DescriptorSender::Answer(int connection) {
    DescriptorHeader header{kDescriptorMark, static_cast<uint32_t>(m_descriptors.size()), m_generation};
    iovec data{&header, sizeof(header)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * m_descriptors.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * m_descriptors.size());
    std::memcpy(CMSG_DATA(rights), m_descriptors.data(), sizeof(int) * m_descriptors.size());
    ssize_t sent = 0;
    do {
        sent = sendmsg(connection, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof(header))) {
        LOG_WARNING("DescriptorSender: cannot send descriptors on %s: %s", m_name.c_str(),
                    sent < 0 ? strerror(errno) : "short write");
    }
}

bool ReceiveDescriptors(const std::string& name, int timeoutMs, ReceivedDescriptors* received) {
    received->Reset();
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) {
        LOG_ERROR("ReceiveDescriptors failed, \"%s\" is no socket name", name.c_str());
        return false;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        LOG_ERROR("ReceiveDescriptors failed, socket: %s", strerror(errno));
        return false;
    }
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        LOG_ERROR("ReceiveDescriptors failed, no sender at %s: %s", name.c_str(), strerror(errno));
        close(socket);
        return false;
    }
    DescriptorHeader header{};
    iovec data{&header, sizeof(header)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * DescriptorSender::kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    pollfd waiting{socket, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    ssize_t got = -1;
    if (ready > 0) {
        do {
            got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        } while (got < 0 && errno == EINTR);
    }
    close(socket);
    // Every descriptor that arrived is taken first, so that none stays open
    // whatever is wrong with the answer.
    std::vector<int> descriptors;
    for (cmsghdr* entry = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_RIGHTS) {
            const size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
                descriptors.push_back(descriptor);
            }
        }
    }
    const char* why = nullptr;
    if (ready == 0) {
        why = "no answer in time";
    } else if (got <= 0) {
        why = "the sender closed without descriptors";
    } else if (got != static_cast<ssize_t>(sizeof(header)) || header.mark != kDescriptorMark) {
        why = "a malformed answer";
    } else if ((message.msg_flags & MSG_CTRUNC) != 0 || header.count != descriptors.size()) {
        why = "descriptors missing from the answer";
    }
    if (why != nullptr) {
        LOG_ERROR("ReceiveDescriptors failed on %s, %s", name.c_str(), why);
        CloseAll(descriptors);
        return false;
    }
    received->m_descriptors = std::move(descriptors);
    received->m_generation = header.generation;
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
