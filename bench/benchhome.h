// The private home directory of a benchmark process, for the benchmarks that
// do not start the stand-in hub (those use standin::test::UsePrivateHome).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

namespace qv::bench {

// Makes /tmp/<prefix>XXXXXX on the first call, unsets USERPROFILE and points
// HOME at it; removed at exit by the process that made it. main calls it
// before anything else: the home directory and the configuration folder in it
// are read once and kept (GetHomeDirectory), so a HOME set later would leave
// the benchmark writing into the user's own ~/.config/qvhvx. Ends the process
// when no folder can be made. Returns the folder, ending in '/'.
inline const std::string& UsePrivateHome(const char* prefix = "qvbenchhome") {
    struct Home {
        std::string path;
        pid_t owner = 0;
        ~Home() {
            if (!path.empty() && getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
    };
    static const Home home = [prefix] {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("UsePrivateHome failed, mkdtemp");
            std::exit(1);
        }
        unsetenv("USERPROFILE");
        setenv("HOME", pattern.c_str(), 1);
        return Home{pattern + "/", getpid()};
    }();
    return home.path;
}

}  // namespace qv::bench

// The main of a benchmark program that needs nothing else first: the private
// home, then the benchmarks.
#define QV_BENCHMARK_MAIN()                                           \
    int main(int argc, char** argv) {                                 \
        qv::bench::UsePrivateHome();                                  \
        ::benchmark::Initialize(&argc, argv);                         \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) {   \
            return 1;                                                 \
        }                                                             \
        ::benchmark::RunSpecifiedBenchmarks();                        \
        ::benchmark::Shutdown();                                      \
        return 0;                                                     \
    }                                                                 \
    static_assert(true, "")
