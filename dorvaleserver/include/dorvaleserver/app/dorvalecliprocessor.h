// CLIProcessor: the server's command line (start-up options).
#pragma once

#include <string>

#include <sparsedevice/sparsedeviceapplication.h>

namespace qv {

// Threads: ProcessParams runs once on the main thread before any other thread
// exists; afterwards the options are only read. The console commands are in
// console/consoleregistry.h.
class CLIProcessor {
public:
    // The start-up options. Paths are stored in their absolute form (or as
    // given when they cannot be resolved).
    struct Options {
        // The parameters every device application has; an empty manifest
        // path stands for the data directory's default manifest, and after
        // the help was shown the process ends with code 0.
        sd::DeviceApplicationParams application;
        // The server's own.
        bool renderViewport = false;
        bool disableGraphics = false;
        bool saveRenderTarget = false;
        // Where the saved render targets go: the folder given with the
        // option (attached or as the next word), else the user's
        // configuration folder (beside the log file); never the working
        // directory. Ends with '/'. The server makes it at start.
        std::string renderTargetFolder;
        bool loadRoom = false;
        bool loadSession = false;
        std::string roomPath;
        std::string sessionPath;
        // Keeps the process dumpable (--dumpable): core files, and debuggers
        // of the same user. Without it the executable makes itself not
        // dumpable at start.
        bool keepDumpable = false;
    };

    // Resets every option, then parses argv. False after printing the usage
    // (unknown option, missing argument) or when a logging option was
    // rejected (logged by the logging option handler). Non-option arguments
    // are ignored, but for the word right after -s/--save-render-target,
    // which is its folder. The folder is not made here.
    bool ProcessParams(int argc, char** argv);
    // The usage text, on standard output.
    static void PrintUsage();

    const Options& GetOptions() const { return m_options; }
    // The shared options, as the application shell's manifest loading
    // takes them.
    const sd::DeviceApplicationParams& GetDeviceApplicationParams() const { return m_options.application; }

private:
    Options m_options;
};

}  // namespace qv
