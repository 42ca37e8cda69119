// CLIProcessor's scene inspection commands: the print commands and their
// reports.
#include <dorvaleserver/dorvalecliprocessor.h>

// Placeholder bodies, filled in by the console work.
namespace qv {

void CLIProcessor::PrintGlobalAmbient(DorvaleServer&) {}
void CLIProcessor::PrintScene(DorvaleServer&) {}
void CLIProcessor::PrintNode(DorvaleServer&, CLIStream&) {}
void CLIProcessor::PrintSelectedNodes(DorvaleServer&) {}
void CLIProcessor::PrintNodeReport(ConsoleTable&, const std::shared_ptr<NodeBase>&) {}
void CLIProcessor::PrintMaterial(DorvaleServer&, CLIStream&) {}
void CLIProcessor::PrintMesh(DorvaleServer&, CLIStream&) {}
void CLIProcessor::PrintMeshEntry(DorvaleServer&, CLIStream&) {}
void CLIProcessor::PrintLoading(DorvaleServer&) {}
void CLIProcessor::PrintMedia(DorvaleServer&, CLIStream&) {}
void CLIProcessor::PrintSceneViewCamera(DorvaleServer&) {}
void CLIProcessor::PrintDeviceViewCamera(DorvaleServer&) {}

}  // namespace qv
