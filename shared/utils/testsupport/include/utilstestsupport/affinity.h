// The processors a test narrows a thread or a process to.
#pragma once

#include <sched.h>

#include <cstddef>
#include <vector>

namespace qv::test {

// The first most processors of the calling thread's affinity, in order
// (fewer where it has fewer).
inline std::vector<int> AffinityProcessors(size_t most) {
    cpu_set_t own;
    CPU_ZERO(&own);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof(own), &own) != 0) {
        return processors;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < most; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            processors.push_back(cpu);
        }
    }
    return processors;
}

}  // namespace qv::test
