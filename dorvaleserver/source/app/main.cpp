// The DorvaleServer executable: command line, then the server's whole life.
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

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
            // Not dumpable: no process of the server's user (any program
            // of the user, a model-import helper a hostile file took over
            // on a kernel that gave it neither Landlock nor a user namespace
            // of its own) reads its memory or environment through /proc or
            // traces it.
            // It costs core files and debuggers attaching as that user
            // (--dumpable keeps both).
            if (!server.GetOptions().keepDumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
                LOG_WARNING("DorvaleServer could not make itself not dumpable: %s", std::strerror(errno));
            }
            exitCode = server.Run();
        }
    }
    return exitCode;
}
