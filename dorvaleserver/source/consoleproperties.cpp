// CLIProcessor's property, selection and configuration commands.
#include <dorvaleserver/dorvalecliprocessor.h>

// Placeholder bodies, filled in by the console work.
namespace qv {

// Each definition here has an empty body: a call returns at once, reads nothing from the argument
// stream, changes nothing in the server and sends nothing through a pipe. FilterGizmo takes no
// server, and its pipe pointer may be null, since nothing here dereferences it.
void CLIProcessor::RemoveNode(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SelectNode(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetNodeProperty(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetMaterialProperty(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetLightProperty(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetNodeShader(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetGlobalAmbient(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetHandGestureGizmosHeadposeFollow(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetInputControllerGizmosHeadposeFollow(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetSceneViewCameraPosition(DorvaleServer&, CLIStream&) {}
void CLIProcessor::SetSceneViewCameraRotation(DorvaleServer&, CLIStream&) {}
void CLIProcessor::FilterGizmo(CLIStream&, AMessagePipeRequestReply*) {}

}  // namespace qv
