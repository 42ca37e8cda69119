// The DorvaleServer executable: command line, then the server's whole life.
#include <dorvaleserver/app/dorvaleserver.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the blocked stop
    // signals; one sent meanwhile is delivered once the server can stop on it.
    qv::sd::SparseDeviceApplication::HoldStopSignals();
    int exitCode;
    {
        qv::DorvaleServer server;
        qv::sd::SparseDeviceApplication::InstallStopSignalHandlers();
        if (!server.ProcessParams(argc, argv)) {
            exitCode = -1;
        } else {
            exitCode = server.Run() ? 1 : 0;
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    // Address-sanitizer builds look for leaks here, once, while the GL and
    // Vulkan drivers are still loaded: what they keep is still reachable from
    // their own data now, whereas at exit they are unloaded first and their
    // blocks would show as leaks from frames without a name.
    __lsan_do_leak_check();
#endif
    return exitCode;
}
