// CLIProcessor: the server's command line (start-up options) and its console
// front end.
#pragma once

#include <memory>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <sparsedevice/sparsedeviceapplication.h>
#include <utils/uuid.h>

namespace qv {

namespace sd {
class GetDeviceConfiguration_Reply;
class SetDeviceConfiguration;
}  // namespace sd

class AMessagePipeRequestReply;
class CLIStream;
class ConsoleTable;
class DorvaleServer;
class NodeBase;

// Time-out of every console request to the server device.
constexpr int64_t kConsoleRequestTimeoutMs = 15000;

// Threads: ProcessParams runs once on the main thread before any other thread
// exists; afterwards the options are only read. The console operations run on
// the console input thread; they keep no state of their own (everything they
// change lives in the server, its scene, the server device's settings or the
// render switches), so they are static. Their output goes to the log as
// forced records, reports to standard output.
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
    // The shared options, as the application shell's manifest loading
    // takes them.
    const sd::DeviceApplicationParams& GetDeviceApplicationParams() const { return m_options.application; }

    // ---- Console ---------------------------------------------------------------
    // One console line that the shell did not take. client is the console
    // thread's request client of the server device; it may be null (requests
    // then fail as exchanges). True when the command word is one of the
    // server's, also when its arguments were wrong (the command reports
    // that); false for an unknown word.
    static bool ProcessCommand(DorvaleServer& server, AMessagePipeRequestReply* client, const std::string& line);
    // The server's help screen, after the shell's; the key-binding screen.
    static void PrintHelp();
    static void PrintKeyBindings();

    // Argument readers shared by the commands. Each logs why it failed
    // (label names the value) and then leaves its output unchanged. An id
    // that is not required reads a missing token, "null" or "NULL" as nil.
    static bool GetUUIDFromCLIStream(CLIStream& arguments, const std::string& label, bool required, Uuid& id);
    static bool GetVec3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value);
    static bool GetColor3FromCLIStream(CLIStream& arguments, const std::string& label, glm::vec3& value);
    static bool GetColorFromCLIStream(CLIStream& arguments, const std::string& label, glm::vec4& value);

    // Scene inspection.
    static void PrintGlobalAmbient(DorvaleServer& server);
    static void PrintScene(DorvaleServer& server);
    static void PrintNode(DorvaleServer& server, CLIStream& arguments);
    static void PrintSelectedNodes(DorvaleServer& server);
    // The report of one node into table (nothing for an empty node).
    static void PrintNodeReport(ConsoleTable& table, const std::shared_ptr<NodeBase>& node);
    static void PrintMaterial(DorvaleServer& server, CLIStream& arguments);
    static void PrintMesh(DorvaleServer& server, CLIStream& arguments);
    static void PrintMeshEntry(DorvaleServer& server, CLIStream& arguments);
    static void PrintLoading(DorvaleServer& server);
    static void PrintMedia(DorvaleServer& server, CLIStream& arguments);
    static void PrintSceneViewCamera(DorvaleServer& server);
    static void PrintDeviceViewCamera(DorvaleServer& server);

    // Parenting.
    static void ParentNode(DorvaleServer& server, CLIStream& arguments);
    static void ParentSelection(DorvaleServer& server, CLIStream& arguments);

    // Object creation.
    static void CreateQuad(DorvaleServer& server, CLIStream& arguments);
    static void CreateCube(DorvaleServer& server, CLIStream& arguments);
    static void CreateCone(DorvaleServer& server, CLIStream& arguments);
    static void CreateIcoSphere(DorvaleServer& server, CLIStream& arguments);
    static void CreateArrow(DorvaleServer& server, CLIStream& arguments);
    static void CreateLight(DorvaleServer& server, CLIStream& arguments);
    static void CreateRoom(DorvaleServer& server, CLIStream& arguments);
    static void AddImageTarget(DorvaleServer& server, CLIStream& arguments);
    static void RemoveImageTarget(DorvaleServer& server, CLIStream& arguments);

    // Properties, selection and configuration.
    static void RemoveNode(DorvaleServer& server, CLIStream& arguments);
    static void SelectNode(DorvaleServer& server, CLIStream& arguments);
    static void SetNodeProperty(DorvaleServer& server, CLIStream& arguments);
    static void SetMaterialProperty(DorvaleServer& server, CLIStream& arguments);
    static void SetLightProperty(DorvaleServer& server, CLIStream& arguments);
    static void SetNodeShader(DorvaleServer& server, CLIStream& arguments);
    static void SetGlobalAmbient(DorvaleServer& server, CLIStream& arguments);
    static void SetHandGestureGizmosHeadposeFollow(DorvaleServer& server, CLIStream& arguments);
    static void SetInputControllerGizmosHeadposeFollow(DorvaleServer& server, CLIStream& arguments);
    static void SetSceneViewCameraPosition(DorvaleServer& server, CLIStream& arguments);
    static void SetSceneViewCameraRotation(DorvaleServer& server, CLIStream& arguments);
    static void FilterGizmo(CLIStream& arguments, AMessagePipeRequestReply* client);

private:
    Options m_options;
};

// The console's requests for the server device's settings, over the console
// thread's request client (null: the exchange fails). Failures are logged.
bool SendDeviceConfigurationMessage(const sd::SetDeviceConfiguration& message, AMessagePipeRequestReply* client);
bool SendDeviceConfigurationRequest(sd::GetDeviceConfiguration_Reply& reply, AMessagePipeRequestReply* client);
// A setting that is missing, not boolean or cannot be read reads as false.
bool GetDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client);
bool SetDeviceConfigurationBool(const std::string& name, bool value, AMessagePipeRequestReply* client);
void ToggleDeviceConfigurationBool(const std::string& name, AMessagePipeRequestReply* client);

}  // namespace qv
