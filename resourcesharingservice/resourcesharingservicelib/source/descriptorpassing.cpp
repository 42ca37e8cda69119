// Passing descriptors over an abstract Unix-domain socket.
#include <resourcesharingservice/descriptorpassing.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>

namespace qv::graphics::ResourceSharingService {

namespace {

// What goes with the descriptors: a mark, their count and their generation.
struct DescriptorHeader {
    // Sent and received as raw bytes: 4 + 4 + 8 make 16 without padding, and the receiver refuses
    // an answer of any other length.
    uint32_t mark;
    uint32_t count;
    uint64_t generation;
};
constexpr uint32_t kDescriptorMark = 0x44465044;  // "DPFD"

// What a receiver asks: a mark and the resource's key.
struct DescriptorRequest {
    // The reserved field fills the gap before the 64-bit words, so the 24 bytes hold no padding
    // with undefined content.
    uint32_t mark;
    uint32_t reserved;
    uint64_t keyHigh;
    uint64_t keyLow;
};
constexpr uint32_t kRequestMark = 0x51525044;  // "DPRQ"
// With the leading NUL this takes 101 bytes, within the 108 of sun_path on Linux.
constexpr size_t kMaxNameLength = 100;

using Clock = std::chrono::steady_clock;

// The abstract address of name: a NUL, then the name, not NUL-terminated.
bool AbstractAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
    if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) {
        return false;
    }
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero from the memset, which marks the address as abstract. The
    // length must count exactly the name's bytes, because trailing zeros would be part of an
    // abstract name: for a name of five characters it is 2 + 1 + 5 = 8.
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// Whether the process ended: by its handle, or by its id where the system
// gave no handle.
bool ProcessEnded(const Process& process) {
    if (process.GetHandle() < 0) {
        // Signal 0 delivers nothing and only tests for existence. EPERM means that the process
        // exists, so ESRCH alone counts as ended. An id taken over by another process looks alive
        // here.
        return kill(static_cast<pid_t>(process.GetId()), 0) != 0 && errno == ESRCH;
    }
    return !process.IsRunning();
}

// Milliseconds from now to deadline for poll: 0 once it passed, -1 for none.
int PollTimeoutMs(Clock::time_point deadline) {
    // The largest time point stands for "no deadline" and is caught before the subtraction, where
    // it could overflow.
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a tight loop. A
    // deadline already passed is clamped to 0, since poll takes a negative timeout as endless.
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(leftMs, 0, INT_MAX));
}

// A negative timeout means no deadline; 0 gives one that has passed by the next look at the clock.
Clock::time_point DeadlineAfter(int timeoutMs) {
    return timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

DescriptorSender::~DescriptorSender() {
    Close();
}

// Lets a process take descriptors, and returns true as well when it was already let in.
// m_peerGeneration rises only when the set changes: a live entry leaves it alone, while an ended
// one under the same id is erased and replaced, taking it from 7 to 9.
bool DescriptorSender::AllowPeer(uint32_t pid) {
    // Ids beyond INT32_MAX would turn negative as pid_t, and kill reads 0 and negative ids as
    // process groups.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, %u is no process id", pid);
        return false;
    }
    // Held from the lookup to the insertion, so that two calls for one id cannot both add it.
    std::lock_guard<std::mutex> lock(m_peerMutex);
    // Also clears out an ended entry of this id, which emplace below would not overwrite.
    if (IsLivePeerLocked(pid)) {
        return true;
    }
    // The test that follows reads the errno left by this construction, so no other call that may
    // set errno belongs in between.
    Process process(pid);
    // Without process handles here (ENOSYS, EPERM) a peer is known by id only.
    if (process.GetHandle() < 0 && errno != ENOSYS && errno != EPERM) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, process %u does not run: %s", pid, strerror(errno));
        return false;
    }
    // Covers the case by id as well, which the handle test above lets through without knowing
    // whether the process runs.
    if (ProcessEnded(process)) {
        LOG_WARNING("DescriptorSender::AllowPeer refused, process %u has ended", pid);
        return false;
    }
    m_peers.emplace(pid, std::move(process));
    ++m_peerGeneration;
    LOG_VERBOSE("DescriptorSender: process %u may take descriptors", pid);
    return true;
}

// Connections of this process that already wait are not closed here; Answer looks the peer up
// again and refuses them.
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

