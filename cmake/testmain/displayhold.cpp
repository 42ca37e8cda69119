// Linked into every GL test program: one connection to the X display of its
// own, held from the first test to the process's end.
//
// An X server started without -noreset (Xvfb as a user starts it) resets
// when its last client leaves, and a connection made during the reset fails
// ("X11: Failed to open display"). A test that ends GLFW (a viewport
// renderer's ClearGfx) ends the program's last connection, and the next
// test's glfwInit met the reset whenever it outlasted the gap between the
// two tests: on a busy machine, where the reset (its keymap compiler run
// again) takes seconds, now and then. With this connection held the server
// never sees its last client leave mid-run. A program started while the
// server still resets after the program before it (scripts/shuffle_all.sh
// runs them one after another) waits for the server to take connections
// again, at most kConnectWaitMs.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

namespace {

// Far past a reset on a busy machine; reached only by a server that takes no
// connection for good (the tests then fail with their own reasons).
constexpr int64_t kConnectWaitMs = 30000;
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(50);

// Whether a local display (":N" or ":N.S") has its socket; true for other
// names, whose server this cannot see.
bool LocalServerSocketExists(const std::string& display) {
    if (display.empty() || display[0] != ':') {
        return true;
    }
    const std::string number = display.substr(1, display.find('.') - 1);
    struct stat info {};
    return stat(("/tmp/.X11-unix/X" + number).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The held connection. Never closed: it ends with the process. Closing it
// after a server that went first (a test of a lost display) would run Xlib's
// I/O error handler, which ends the process.
Display* g_heldDisplay = nullptr;

class DisplayHold : public ::testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || name[0] == '\0') {
            return;  // a run without a display (<program>.nodisplay)
        }
        const auto start = std::chrono::steady_clock::now();
        bool retried = false;
        for (;;) {
            g_heldDisplay = XOpenDisplay(nullptr);
            if (g_heldDisplay != nullptr || !LocalServerSocketExists(name) ||
                std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kConnectWaitMs)) {
                break;
            }
            retried = true;
            std::this_thread::sleep_for(kConnectRetryDelay);
        }
        if (g_heldDisplay == nullptr) {
            std::fprintf(stderr, "Note: could not connect to the X display %s%s; the tests that draw will fail\n",
                         name, retried ? " within 30 s" : "");
        } else if (retried) {
            const auto waitedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::fprintf(stderr, "Note: the X display %s took connections after %lld ms\n", name,
                         static_cast<long long>(waitedMs.count()));
        }
    }
};

// Added before main runs the tests; GoogleTest owns it.
[[maybe_unused]] ::testing::Environment* const kDisplayHold = ::testing::AddGlobalTestEnvironment(new DisplayHold);

}  // namespace
