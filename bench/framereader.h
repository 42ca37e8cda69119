// The reader process of the frames benchmark (this executable run again
// with "--reader"): it copies each new frame out of a channel's shared
// memory under its mutex and answers the frame's link id; and the
// benchmark's side of it, which starts it and reads its answers.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "selfprocess.h"

#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace qv::bench {

// A frame: kSize x kSize RGBA texels.
inline constexpr int kSize = 1024;
inline constexpr uint64_t kFrameBytes = uint64_t{kSize} * kSize * 4;
// The reader's poll interval for the throughput benchmarks: it takes a frame
// as soon as a client polling that fast would.
inline constexpr int kFastPollUs = 20;

// What the reader answers for each frame it copied out.
struct ReaderAnswer {
    uint64_t linkId = 0;  // 0: the reader ended
    int64_t cpuNs = 0;    // the reader process's CPU time so far
};

inline int64_t ProcessCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The reader process: waits for each new generation of the memory, polling
// every argv[7] microseconds, copies the frame's payload out under the
// mutex and writes a ReaderAnswer to standard output.
inline int RunReader(char** argv) {
    // The polls below sleep as long as asked, not the 50 µs more that the
    // kernel's default timer slack would let them: the reader takes a frame
    // as soon as a client polling that often would.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const auto pollUs = static_cast<useconds_t>(std::strtoul(argv[7], nullptr, 10));
    qv::SharedMutex mutex(argv[5]);
    auto memory = qv::CreateSharedMemory(argv[2], std::strtoull(argv[3], nullptr, 10),
                                         std::atoi(argv[6]) != 0 ? qv::SharedMemory::FILE : qv::SharedMemory::PAGEFILE);
    auto generation = qv::CreateSharedMemory(argv[4], sizeof(uint64_t), qv::SharedMemory::PAGEFILE);
    if (!mutex.Open() || !memory->Open() || !generation->Open()) {
        return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(memory->Attach(qv::SharedMemory::Read));
    const auto* counter = static_cast<const volatile uint64_t*>(generation->Attach(qv::SharedMemory::Read));
    if (bytes == nullptr || counter == nullptr) {
        return 1;
    }
    std::vector<uint8_t> frame(kFrameBytes);
    // The frame already there is read too: the bench skips ids it no longer
    // waits for, and a reader that starts late must not wait for a frame
    // that came before it.
    uint64_t seen = 0;
    for (;;) {
        if (*counter == seen) {
            usleep(pollUs);
            continue;
        }
        if (!mutex.Lock(1000)) {
            continue;
        }
        seen = *counter;
        std::memcpy(frame.data(), bytes, kFrameBytes);
        ReaderAnswer answer;
        std::memcpy(&answer.linkId, bytes + kFrameBytes, sizeof(answer.linkId));
        mutex.Unlock();
        answer.cpuNs = ProcessCpuNs();
        if (write(STDOUT_FILENO, &answer, sizeof(answer)) != sizeof(answer)) {
            return 0;
        }
    }
}

// The reader process and the pipe of its answers.
class ReaderProcess {
public:
    // pollUs: how long the reader sleeps between two looks at the memory.
    bool Start(benchmark::State& state, const std::string& memoryName, uint64_t size,
               const std::string& generationName, const std::string& mutexName, bool resizable,
               int pollUs = kFastPollUs) {
        if (!m_process.Start({"--reader", memoryName, std::to_string(size), generationName, mutexName,
                              resizable ? "1" : "0", std::to_string(pollUs)})) {
            state.SkipWithError("no reader process");
            return false;
        }
        return true;
    }

    // The reader polls for ever: it is ended by a signal.
    void Stop() { m_process.Stop(SIGTERM); }

    // The next answer of the reader; a link id of 0 when it ended.
    ReaderAnswer NextFullAnswer() {
        ReaderAnswer answer;
        if (read(m_process.Output(), &answer, sizeof(answer)) != sizeof(answer)) {
            return ReaderAnswer{};
        }
        return answer;
    }
    // The next link id the reader answers; 0 when it ended.
    uint64_t NextAnswer() { return NextFullAnswer().linkId; }
    // Whether the reader answered since the last look, waiting at most
    // waitMs for it.
    bool AnswerWaiting(int waitMs = 0) {
        pollfd descriptor{m_process.Output(), POLLIN, 0};
        return poll(&descriptor, 1, waitMs) > 0;
    }

private:
    SelfProcess m_process;
};

}  // namespace qv::bench