// Looks at the set alone: a process that has ended still counts until UpdatePeers or a liveness
// check removes it.
bool DescriptorSender::IsPeer(uint32_t pid) const {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_peers.count(pid) != 0;
}

// Removes ended processes and returns the generation. It moves by one for each addition or
// removal, so a caller that keeps the last value can tell whether the set changed since.
uint64_t DescriptorSender::UpdatePeers() {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    for (auto peer = m_peers.begin(); peer != m_peers.end();) {
        // Taken before the erase, which invalidates the iterator to the erased entry but no other.
        auto next = std::next(peer);
        if (ProcessEnded(peer->second)) {
            LOG_VERBOSE("DescriptorSender: process %u has ended", peer->first);
            ErasePeerLocked(peer);
        }
        peer = next;
    }
    return m_peerGeneration;
}

// Needs m_peerMutex held by the caller. More than a query: an entry whose process has ended is
// erased on the way.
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

// Entries leave the set through here, so that no removal misses the generation. The caller holds
// m_peerMutex.
void DescriptorSender::ErasePeerLocked(std::map<uint32_t, Process>::iterator peer) {
    m_peers.erase(peer);
    ++m_peerGeneration;
}

// Starts listening under name, giving up any earlier socket first, so a failure leaves the sender
// closed. Offers and peers outlast a reopen, as Close does not touch them.
bool DescriptorSender::Open(const std::string& name) {
    Close();
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) {
        LOG_ERROR("DescriptorSender::Open failed, \"%s\" is no socket name", name.c_str());
        return false;
    }
    // Non-blocking is required: AcceptConnections takes connections until EAGAIN and would hang on
    // a blocking socket.
    OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        LOG_ERROR("DescriptorSender::Open failed, socket: %s", strerror(errno));
        return false;
    }
    // An abstract name has no file to remove and is free again once its socket is closed; while
    // another socket holds it, bind fails.
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(socket.Get(), static_cast<int>(kMaxWaitingConnections)) != 0) {
        LOG_ERROR("DescriptorSender::Open failed, cannot listen on %s: %s", name.c_str(), strerror(errno));
        return false;
    }
    // The members are set only after listen has succeeded, so a set m_socket means a listening
    // one.
    m_socket = std::move(socket);
    m_name = name;
    return true;
}

void DescriptorSender::Close() {
    m_waiting.clear();
    m_socket.Close();
    m_name.clear();
}

// Offers duplicates, so the caller may close its own descriptors afterwards. Returns the offer's
// generation, or 0 on failure, the value Answer also sends when nothing is on offer.
uint64_t DescriptorSender::Offer(const Uuid& key, const std::vector<int>& descriptors) {
    if (descriptors.empty() || descriptors.size() > kMaxDescriptors) {
        LOG_ERROR("DescriptorSender::Offer failed, %zu descriptors (1 to %zu)", descriptors.size(), kMaxDescriptors);
        return 0;
    }
    // Built up aside: if the third of three descriptors cannot be duplicated, the key's earlier
    // offer stays in place.
    OfferEntry offer;
    for (int descriptor : descriptors) {
        OwnedDescriptor copy = OwnedDescriptor::DuplicateOf(descriptor);
        if (!copy) {
            LOG_ERROR("DescriptorSender::Offer failed, descriptor %d: %s", descriptor, strerror(errno));
            return 0;
        }
        offer.descriptors.push_back(std::move(copy));
    }
    // A new number for each successful offer, also under the same key, lets a receiver tell a
    // replaced offer from the one it knows.
    offer.generation = ++m_lastGeneration;
    const uint64_t generation = offer.generation;
    m_offers[key] = std::move(offer);
    return generation;
}

// Receivers keep what they were already sent, since theirs are descriptors of their own.
void DescriptorSender::Withdraw(const Uuid& key) {
    m_offers.erase(key);
}

// Returns how many requests were answered with descriptors. It comes back as soon as any
// connection is finished, so 0 can mean a refusal and not only a timeout. A timeout of 0 makes one
// pass; a negative one waits until something finishes.
int DescriptorSender::Serve(int timeoutMs) {
    if (!m_socket) {
        return 0;
    }
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    int served = 0;
    for (;;) {
        // The order matters: a connection accepted here can have its request read in the same
        // pass, and a request that has arrived is read before its connection can be closed as
        // late.
        int finished = AcceptConnections();
        finished += ReadRequests(&served);
        finished += CloseLateConnections();
        // One process refused and another answered make finished 2 and served 1.
        if (finished > 0 || Clock::now() >= deadline) {
            return served;
        }
        WaitForActivity(deadline);
    }
}

