// CLIProcessor's object creation commands.
#include <dorvaleserver/dorvalecliprocessor.h>

// Placeholder bodies, filled in by the console work.
namespace qv {

void CLIProcessor::CreateQuad(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateCube(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateCone(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateIcoSphere(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateArrow(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateLight(DorvaleServer&, CLIStream&) {}
void CLIProcessor::CreateRoom(DorvaleServer&, CLIStream&) {}
void CLIProcessor::AddImageTarget(DorvaleServer&, CLIStream&) {}
void CLIProcessor::RemoveImageTarget(DorvaleServer&, CLIStream&) {}

}  // namespace qv
