// The DorvaleServer executable: command line, then the server's whole life.
#include <dorvaleserver/app/dorvaleserver.h>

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
    return exitCode;
}