// Empties the queue of connections and returns how many were closed, either refused or pushed out
// by newer ones. Those kept move to m_waiting for ReadRequests.
int DescriptorSender::AcceptConnections() {
    int finished = 0;
    for (;;) {
        const auto accepted = RetryInterrupted(
            "accept4", [&] { return accept4(m_socket.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
        if (accepted.Failed()) {
            if (accepted.Error() == ECONNABORTED) {
                continue;  // the peer left before it was taken
            }
            if (accepted.Error() != EAGAIN) {
                LOG_WARNING("DescriptorSender: cannot take connections on %s: %s", m_name.c_str(),
                            accepted.ErrorText().c_str());
            }
            return finished;
        }
        // Owned at once, so that every way out of this round closes it.
        OwnedDescriptor connection(accepted.Get());
        ucred peer{};
        socklen_t length = sizeof(peer);
        // SO_PEERCRED gives what the kernel recorded at connect, not what the peer says of itself.
        // The id can be 0 for a process outside this one's process namespace, which counts as
        // unknown.
        bool known = getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
        if (known) {
            std::lock_guard<std::mutex> lock(m_peerMutex);
            known = IsLivePeerLocked(static_cast<uint32_t>(peer.pid));
        }
        if (!known) {
            LOG_WARNING("DescriptorSender: refusing process %d on %s, not a known client", static_cast<int>(peer.pid),
                        m_name.c_str());
            // Nothing is sent to a refused process; ReceiveDescriptors reports the closed
            // connection as a refusal.
            ++finished;
            continue;
        }
        // Keeps m_waiting within its bound; new connections go to the back, so the front is the
        // oldest.
        if (m_waiting.size() >= kMaxWaitingConnections) {
            LOG_WARNING("DescriptorSender: %zu connections wait on %s, closing that of process %u, the oldest",
                        m_waiting.size(), m_name.c_str(), m_waiting.front().pid);
            m_waiting.pop_front();
            ++finished;
        }
        Waiting waiting;
        waiting.connection = std::move(connection);
        waiting.pid = static_cast<uint32_t>(peer.pid);
        // Runs from the accept and is not extended by parts of a request, so sending byte by byte
        // does not keep a connection open.
        waiting.deadline = Clock::now() + std::chrono::milliseconds(m_requestWaitMs);
        m_waiting.push_back(std::move(waiting));
    }
}

// Makes one recv for each waiting connection and collects partial requests. Of 24 bytes that come
// as 10 and 14, the first call asks for 24 at offset 0, and a later pass asks for 14 at offset 10.
int DescriptorSender::ReadRequests(int* served) {
    int finished = 0;
    for (auto waiting = m_waiting.begin(); waiting != m_waiting.end();) {
        const auto got = RetryInterrupted("recv", [&] {
            return recv(waiting->connection.Get(), waiting->request.data() + waiting->received,
                        kRequestBytes - waiting->received, MSG_DONTWAIT);
        });
        // Nothing to read yet: the connection stays, and CloseLateConnections decides how long.
        if (got.Failed() && got.Error() == EAGAIN) {
            ++waiting;
            continue;
        }
        if (got.Get() > 0) {
            waiting->received += static_cast<size_t>(got.Get());
            if (waiting->received < kRequestBytes) {
                ++waiting;
                continue;
            }
            *served += Answer(*waiting) ? 1 : 0;
        } else if (got.Failed()) {
            LOG_WARNING("DescriptorSender: lost process %u on %s: %s", waiting->pid, m_name.c_str(),
                        got.ErrorText().c_str());
        } else {
            LOG_VERBOSE("DescriptorSender: process %u left %s without a whole request", waiting->pid, m_name.c_str());
        }
        // A connection serves one request: answered, malformed, lost or left by the peer, it ends
        // here.
        waiting = m_waiting.erase(waiting);
        ++finished;
    }
    return finished;
}

int DescriptorSender::CloseLateConnections() {
    // Read once, so that the loop that logs and counts and the erase below judge by the same
    // moment.
    const Clock::time_point now = Clock::now();
    const auto late = [now](const Waiting& waiting) { return waiting.deadline <= now; };
    int finished = 0;
    for (const Waiting& waiting : m_waiting) {
        if (late(waiting)) {
            LOG_WARNING("DescriptorSender: process %u sent no request on %s within %d ms, closing it", waiting.pid,
                        m_name.c_str(), m_requestWaitMs);
            ++finished;
        }
    }
    std::erase_if(m_waiting, late);
    return finished;
}

void DescriptorSender::WaitForActivity(Clock::time_point deadline) {
    std::vector<pollfd> descriptors;
    descriptors.reserve(m_waiting.size() + 1);
    descriptors.push_back(pollfd{m_socket.Get(), POLLIN, 0});
    for (const Waiting& waiting : m_waiting) {
        descriptors.push_back(pollfd{waiting.connection.Get(), POLLIN, 0});
        // Wakes for the earliest deadline: with 1000 ms left to Serve and 200 ms to a silent
        // connection, poll sleeps 200 ms and that connection is then closed on time.
        deadline = std::min(deadline, waiting.deadline);
    }
    // The timeout is worked out inside the call, so a repeat after a signal waits only for the
    // time left.
    const auto polled = RetryInterrupted(
        "poll", [&] { return poll(descriptors.data(), descriptors.size(), PollTimeoutMs(deadline)); });
    if (polled.Failed()) {
        LOG_ERROR("DescriptorSender::Serve failed, %s", polled.ErrorText().c_str());
    }
}

// Sends the one answer to a whole request, and returns true only if descriptors went with it. With
// nothing on offer the header still goes out with count 0, which the receiver can tell from a
// refusal.
bool DescriptorSender::Answer(const Waiting& waiting) {
    static_assert(sizeof(DescriptorRequest) == kRequestBytes);
    DescriptorRequest request;
    // Copied, because the byte buffer need not be aligned for the struct.
    std::memcpy(&request, waiting.request.data(), sizeof(request));
    if (request.mark != kRequestMark) {
        LOG_WARNING("DescriptorSender: process %u sent a malformed request on %s", waiting.pid, m_name.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        // Checked again since the accept: the process may have ended or been forgotten while its
        // request was on the way.
        if (!IsLivePeerLocked(waiting.pid)) {
            LOG_WARNING("DescriptorSender: process %u ended or was forgotten before its answer on %s", waiting.pid,
                        m_name.c_str());
            return false;
        }
    }
    const Uuid key(request.keyHigh, request.keyLow);
    auto offer = m_offers.find(key);
    const size_t count = offer != m_offers.end() ? offer->second.descriptors.size() : 0;
    DescriptorHeader header{kDescriptorMark, static_cast<uint32_t>(count),
                            offer != m_offers.end() ? offer->second.generation : 0};
    // Descriptors on a stream socket need at least one byte of ordinary data to travel with, and
    // the header provides it.
    iovec data{&header, sizeof(header)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (count > 0) {
        message.msg_control = control;
        // CMSG_SPACE counts the padding at the end and CMSG_LEN does not: three descriptors, 12
        // bytes, give 32 and 28 on 64-bit Linux.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
        for (size_t i = 0; i < count; ++i) {
            // The kernel gives the receiver its own duplicate, so the offer stays whole and can
            // answer further requests.
            const int descriptor = offer->second.descriptors[i].Get();
            std::memcpy(CMSG_DATA(rights) + i * sizeof(int), &descriptor, sizeof(int));
        }
    } else {
        LOG_VERBOSE("DescriptorSender: nothing on offer for process %u, resource %s", waiting.pid,
                    key.ToString().c_str());
    }
    // Never waits: a peer that does not read has a whole socket buffer, and
    // one answer is far smaller.
    const auto sent = RetryInterrupted(
        "sendmsg", [&] { return sendmsg(waiting.connection.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent.Get() != static_cast<ssize_t>(sizeof(header))) {
        LOG_WARNING("DescriptorSender: cannot answer process %u on %s: %s", waiting.pid, m_name.c_str(),
                    sent.Failed() ? sent.ErrorText().c_str() : "a short write");
        return false;
    }
    return count > 0;
}

// Asks the sender at name for the descriptors of key: one connection, one request, one answer. The
// result is reset first and filled only at the very end, so it is empty after any failure. A
// negative timeoutMs waits without limit.
bool ReceiveDescriptors(const std::string& name, const Uuid& key, int timeoutMs, ReceivedDescriptors* received) {
    received->Reset();
    const auto fail = [&name](const std::string& why) {
        LOG_ERROR("ReceiveDescriptors failed on %s, %s", name.c_str(), why.c_str());
        return false;
    };
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, &address, &length)) {
        return fail("no socket name");
    }
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    // Non-blocking throughout: a sender whose queue of connections is full,
    // or that does not answer, costs no more than timeoutMs.
    const OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return fail(std::string("socket: ") + strerror(errno));
    }
    // A Unix stream socket connects at once or fails, even when non-blocking: EAGAIN for a full
    // queue, ECONNREFUSED when nobody listens. There is no connection in progress to wait for.
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return fail(std::string("no sender there (connect: ") + strerror(errno) + ")");
    }
    // A sender that refuses this process closes the connection unread,
    // which the system reports as a reset (or a broken pipe to a send).
    const char* const refused = "the sender closed the connection without an answer (this process is not one of "
                                "its clients, or took too long)";
    // First word as high and second as low, the order in which Answer rebuilds the key.
    const DescriptorRequest request{kRequestMark, 0, key.GetFirstWord(), key.GetSecondWord()};
    const auto asked = RetryInterrupted(
        "send", [&] { return send(socket.Get(), &request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (asked.Error() == EPIPE || asked.Error() == ECONNRESET) {
        return fail(refused);
    }
    if (asked.Get() != static_cast<ssize_t>(sizeof(request))) {
        return fail(asked.Failed() ? asked.ErrorText() : "the request was cut short");
    }
    // poll reports a hang-up or an error without being asked, so a refusal ends the wait early
    // too.
    pollfd waiting{socket.Get(), POLLIN, 0};
    const auto ready = RetryInterrupted("poll", [&] { return poll(&waiting, 1, PollTimeoutMs(deadline)); });
    if (ready.Failed()) {
        return fail(ready.ErrorText());
    }
    if (ready.Get() == 0) {
        return fail("no answer within " + std::to_string(timeoutMs) + " ms");
    }
    DescriptorHeader header{};
    iovec data{&header, sizeof(header)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * DescriptorSender::kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks the descriptors as they arrive; setting it later would leave a moment
    // in which another thread's fork and exec could inherit them.
    const auto got =
        RetryInterrupted("recvmsg", [&] { return recvmsg(socket.Get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    // Every descriptor that arrived is owned first, so that none stays open
    // whatever is wrong with the answer.
    std::vector<OwnedDescriptor> descriptors;
    for (cmsghdr* entry = got.Get() > 0 ? CMSG_FIRSTHDR(&message) : nullptr; entry != nullptr;
         entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the entry's own header: 28 less 16 on 64-bit Linux leaves 12
            // bytes, three descriptors.
            const size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
                descriptors.emplace_back(descriptor);
            }
        }
    }
    if (got.Get() == 0 || got.Error() == ECONNRESET) {
        return fail(refused);
    }
    if (got.Failed()) {
        return fail(got.ErrorText());
    }
    // Sixteen bytes are expected in one piece; a shorter read is not continued but counts as
    // malformed.
    if (got.Get() != static_cast<ssize_t>(sizeof(header)) || header.mark != kDescriptorMark) {
        return fail("a malformed answer of " + std::to_string(got.Get()) + " bytes");
    }
    // The flag says that the control buffer was too small and the kernel dropped the rest, so the
    // set cannot be used.
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        return fail("more than " + std::to_string(DescriptorSender::kMaxDescriptors) +
                    " descriptors came, the answer was cut off");
    }
    if (header.count == 0 && descriptors.empty()) {
        return fail("nothing on offer for resource " + key.ToString());
    }
    // Returning here drops the vector that owns what did arrive, so a partial set never reaches
    // the caller.
    if (header.count != descriptors.size()) {
        return fail("the answer names " + std::to_string(header.count) + " descriptors and " +
                    std::to_string(descriptors.size()) + " came");
    }
    received->m_descriptors = std::move(descriptors);
    received->m_generation = header.generation;
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
