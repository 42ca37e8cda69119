// CLIProcessor's help and key-binding screens.
#include <dorvaleserver/dorvalecliprocessor.h>

// Placeholder bodies, filled in by the console work.
namespace qv {

void CLIProcessor::PrintHelp() {}
void CLIProcessor::PrintKeyBindings() {}

}  // namespace qv
