// DeviceApplicationCommandLine: the command line every device application
// shares (help, manifest, label, auto mapping, application and device name,
// logging), with room for an application's own options.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sparsedevice/sparsedeviceapplication.h>

namespace qv::sd {

// Used on the main thread before any other thread starts. The parse holds
// the process-wide option parser lock (getopt_long keeps its state in
// globals).
class DeviceApplicationCommandLine {
public:
    // One option of the application's own. code is its short letter, or a
    // value from 20000 up for a long-only option; hasArgument is
    // no_argument or required_argument.
    struct Option {
        const char* longName;
        int hasArgument;
        int code;
    };
    // Takes one of the application's own options with its argument (null
    // without); false rejects the command line (the handler says why).
    using OptionHandler = std::function<bool(int code, const char* argument)>;

    enum class Result {
        kParsed,        // every option taken; the help may have been printed
        kBadOption,     // unknown option or missing argument (getopt_long wrote why)
        kRejected,      // a value was refused (logged or printed by its handler)
        kUnexpectedArgument,  // an operand where none is allowed
    };

    DeviceApplicationCommandLine() = default;
    // The application's own options; the short ones are given by letter in
    // the table (a letter shared with the common options is an error of the
    // caller's).
    explicit DeviceApplicationCommandLine(std::vector<Option> ownOptions);

    // Parses argv from its first argument. -h calls printUsage and sets the
    // parameters' help flag; -m is stored as a full path (as given when it
    // cannot be resolved). Operands are ignored when allowOperands, else
    // refused.
    Result Parse(int argc, char** argv, const OptionHandler& handleOwn, const std::function<void()>& printUsage,
                 bool allowOperands);

    const DeviceApplicationParams& GetParams() const { return m_params; }

    // The usage lines of the shared options and of the logging options, as
    // one block for an application's usage text.
    static const char* GetUsage();

private:
    std::vector<Option> m_ownOptions;
    DeviceApplicationParams m_params;
};

}  // namespace qv::sd
