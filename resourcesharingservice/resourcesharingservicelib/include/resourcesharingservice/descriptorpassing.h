// DescriptorSender and ReceiveDescriptors: file descriptors (exported GPU
// memory and semaphores) handed to another process over a Unix-domain socket
// with SCM_RIGHTS, the only form in which a descriptor means something in a
// process other than the one that opened it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <utils/process.h>

namespace qv::graphics::ResourceSharingService {

// Descriptors received from a sender; closes them when destroyed. Move-only.
class ReceivedDescriptors {
public:
    ReceivedDescriptors() = default;
    ~ReceivedDescriptors() { Reset(); }
    ReceivedDescriptors(ReceivedDescriptors&& other) noexcept;
    ReceivedDescriptors& operator=(ReceivedDescriptors&& other) noexcept;
    ReceivedDescriptors(const ReceivedDescriptors&) = delete;
    ReceivedDescriptors& operator=(const ReceivedDescriptors&) = delete;

    // Closes every descriptor.
    void Reset();
    const std::vector<int>& GetDescriptors() const { return m_descriptors; }
    uint64_t GetGeneration() const { return m_generation; }

private:
    friend bool ReceiveDescriptors(const std::string& name, int timeoutMs, ReceivedDescriptors* received);
    std::vector<int> m_descriptors;
    uint64_t m_generation = 0;
};

// Listens on a socket in the abstract namespace (bound to no file, gone with
// the process) and hands the descriptors on offer to each connecting process
// that was allowed by its process id, checked with SO_PEERCRED; any other
// peer is closed without a descriptor. An allowed process is held by a
// process handle (pidfd): once it ended it is forgotten, and a later process
// given the same id is not taken for it. No thread of its own: Serve answers
// the connections that wait, on the caller's thread (the render thread for
// the GPU serializer).
//
// Threads: the peer calls (AllowPeer, ForgetPeer, HasPeers, IsPeer,
// UpdatePeers) may come from any thread (the server device's thread learns of
// client processes); m_peerMutex guards the peers and their generation.
// Everything else is used by one thread, the one that serves.
class DescriptorSender {
public:
    // At most this many descriptors go in one offer.
    static constexpr size_t kMaxDescriptors = 8;

    DescriptorSender() = default;
    ~DescriptorSender();
    DescriptorSender(const DescriptorSender&) = delete;
    DescriptorSender& operator=(const DescriptorSender&) = delete;

    // Binds the abstract socket of name (no NUL, at most 100 bytes). False,
    // logged, when it cannot be made or the name is taken.
    bool Open(const std::string& name);
    void Close();
    bool IsOpen() const { return m_socket >= 0; }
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

    // The descriptors a peer gets from now on, named by generation; they stay
    // the caller's and must stay open while on offer. False for more than
    // kMaxDescriptors or a negative one.
    bool Offer(const std::vector<int>& descriptors, uint64_t generation);
    // Withdraws the offer: peers are then closed without descriptors.
    void Withdraw() { m_descriptors.clear(); }

    // Answers every connection that waits; with none, waits up to timeoutMs
    // for one (0: does not wait; below 0: without limit). The number of peers
    // that got the descriptors.
    int Serve(int timeoutMs);

private:
    void Answer(int connection);
    // Whether pid is an allowed process that still runs; forgets it when it
    // ended. m_peerMutex held.
    bool IsLivePeerLocked(uint32_t pid);
    void ErasePeerLocked(std::map<uint32_t, Process>::iterator peer);

    int m_socket = -1;
    std::string m_name;
    mutable std::mutex m_peerMutex;
    std::map<uint32_t, Process> m_peers;  // by process id; no handle where none is to be had
    uint64_t m_peerGeneration = 0;
    std::vector<int> m_descriptors;
    uint64_t m_generation = 0;
};

// Connects to the sender of name and takes what it offers, waiting up to
// timeoutMs for its answer. False, logged, when no sender listens, the sender
// closes without descriptors (this process is not allowed, or nothing is on
// offer) or the answer is malformed; nothing received stays open then.
bool ReceiveDescriptors(const std::string& name, int timeoutMs, ReceivedDescriptors* received);

}  // namespace qv::graphics::ResourceSharingService
