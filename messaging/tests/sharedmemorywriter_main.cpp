// A writer in a process of its own, for the shared-memory accessor tests.
//
//   qv_sharedmemorywriter write MEMORY SIZE GENERATION MUTEX TEXT
//       writes TEXT at offset 0 under the lock and raises the generation.
//   qv_sharedmemorywriter hold MEMORY SIZE GENERATION MUTEX MARKER
//       takes the lock, writes "held", creates the file MARKER and waits,
//       holding the lock, until it is killed.
//
// Exit code 0 when done, 1 when the buffer could not be used, 2 for bad
// arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bufferdescriptors.pb.h"

#include <messaging/sharedmemoryaccessor.h>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s write|hold MEMORY SIZE GENERATION MUTEX TEXT|MARKER\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const std::string argument = argv[6];
    qv::SharedMemoryAccessor accessor("writer", argv[2], size, argv[4], argv[5], false);
    void* memory = accessor.Lock(qv::SharedMemory::ReadWrite, 10000);
    if (memory == nullptr) {
        return 1;
    }
    if (mode == "write") {
        std::memcpy(memory, argument.data(), argument.size());
        qv::bd::BufferDescriptor descriptor;
        accessor.Unlock(nullptr, descriptor, 0, argument.size());
        return 0;
    }
    if (mode == "hold") {
        std::memcpy(memory, "held", 4);
        FILE* marker = std::fopen(argument.c_str(), "w");
        if (marker == nullptr) {
            return 1;
        }
        std::fclose(marker);
        for (;;) {
            pause();
        }
    }
    return 2;
}
