// CLIProcessor's parenting commands.
#include <dorvaleserver/dorvalecliprocessor.h>

// Placeholder bodies, filled in by the console work.
namespace qv {

void CLIProcessor::ParentNode(DorvaleServer&, CLIStream&) {}
void CLIProcessor::ParentSelection(DorvaleServer&, CLIStream&) {}

}  // namespace qv
