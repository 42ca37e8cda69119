// DescriptorSender and ReceiveDescriptors: file descriptors (exported GPU
// memory and semaphores) handed to another process over a Unix-domain socket
// with SCM_RIGHTS, the only form in which a descriptor means something in a
// process other than the one that opened it.
//
// The exchange: the receiver connects and asks for one resource's offer (a
// request naming the resource); the sender answers with the offer's
// generation and descriptors (a count of 0: nothing on offer for that
// resource) and closes. A process the sender does not know is closed without
// an answer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <systemcalls/owneddescriptor.h>
#include <utils/process.h>
#include <utils/uuid.h>

namespace qv::graphics::ResourceSharingService {

// Descriptors received from a sender, owned (closed when reset or
// destroyed). Move-only.
class ReceivedDescriptors {
public:
    // Closes every descriptor.
    void Reset() {
        m_descriptors.clear();
        m_generation = 0;
    }
    const std::vector<OwnedDescriptor>& GetDescriptors() const { return m_descriptors; }
    uint64_t GetGeneration() const { return m_generation; }

private:
    friend bool ReceiveDescriptors(const std::string& name, const Uuid& key, int timeoutMs,
                                   ReceivedDescriptors* received);
    std::vector<OwnedDescriptor> m_descriptors;
    uint64_t m_generation = 0;
};

// Listens on a socket in the abstract namespace (bound to no file, gone with
// the process) and hands each resource's offer to the connecting processes
// that were allowed by their process id, checked with SO_PEERCRED; any other
// peer is closed without an answer. An allowed process is held by a process
// handle (pidfd): once it ended it is forgotten, and a later process given
// the same id is not taken for it.
//
// One offer per resource, keyed by the resource: its own descriptors
// (duplicates of the resource's, so the resource may go while the offer is
// served) and a generation from one counter of the sender, so no two offers
// ever share a generation. Withdrawing one resource's offer leaves the
// others.
//
// No thread of its own: Serve accepts, reads requests and answers on the
// caller's thread (the render thread for the GPU serializers), never waiting
// on one peer: a connection whose request has not come waits beside the
// others for at most the request wait, and an answer is sent without
// waiting (a peer that does not read gets what fits, else nothing).
//
// Threads: the peer calls (AllowPeer, ForgetPeer, HasPeers, IsPeer,
// UpdatePeers) may come from any thread (the server device's thread learns of
// client processes); m_peerMutex guards the peers and their generation.
// Everything else (Open, Close, Offer, Withdraw, Serve) is used by one
// thread, the one that serves.
class DescriptorSender {
public:
    // At most this many descriptors go in one offer.
    static constexpr size_t kMaxDescriptors = 8;
    // How long a connection may take to send its request before it is closed.
    static constexpr int kRequestWaitMs = 1000;
    // How many connections may wait for their requests at once; a further
    // one closes the one that waited longest.
    static constexpr size_t kMaxWaitingConnections = 16;

    explicit DescriptorSender(int requestWaitMs = kRequestWaitMs) : m_requestWaitMs(requestWaitMs) {}
    ~DescriptorSender();
    DescriptorSender(const DescriptorSender&) = delete;
    DescriptorSender& operator=(const DescriptorSender&) = delete;

    // Binds the abstract socket of name (no NUL, at most 100 bytes). False,
    // logged, when it cannot be made or the name is taken.
    bool Open(const std::string& name);
    // Closes the socket and every waiting connection; the offers stay.
    void Close();
    bool IsOpen() const { return m_socket.IsValid(); }
    const std::string& GetName() const { return m_name; }

    // The processes that may receive the descriptors. AllowPeer is false
    // (logged) for pid 0 and for a process that does not live (or has ended
    // and is not yet reaped); true when pid is (or already was) allowed.
    bool AllowPeer(uint32_t pid);
    void ForgetPeer(uint32_t pid);
    bool HasPeers() const;
    bool IsPeer(uint32_t pid) const;
    // Forgets the peers whose process ended. The generation of the peers: it
    // changes whenever a peer is allowed or forgotten.
    uint64_t UpdatePeers();

    // Offers duplicates of descriptors (which stay the caller's) as key's, in
    // place of key's earlier offer. The generation that names the offer,
    // never 0 and never given twice by this sender; 0 (logged, key's earlier
    // offer kept) for no descriptors, more than kMaxDescriptors, a negative
    // one or one that cannot be duplicated.
    uint64_t Offer(const Uuid& key, const std::vector<int>& descriptors);
    // Withdraws key's offer (closes its descriptors); a peer asking for it
    // is then told that nothing is on offer. Other keys' offers stay.
    void Withdraw(const Uuid& key);
    size_t GetOfferCount() const { return m_offers.size(); }
    // Connections whose requests have not come yet.
    size_t GetWaitingCount() const { return m_waiting.size(); }

    // Accepts the connections that wait, answers the requests that came and
    // closes connections past their request wait. When none of them was
    // finished (answered, refused or closed), waits up to timeoutMs for that
    // (0: does not wait; below 0: without limit). The number of peers that
    // got descriptors.
    int Serve(int timeoutMs);

private:
    using Clock = std::chrono::steady_clock;
    // The size of a request: a mark and the resource's key.
    static constexpr size_t kRequestBytes = 24;
    struct Waiting {
        OwnedDescriptor connection;
        uint32_t pid = 0;
        Clock::time_point deadline;
        std::array<char, kRequestBytes> request{};
        size_t received = 0;  // bytes of request so far
    };
    struct OfferEntry {
        uint64_t generation = 0;
        std::vector<OwnedDescriptor> descriptors;
    };

    // Each returns how many connections it finished; *served counts the
    // peers that got descriptors.
    int AcceptConnections();
    int ReadRequests(int* served);
    int CloseLateConnections();
    // Waits until a connection or a request may have come, at most until
    // deadline (none: Clock::time_point::max()).
    void WaitForActivity(Clock::time_point deadline);
    // Answers a whole request; true when descriptors went.
    bool Answer(const Waiting& waiting);
    // Whether pid is an allowed process that still runs; forgets it when it
    // ended. m_peerMutex held.
    bool IsLivePeerLocked(uint32_t pid);
    void ErasePeerLocked(std::map<uint32_t, Process>::iterator peer);

    const int m_requestWaitMs;
    OwnedDescriptor m_socket;
    std::string m_name;
    mutable std::mutex m_peerMutex;
    std::map<uint32_t, Process> m_peers;  // by process id; no handle where none is to be had
    uint64_t m_peerGeneration = 0;
    std::map<Uuid, OfferEntry> m_offers;
    uint64_t m_lastGeneration = 0;
    std::deque<Waiting> m_waiting;  // oldest first
};

// Connects to the sender of name and asks for key's offer, waiting up to
// timeoutMs (below 0: without limit) for the answer. False, logged with the
// reason, when no sender listens, no answer comes in time, the sender closes
// without one (this process is not allowed), nothing is on offer for key, or
// the answer is malformed (cut short, its descriptors cut off, more or fewer
// of them than it names); nothing received stays open then.
bool ReceiveDescriptors(const std::string& name, const Uuid& key, int timeoutMs, ReceivedDescriptors* received);

}  // namespace qv::graphics::ResourceSharingService
