// CLIProcessor: the server's console commands.
#include <dorvaleserver/dorvalecliprocessor.h>

namespace qv {

// So far the server has no console command of its own beyond the shell's;
// every other line is refused (the shell then logs it as invalid).
bool CLIProcessor::ProcessCommand(DorvaleServer*, AMessagePipeRequestReply*, const std::string&) {
    return false;
}

void CLIProcessor::PrintHelp() {}

}  // namespace qv
