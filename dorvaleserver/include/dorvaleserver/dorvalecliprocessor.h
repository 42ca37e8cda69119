// CLIProcessor: the server's command line (start-up options) and its console
// front end.
#pragma once

#include <string>

#include <sparsedevice/sparsedeviceapplication.h>

namespace qv {

class AMessagePipeRequestReply;
class DorvaleServer;

// Threads: ProcessParams runs once on the main thread before any other thread
// exists; afterwards the options are only read. The console operations run on
// the console input thread.
class CLIProcessor {
public:
    // The start-up options. Paths are stored in their absolute form (or as
    // given when they cannot be resolved).
    struct Options {
        // The device-application parameters every device application has.
        std::string manifestPath;  // empty: the data directory's default manifest
        std::string applicationLabel;
        std::string applicationName;
        std::string deviceName;
        bool noAutoMapping = false;
        bool helpShown = false;  // the process ends with code 0 after parsing
        // The server's own.
        bool renderViewport = false;
        bool disableGraphics = false;
        bool saveRenderTarget = false;
        bool loadRoom = false;
        bool loadSession = false;
        std::string roomPath;
        std::string sessionPath;
    };

    // Resets every option, then parses argv. False after printing the usage
    // (unknown option, missing argument) or when a logging option was
    // rejected (logged by the logging option handler). Non-option arguments
    // are ignored.
    bool ProcessParams(int argc, char** argv);
    // The usage text, on standard output.
    static void PrintUsage();

    const Options& GetOptions() const { return m_options; }
    // The first six options, as the application shell's manifest loading
    // takes them.
    sd::DeviceApplicationParams GetDeviceApplicationParams() const;

    // One console line that the shell did not take. client is the console
    // thread's request client of the server device; it may be null. True
    // when the line was a command of the server.
    bool ProcessCommand(DorvaleServer* server, AMessagePipeRequestReply* client, const std::string& line);
    // The server's own console help, after the shell's.
    void PrintHelp();

private:
    Options m_options;
};

}  // namespace qv
