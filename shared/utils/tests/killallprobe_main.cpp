// A program for the tests of Process::KillAll, run under a name of the
// test's own: "wait" waits to be killed (ending by itself after two minutes,
// so that a failed test leaves nothing behind for long); "killall <name>"
// kills every process of that name and prints "found" or "none".
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <utils/process.h>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
        alarm(120);
        for (;;) {
            pause();
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "killall") == 0) {
        std::puts(qv::Process::KillAll(argv[2]) ? "found" : "none");
        return 0;
    }
    std::fputs("usage: killallprobe wait | killall <name>\n", stderr);
    return 2;
}
