// The self-pipe of the stop signals and the thread that reads it.
#include "signalwatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>

namespace qv::sd {

namespace {

// The write end of the pipe, read by the handler: a lock-free atomic, so
// reading it there is async-signal-safe.
std::atomic<int> g_signalPipeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Byte that ends the watcher at exit; signal numbers are never 0.
constexpr unsigned char kStopWatcher = 0;

extern "C" void OnStopSignal(int signalNumber) {
    // write() is async-signal-safe; errno is the interrupted code's.
    const int savedErrno = errno;
    const int fd = g_signalPipeWrite.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

class SignalWatcher {
public:
    // Made on first use and destroyed at exit, which ends and joins the
    // thread.
    static SignalWatcher& Get() {
        static SignalWatcher watcher;
        return watcher;
    }

    // first is set when this call started the watcher.
    bool Start(std::function<void(int)> onSignal, bool& first) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onSignal = std::move(onSignal);
        first = false;
        if (m_thread.joinable()) {
            return true;
        }
        if (!OpenPipe(O_CLOEXEC | O_NONBLOCK, &m_readFd, &m_writeFd)) {
            LOG_ERROR("Failed to create the signal pipe: %s", GetSystemErrorText(errno).c_str());
            return false;
        }
        g_signalPipeWrite = m_writeFd.Get();
        m_thread = std::thread([this] { Watch(); });
        first = true;
        return true;
    }

    ~SignalWatcher() {
        g_signalPipeWrite.store(-1);
        if (m_writeFd) {
            const unsigned char byte = kStopWatcher;
            [[maybe_unused]] const ssize_t written = write(m_writeFd.Get(), &byte, 1);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    SignalWatcher() = default;

    void Watch() {
        SetCurrentThreadName("Exitable thread");
        for (;;) {
            pollfd input{m_readFd.Get(), POLLIN, 0};
            if (RetryInterrupted("poll", [&] { return poll(&input, 1, -1); }).Failed()) {
                return;
            }
            unsigned char bytes[16];
            const ssize_t count = read(m_readFd.Get(), bytes, sizeof(bytes));
            if (count == 0) {
                return;
            }
            for (ssize_t i = 0; i < count; ++i) {
                if (bytes[i] == kStopWatcher) {
                    return;
                }
                std::function<void(int)> onSignal;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    onSignal = m_onSignal;
                }
                // The stop first: it closes the console's prompt, which then
                // does not come back below this line.
                if (onSignal) {
                    onSignal(bytes[i]);
                }
                LOG_INFO("exiting from signal %d", static_cast<int>(bytes[i]));
            }
        }
    }

    std::mutex m_mutex;
    std::function<void(int)> m_onSignal;  // guarded by m_mutex
    std::thread m_thread;
    OwnedDescriptor m_readFd;
    // Its number is g_signalPipeWrite while the watcher runs.
    OwnedDescriptor m_writeFd;
};

sigset_t HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    return held;
}

}  // namespace

void HoldStopSignals() {
    const sigset_t held = HeldSignals();
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

bool WatchStopSignals(std::function<void(int)> onSignal) {
    bool first = false;
    const bool started = SignalWatcher::Get().Start(std::move(onSignal), first);
    // Installed once: installing again would re-arm a handler that a first
    // signal already spent.
    if (first) {
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        for (int signalNumber : {SIGINT, SIGABRT, SIGTERM}) {
            sigaction(signalNumber, &action, nullptr);
        }
    }
    // Unblocked also without a watcher: the signals then take their default
    // action rather than waiting for ever.
    const sigset_t held = HeldSignals();
    pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
    return started;
}

}  // namespace qv::sd
