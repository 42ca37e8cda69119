// ImportHelperProcess: one running model-import helper (dorvale-modelimport) and
// the socket the server asks it through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <systemcalls/owneddescriptor.h>
#include <utils/process.h>
#include <utils/runclock.h>

#include "broker/openedmodel.h"

namespace qv {

// A stall bound that never ends a helper's exchange before its deadline.
inline constexpr int64_t kLongestHelperStallMs = INT64_MAX;

// The bounds on what a helper writes from memory, at once: an ask for a
// file and the stream's announcement (a few bytes each), and the stream. A
// helper that keeps to none of them is stuck or hostile; what it holds (a
// pool's helper; the work memory charged for its stream) goes back by
// them, long before the exchange's deadline (ImportHelperProcess::Exchange).
struct HelperExchangeBounds {
    // An ask or the announcement whole within stallMs of its first byte;
    // once the stream is admitted, never stallMs without a byte of it.
    int64_t stallMs = kLongestHelperStallMs;
    // Once the stream is admitted, the whole of it within stallMs and its
    // size at this rate (0: no such bound), progress rather than silence: a
    // helper that sends a byte now and then holds its charge no longer than
    // an honest one of its size may.
    double lowestStreamBytesPerSecond = 0;
};

// Owned by one worker of the import pool, which alone calls its operations;
// another thread may only end it through its pid (kill), which stays the
// helper's until the owner reaps it (Reap, or the destructor).
class ImportHelperProcess {
public:
    // The run clock, as the pool's: a stop of the server uses up none of an
    // exchange's bounds (its helper's bytes wait in the socket meanwhile).
    using Clock = RunClock;

    // How one exchange ended.
    enum class Outcome {
        kStreamComplete,  // the whole stream came
        kTimedOut,      // the deadline passed first
        kTooLarge,      // the stream passed maxBytes
        kRefused,       // admit refused the stream the helper announced
        kEnded,         // the helper closed the socket (ended) before the stream's end
        kMalformed,     // a chunk longer than the stream allows, or the stream not the size announced
        kStalled,       // nothing came for the stall bound in the middle of the stream
        kTooSlow,       // the stream was not whole by its size at the lowest rate, plus the stall bound
        kStalledInAsk,  // an ask or the announcement was begun and not whole within the stall bound
        kSendFailed,    // the request could not be sent (the helper had ended)
        kReadFailed,    // the socket failed otherwise
    };

    // Starts helperPath with an address-space limit of memoryBytes, reading
    // nothing outside the trees of those of model's folders that can be a
    // pack (Confine; the kernel confines it where it has Landlock) but what
    // the server grants it; null, with why
    // in error, when it cannot be started. Every helper is spawned by one
    // thread that lasts as long as this process, whichever thread asks: its
    // parent-death signal follows the thread that spawned it, so it ends
    // with this process and never because a thread of it ended.
    static std::unique_ptr<ImportHelperProcess> Start(const std::string& helperPath, uint64_t memoryBytes,
                                                      const importpool::OpenedModel& model, std::string& error);
    // Starts one ahead of need: it loads and makes itself ready, and
    // imports nothing until Confine names its folders.
    static std::unique_ptr<ImportHelperProcess> StartUnconfined(const std::string& helperPath, uint64_t memoryBytes,
                                                                std::string& error);
    // Sends a helper of StartUnconfined the folders of model that it may
    // read below (as Start's): those that can be pack folders
    // (OpenedModel::readBelow; none for a model whose folder can be no
    // pack, whose every file but itself the helper asks the server for),
    // their names and the folders as the server opened them (their
    // descriptors, from which the helper makes its confinement); false when
    // they could not be sent (the helper ended) or the helper has its
    // folders already. Either way the helper reads below no others.
    bool Confine(const importpool::OpenedModel& model);
    bool IsConfined() const { return m_confined; }
    // The names of the folders it reads below, as it was sent them (none
    // until Confine, or none at all).
    const std::vector<std::string>& GetFolders() const { return m_folders; }
    // Whether the kernel confines a helper's reading to its folder
    // (Landlock); false: it reads what the server's user may.
    static bool KernelConfinesReading();
    // Whether the kernel gives a helper a user namespace of its own; false:
    // it reaches the other processes of its user where Landlock does not
    // keep it from them. Starts a short-lived child process to find out.
    static bool KernelGivesUserNamespace();
    // Kills and reaps the helper when that has not been done.
    ~ImportHelperProcess();
    ImportHelperProcess(const ImportHelperProcess&) = delete;
    ImportHelperProcess& operator=(const ImportHelperProcess&) = delete;

