// Frames per second written and read through the shared-memory accessor (lock,
// copy, generation, unlock, on both sides) beside plain memcpy of the same
// bytes between two private buffers.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"

#include <messaging/sharedmemoryaccessor.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace {

// Both loops pass one 4,194,304-byte frame through a middle buffer on each iteration, source to
// middle and middle to target, so their rates compare directly. In the accessor loop a writer and
// a reader, opened over the same named objects, take turns in a single thread. The difference
// between the two results is then the cost of the accessor's work around the copies.
constexpr uint64_t kFrameSize = 4u << 20;  // 4 MiB

// The three objects of one buffer as the hub would create them, in the page
// file, with names of this process.
struct Buffer {
    Buffer() {
        // Process 1234 gets "qvbench.1234.memory", so two runs at the same time do not share a
        // buffer.
        const std::string prefix = "qvbench." + std::to_string(getpid());
        memoryName = prefix + ".memory";
        generationName = prefix + ".generation";
        mutexName = prefix + ".mutex";
        memory = qv::CreateSharedMemory(memoryName, kFrameSize, qv::SharedMemory::PAGEFILE);
        generation = qv::CreateSharedMemory(generationName, 8, qv::SharedMemory::PAGEFILE);
        mutex = std::make_unique<qv::SharedMutex>(mutexName);
        // Stops at the first failure, leaving the later objects uncreated and ok false; check ok
        // before calling Open.
        ok = memory->Create() && generation->Create() && mutex->Create();
    }
    // Hands over names, not the objects held here, so each accessor reaches the buffer by name as
    // a separate user would.
    std::unique_ptr<qv::SharedMemoryAccessor> Open(const char* name) const {
        return std::make_unique<qv::SharedMemoryAccessor>(name, memoryName, kFrameSize, generationName, mutexName,
                                                          false);
    }

    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    std::shared_ptr<qv::SharedMemory> memory;
    std::shared_ptr<qv::SharedMemory> generation;
    std::unique_ptr<qv::SharedMutex> mutex;
    bool ok = false;
};

void AccessorFrames(benchmark::State& state) {
    Buffer buffer;
    if (!buffer.ok) {
        state.SkipWithError("could not create the shared buffer");
        return;
    }
    auto writer = buffer.Open("writer");
    auto reader = buffer.Open("reader");
    // Constructing both vectors writes all their bytes, which keeps first-touch page faults on
    // them out of the timed loop.
    std::vector<char> source(kFrameSize, 'f');
    std::vector<char> target(kFrameSize);
    qv::bd::BufferDescriptor descriptor;
    descriptor.set_buffersize(kFrameSize);
    uint64_t generation = 0;
    for (auto _ : state) {
        void* memory = writer->Lock(qv::SharedMemory::ReadWrite, 1000);
        if (memory == nullptr) {
            state.SkipWithError("writer lock failed");
            break;
        }
        std::memcpy(memory, source.data(), kFrameSize);
        // Has to come before the reader's Lock: both accessors use the same mutex name, on this
        // one thread.
        writer->Unlock(nullptr, descriptor, 0, qv::SharedMemoryAccessor::kToEnd);

        const void* frame = reader->Lock(qv::SharedMemory::Read, 1000);
        if (frame == nullptr) {
            state.SkipWithError("reader lock failed");
            break;
        }
        // Read while the lock is held, so that it belongs to the frame being copied.
        generation = reader->Generation();
        std::memcpy(target.data(), frame, kFrameSize);
        reader->Unlock();
        benchmark::DoNotOptimize(target.data());
    }
    benchmark::DoNotOptimize(generation);
    // Counts each frame once although it is copied twice: 1,000 iterations report 4,194,304,000
    // bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void MemcpyFrames(benchmark::State& state) {
    std::vector<char> source(kFrameSize, 'f');
    std::vector<char> shared(kFrameSize);
    std::vector<char> target(kFrameSize);
    for (auto _ : state) {
        std::memcpy(shared.data(), source.data(), kFrameSize);
        // A barrier for the compiler only, with no fence instruction, placed between the copies to
        // discourage merging them.
        benchmark::ClobberMemory();
        std::memcpy(target.data(), shared.data(), kFrameSize);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Without UseRealTime the rates are per CPU second, so time asleep waiting for a lock would not
// lower them.
BENCHMARK(AccessorFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyFrames)->Unit(benchmark::kMicrosecond);

QV_BENCHMARK_MAIN();
