// The DorvaleServer executable: command line, then the server's whole life.
#include <dorvaleserver/app/dorvaleserver.h>
#include <sparsedevice/exitstatus.h>

#include <logging/logger.h>

#include <dorvalescene/core/inputlimits.h>

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the blocked stop
    // signals; one sent meanwhile is delivered once the server can stop on it.
    qv::sd::SparseDeviceApplication::HoldStopSignals();
    // From the first line on, no log line repeats more of a text (a path on
    // the command line, a name in a file) than the default bound; the
    // server's setting takes over once its settings are bound.
    qv::Logger::SetMaxQuotedBytes(qv::InputLimits::kDefaultMaxLoggedTextBytes);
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