    pid_t GetPid() const { return static_cast<pid_t>(m_process.GetId()); }
    uint64_t GetMemoryBytes() const { return m_memoryBytes; }
    // The bytes helper pid's reads have returned since it started, as the
    // kernel counts them ("rchar" of /proc/<pid>/io: files, granted or its
    // own, and its socket, read again or not): false when they cannot be
    // read. Any thread, for a helper not yet reaped (its pid is no other
    // process's then).
    static bool ReadBytesOf(pid_t pid, uint64_t& outBytes);
    // Whether the folders of model it would read below (as Confine sends
    // them), as the server opened them, are the folders it reads below (the
    // same devices and inodes, in order). The kernel
    // confines the helper to the folders it was sent: one removed and made
    // again under its name (a room archive unpacked afresh and moved into
    // place) is another folder, which the helper may not read.
    bool ReadsBelow(const importpool::OpenedModel& model) const;
    // Whether one of its folders is gone (removed: no link names it): it
    // can import nothing there again.
    bool LostAFolder() const;

    // Whether an idle helper still waits for requests: false once it ended
    // or wrote what nobody asked for (either way it is replaced).
    bool IsWaiting() const;

    // Whether the helper answers the question whether it is there by
    // deadline: false for one stopped or wedged (it is replaced), or ended.
    bool ShowsAlive(Clock::time_point deadline);

    // Called with the size a helper announces for its stream and what it
    // announces reading the stream will hold, before a byte of it is taken
    // in (what the helper sends meanwhile waits in the socket); false
    // refuses it.
    using Admit = std::function<bool(uint64_t streamBytes, uint64_t heldBytes)>;
    // Called with the path of a file the helper asks for (outside its
    // folders; modelstream::EncodeAsk) before its stream: the file opened
    // for reading, or empty when it is not granted (the callee says why).
    using Ask = std::function<OwnedDescriptor(const std::string& path)>;

    // A stall bound that never ends an exchange before its deadline.
    static constexpr int64_t kLongestStallMs = kLongestHelperStallMs;
    using Bounds = HelperExchangeBounds;
    // How long a stream of streamBytes may take from its admission under
    // bounds (kLongestStallMs: no bound).
    static int64_t StreamDueMs(uint64_t streamBytes, const Bounds& bounds);

    // Sends request (with file, the model file's descriptor, when it is
    // valid) and reads the framed stream that answers it into stream
    // (which takes the announced size at once), until its end, the
    // deadline, or maxBytes; a stream admit refuses is not read, and one
    // whose announced hold passes the reader's bound for its size
    // (modelstream::HeldBytesWithinBound) is malformed. The helper's asks
    // before its stream are answered through ask (none: each is refused);
    // an ask out of shape is a malformed stream. An ask or announcement
    // begun and not whole within bounds.stallMs ends the exchange
    // (kStalledInAsk); once the stream is announced (and admitted),
    // bounds.stallMs without a byte of it (kStalled), or the stream not
    // whole within StreamDueMs (kTooSlow), does: what admit charged for it
    // is held for no longer. Before the first byte of an ask or of the
    // announcement the helper imports, bounded by deadline alone here.
    Outcome Exchange(const std::string& request, Clock::time_point deadline, uint64_t maxBytes,
                     std::string& stream, const Admit& admit = nullptr, const Ask& ask = nullptr,
                     int file = -1, const Bounds& bounds = Bounds());

    // What the helper wrote to its standard error since the last take (its
    // own messages, a sanitizer's report in a sanitizer build), at most
    // kMaxErrorBytes of it; read while it imports and when it is reaped.
    std::string TakeErrorText();
    static constexpr size_t kMaxErrorBytes = size_t{16} << 10;

    // Ends the helper at once (SIGKILL) unless it has ended already, and
    // reaps it: how it ended, for the error of the import it ran.
    ProcessResult Reap();
    // Waits up to timeoutMs for the helper to end by itself (it does after
    // a failed import), then as Reap.
    ProcessResult ReapAfter(int64_t timeoutMs);

private:
    ImportHelperProcess(Process process, OwnedDescriptor socket, OwnedDescriptor errors, uint64_t memoryBytes);
    // Sends bytes whole; false when the helper ended.
    bool SendAll(const std::string& bytes);
    // The folders of model a helper reads below (OpenedModel::readBelow):
    // their names, and copies of their descriptors.
    static void HelperFoldersOf(const importpool::OpenedModel& model, std::vector<std::string>& names,
                                std::vector<OwnedDescriptor>& folders);
    // Reads what is waiting on the error pipe (never blocks); what passes
    // kMaxErrorBytes is read and dropped.
    void DrainErrors();

    Process m_process;
    OwnedDescriptor m_socket;
    // The read end of the helper's standard error (non-blocking). Its own
    // pipe: a helper writing to a file the server's standard error names
    // would meet its file-size limit of 0 and end.
    OwnedDescriptor m_errors;
    std::string m_errorText;
    uint64_t m_memoryBytes;
    // Empty until Confine: the folders' names, and the folders as they were
    // sent (copies of the descriptors), whose identities are read off them.
    std::vector<std::string> m_folders;
    std::vector<OwnedDescriptor> m_folderDescriptors;
    bool m_confined = false;
    std::vector<char> m_buffer;  // what a read of the socket takes in
    bool m_reaped = false;
    ProcessResult m_result;
};

}  // namespace qv
