// The DorvaleServer executable: command line, then the server's whole life.
#include <dorvaleserver/app/dorvaleserver.h>
#include <sparsedevice/exitstatus.h>

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the blocked stop
    // signals; one sent meanwhile is delivered once the server can stop on it.
    qv::sd::SparseDeviceApplication::HoldStopSignals();
    int exitCode;
    {
        qv::DorvaleServer server;
        qv::sd::SparseDeviceApplication::InstallStopSignalHandlers();
        if (!server.ProcessParams(argc, argv)) {
            exitCode = qv::sd::kExitStatusRejected;
        } else {
            exitCode = server.Run();
        }
    }
    return exitCode;
}
