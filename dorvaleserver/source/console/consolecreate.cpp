// CLIProcessor's object creation commands: procedural primitives, lights,
// empty rooms and image targets.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include <memory>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/clistream.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/core/scenegraph.h>
#include <dorvaleserver/scene/nodes/lightnode.h>
#include <dorvaleserver/scene/nodes/meshnode.h>
#include <dorvaleserver/scene/nodes/roomnode.h>
#include <dorvaleserver/scene/resources/primitives/arrow.h>
#include <dorvaleserver/scene/resources/primitives/cone.h>
#include <dorvaleserver/scene/resources/primitives/cube.h>
#include <dorvaleserver/scene/resources/primitives/icosphere.h>
#include <dorvaleserver/scene/resources/primitives/quad.h>
#include <dorvaleserver/sceneutils/nodeutils/lightutils.h>

namespace qv {
namespace {

// Forced console output under the name of the command's own operation
// (function), which the shared operations below are handed.
#define QV_CONSOLE_LOG(function, level, ...) ::qv::Log(true, "", __FILE__, __LINE__, (function), (level), __VA_ARGS__)

// The optional name token; the default, with a warning, when there is none.
std::string ReadName(CLIStream& arguments, const char* defaultName, const char* function) {
    std::string name = defaultName;
    arguments >> name;
    if (arguments.failState != CLIStream::kGood) {
        QV_CONSOLE_LOG(function, kLogWarning, "No node name provided %s will be used", defaultName);
    }
    return name;
}

// The texts of one primitive kind.
struct PrimitiveTexts {
    const char* defaultName;
    const char* created;  // with the name and the id
    const char* failed;
};

// The one operation of the five primitive commands: a mesh node of the
// kind's shared mesh and material (shared by every node of the kind), typed
// as a primitive, at the origin at the top of the room graph.
template <typename Kind>
void CreatePrimitive(DorvaleServer& server, CLIStream& arguments, const PrimitiveTexts& texts, const char* function) {
    const std::string name = ReadName(arguments, texts.defaultName, function);
    Scene& scene = server.GetScene();
    // Empty after the scene's shutdown: nothing can be added then.
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    std::shared_ptr<Material> material = Kind::GetMaterial(&scene);
    std::shared_ptr<Mesh> mesh = Kind::GetMesh(&scene);
    if (!room || !material || !mesh) {
        QV_CONSOLE_LOG(function, kLogError, "%s", texts.failed);
        return;
    }
    auto node = std::make_shared<MeshNode>(&scene, name, mesh, std::vector<std::shared_ptr<Material>>{material},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    QV_CONSOLE_LOG(function, kLogInfo, texts.created, node->GetName().c_str(), node->GetID().ToString().c_str());
    node->SetNodeType(NodeType::Primitive);
    node->ConfigureShaders();
    room->AddTopLevelNode(node);
}

#undef QV_CONSOLE_LOG

}  // namespace

// Each command names itself for the output of the shared operations.
#define QV_DECLARE_THIS_FUNCTION \
    static constexpr auto kThisFunction = ::qv::logdetail::CleanFunctionName(QV_PRETTY_FUNCTION)
#define QV_THIS_FUNCTION kThisFunction.text

void CLIProcessor::CreateQuad(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Quad>(server, arguments, {"New Quad", "New quad %s created with ID of %s", "Failed to create new quad"},
                          QV_THIS_FUNCTION);
}

void CLIProcessor::CreateCube(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Cube>(server, arguments, {"New Cube", "New cube %s created with ID of %s", "Failed to create new cube"},
                          QV_THIS_FUNCTION);
}

void CLIProcessor::CreateCone(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Cone>(server, arguments, {"New Cone", "New cone %s created with ID of %s", "Failed to create new cone"},
                          QV_THIS_FUNCTION);
}

void CLIProcessor::CreateIcoSphere(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<IcoSphere>(
        server, arguments,
        {"New IcoSphere", "New ico sphere %s created with ID of %s", "Failed to create new ico sphere"},
        QV_THIS_FUNCTION);
}

void CLIProcessor::CreateArrow(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    CreatePrimitive<Arrow>(server, arguments,
                           {"New Arrow", "New arrow %s created with ID of %s", "Failed to create new arrow"},
                           QV_THIS_FUNCTION);
}

void CLIProcessor::CreateLight(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    const std::string name = ReadName(arguments, "New Light", QV_THIS_FUNCTION);
    // Adds the light to the room graph, with its light gizmo.
    std::shared_ptr<LightNode> light = LightUtils::CreateLight(name, server.GetScene().GetRoomSceneGraph());
    if (!light) {
        LOG_FORCED(kLogError, "Failed to create new light");
        return;
    }
    LOG_FORCED(kLogInfo, "New light %s created with ID of %s", light->GetName().c_str(),
               light->GetID().ToString().c_str());
}

void CLIProcessor::CreateRoom(DorvaleServer& server, CLIStream& arguments) {
    QV_DECLARE_THIS_FUNCTION;
    const std::string name = ReadName(arguments, "New Room", QV_THIS_FUNCTION);
    Scene& scene = server.GetScene();
    std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
    if (!room) {
        LOG_FORCED(kLogError, "Failed to create new room");
        return;
    }
    auto node = std::make_shared<RoomNode>(&scene, name, Uuid());
    LOG_FORCED(kLogInfo, "New room %s created with ID of %s", node->GetName().c_str(),
               node->GetID().ToString().c_str());
    room->AddTopLevelNode(node);
}

#undef QV_THIS_FUNCTION
#undef QV_DECLARE_THIS_FUNCTION

void CLIProcessor::AddImageTarget(DorvaleServer& server, CLIStream&) {
    // Empty after the server's shutdown.
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    uint64_t handle = 0;
    if (!provider || !provider->AddImageTarget(handle)) {
        LOG_ERROR("Failed to add image target.");
        return;
    }
    server.RequestRefresh();
}

void CLIProcessor::RemoveImageTarget(DorvaleServer& server, CLIStream& arguments) {
    uint64_t handle = 0;
    arguments >> handle;
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "Handle required");
        return;
    }
    std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = server.GetImageTrackingFeatureProvider();
    if (!provider || !provider->RemoveImageTarget(handle)) {
        LOG_ERROR("Error removing target %llu", static_cast<unsigned long long>(handle));
        return;
    }
    server.RequestRefresh();
}

}  // namespace qv
