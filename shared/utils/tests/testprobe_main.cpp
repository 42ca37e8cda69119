// A program the utilities' tests run as a fresh process. For Process::KillAll,
// under a name of the test's own: "wait" waits to be killed (ending by itself
// after two minutes, so that a failed test leaves nothing behind for long);
// "killall <name>" kills every process of that name and prints "found" or
// "none". "configdir" prints the user configuration directory, found (and
// made) for the HOME it was given, where the test's own process may have one
// cached. "runclock" says "reading" once it reads its clocks, waits 2.5 s
// of the steady clock (a test stops it meanwhile), and prints how long that
// was on its run clock and on its steady clock ("run <ms> steady <ms>").
// "loadreading <proc> <sys>" prints the machine's load reading of those
// folders and its factor as scripts/loadwait.sh gives them: "<load average
// in hundredths> <online> <allowed> <runnable> <factor in hundredths>".
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <logging/osservices.h>
#include <utils/machineload.h>
#include <utils/process.h>
#include <utils/runclock.h>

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
    if (argc == 2 && std::strcmp(argv[1], "configdir") == 0) {
        std::puts(qv::GetUserConfigDirectory().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "runclock") == 0) {
        // Its looker runs from here on.
        const qv::RunClock::time_point run = qv::RunClock::now();
        const auto steady = std::chrono::steady_clock::now();
        std::puts("reading");
        std::fflush(stdout);
        while (std::chrono::steady_clock::now() - steady < std::chrono::milliseconds(2500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto ms = [](auto duration) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
        };
        std::printf("run %lld steady %lld\n", ms(qv::RunClock::now() - run), ms(std::chrono::steady_clock::now() - steady));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "loadreading") == 0) {
        const qv::LoadReading reading = qv::ReadLoad(argv[2], argv[3]);
        std::printf("%lld %ld %ld %ld %lld\n",
                    reading.loadAverage < 0.0 ? -1LL : std::llround(reading.loadAverage * 100.0),
                    reading.onlineProcessors, reading.allowedProcessors, reading.runnableOnAllowed,
                    static_cast<long long>(std::floor(qv::LoadFactorOf(reading) * 100.0 + 1e-6)));
        return 0;
    }
    std::fputs("usage: utils-testprobe wait | killall <name> | configdir | runclock | loadreading <proc> <sys>\n",
               stderr);
    return 2;
}
