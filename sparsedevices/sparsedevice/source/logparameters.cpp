// The log-parameter requests: the logger's configuration as arguments, and
// arguments applied to the logger with the refusals collected for the reply.
#include <sparsedevice/logparameters.h>

#include <getopt.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvx.pb.h"
#include "sparsedevicerequests.pb.h"

#include <logging/fileloghandler.h>
#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <messaging/amessagepipe.h>
#include <messaging/messageutils.h>

namespace qv::sd {

namespace {

// The error records logged while a parse runs, from any thread.
struct ErrorCapture {
    std::mutex mutex;
    std::string text;  // guarded by mutex

    void Append(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    std::string Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(text);
    }
};

}  // namespace

bool ParseLogParameters(int argc, char** argv) {
    // The long options of the logging command line, closed by the zero entry.
    static const std::vector<option> kOptions = [] {
        std::vector<option> options(std::begin(kLoggingLongOptions), std::end(kLoggingLongOptions));
        options.push_back(option{nullptr, 0, nullptr, 0});
        return options;
    }();
    std::lock_guard<std::recursive_mutex> parserLock(GetOptionParserMutex());
    optind = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, "V:", kOptions.data(), nullptr);
        if (code == -1) {
            return true;
        }
        const bool logging = code == kOptionVerbosity || (code >= kOptionConsole && code <= kOptionLogfileMaxSize);
        if (!logging) {
            fprintf(stderr, "huh?  %d\n", code);
            continue;
        }
        bool helpShown = false;
        if (!HandleLoggingOption(code, optarg, argc, argv, &helpShown, Logger::Get())) {
            return false;
        }
    }
}

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const GetLogParameters& /*request*/) {
    Logger& logger = Logger::Get();
    GetLogParameters_Reply reply;
    for (const std::string& argument : GetLoggingArguments(logger)) {
        reply.add_parameters(argument);
    }
    for (const LogHandlerPtr& handler : logger.GetHandlers()) {
        if (handler->target != kLogTargetFile) {
            continue;
        }
        if (auto file = std::dynamic_pointer_cast<FileLogHandler>(handler)) {
            reply.add_parameters("--logfile");
            reply.add_parameters(file->GetFilePath());
        }
    }
    return MessageUtils::Send(pipe, reply, kWaitForeverMs);
}

bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const SetLogParameters& request) {
    std::vector<std::string> arguments;
    arguments.reserve(request.parameters_size() + 1);
    arguments.emplace_back("dummy_executable_name");
    for (const std::string& parameter : request.parameters()) {
        arguments.push_back(parameter);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    bool parsed = false;
    std::string errorText;
    {
        // One request at a time installs the capture and parses; the capture
        // is shared with the filter, which other threads may still be running
        // after it was taken down.
        std::lock_guard<std::recursive_mutex> parserLock(GetOptionParserMutex());
        auto capture = std::make_shared<ErrorCapture>();
        Logger& logger = Logger::Get();
        const LogFilter previous = logger.GetFilter();
        const LogFilter replaced = logger.SetFilter([capture, previous](const LogRecord& record) {
            if (record.level <= kLogError) {
                capture->Append(record.text);
            }
            // Records go on as the replaced filter would let them.
            return !previous || previous(record);
        });
        parsed = ParseLogParameters(static_cast<int>(arguments.size()), argv.data());
        logger.SetFilter(replaced);
        errorText = capture->Take();
    }
    if (parsed) {
        return MessageUtils::Send(pipe, SetLogParameters_Reply(), kWaitForeverMs);
    }
    if (errorText.empty()) {
        errorText = "failed to parse arguments";
    }
    return MessageUtils::SendErrorAndLog<hvx::Error>(pipe, errorText);
}

}  // namespace qv::sd
