// LoaderManager and its loaders: the checks of load requests.
#include <dorvaleserver/sceneutils/loaders/loadermanager.h>

#include <logging/logger.h>
#include <utils/stringutils.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/core/scenegraph.h>
#include <dorvaleserver/scene/nodes/splashmodelnode.h>

namespace qv {
namespace {

// The text from the last '.' of the file name on, in lower case; empty when
// there is none.
std::string GetLowerExtension(const std::string& path) {
    // Both kinds of separator count, so that a dot in a folder name is not taken for an extension:
    // in "a.b/room" the dot at 1 lies before the slash at 3, and the result is empty.
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    // The dot stays in the result, so "Den.ZIP" gives ".zip", the form that LoadRoom compares
    // with.
    return ToLower(path.substr(dot));
}

}  // namespace

bool RoomLoader::LoadRoom(const std::string& path, DorvaleServer*, const Uuid&, bool, bool) {
    const std::string extension = GetLowerExtension(path);
    if (extension != ".room" && extension != ".zip" && extension != ".json" && extension != ".session") {
        LOG_ERROR("Failed to load room, invalid room file extension %s", extension.c_str());
        return false;
    }
    LOG_ERROR("LoadRoom failed, room loading is not available in this build (%s)", path.c_str());
    return false;
}

bool SessionLoader::LoadSession(const std::string& path, DorvaleServer*, bool, bool, const Uuid&, int32_t, bool) {
    LOG_ERROR("LoadSession failed, session loading is not available in this build (%s)", path.c_str());
    return false;
}

// Loads the mesh into a new node first and adds the node to the splash graph last, so a file that
// fails to load never reaches the graph. outId is written only on success; after a failure it
// keeps the caller's value.
bool NodeLoader::LoadSplashModel(const std::string& path, DorvaleServer* server, Uuid& outId) {
    if (server == nullptr) {
        LOG_ERROR("LoadSplashModel failed, no server");
        return false;
    }
    Scene& scene = server->GetScene();
    // The shared pointer keeps the graph alive until the node has been added, even if the scene
    // lets go of it meanwhile.
    std::shared_ptr<SceneGraph> graph = scene.GetSplashSceneGraph();
    if (!graph) {
        LOG_ERROR("LoadSplashModel failed, Scene has been shutdown");
        return false;
    }
    auto node = std::make_shared<SplashModelNode>(&scene, "SplashModel", Uuid());
    if (!node->LoadMeshFromFile(path, false, Uuid(), false, 0)) {
        return false;
    }
    node->ConfigureShaders();
    if (!graph->AddTopLevelNode(node)) {
        LOG_ERROR("LoadSplashModel failed, the splash graph refused %s", path.c_str());
        return false;
    }
    outId = node->GetID();
    return true;
}

LoaderManager& LoaderManager::GetInstance() {
    // Built on the first call; the language makes that first construction safe across threads.
    static LoaderManager manager;
    return manager;
}

bool LoaderManager::IsLoading() const {
    return false;
}

void LoaderManager::CancelLoading() {}

}  // namespace qv
