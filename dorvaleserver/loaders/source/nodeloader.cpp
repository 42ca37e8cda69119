// NodeLoader: mesh nodes from model files, synchronously, on a thread of
// their own, as children of a room and as the splash model.
#include <dorvaleloaders/nodeloader.h>

#include <thread>
#include <utility>

#include <sparsedeviceevents.pb.h>

#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

#include <dorvalemodelimport/modelimport.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodes/splashmodelnode.h>
#include <dorvalescene/resources/texturepixelbudget.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

std::shared_ptr<NodeBase> NodeLoader::LoadMeshNode(Scene* scene, const std::string& path, bool registerMedia,
                                                   const Uuid& mediaRoot, uint32_t constructionType,
                                                   int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames,
                                                   bool select) {
    std::shared_ptr<MeshNode> node;
    if (constructionType == kMeshNode) {
        node = std::make_shared<MeshNode>(scene, "New Mesh", nodeId);
    } else if (constructionType == kSplashModelNode) {
        node = std::make_shared<SplashModelNode>(scene, "New Splash Model", nodeId);
    } else {
        LogLoadError("failed to create new mesh node - invalid node constrution type%u", constructionType);
        return nullptr;
    }
    {
        // A model on its own is one load of textures; inside a room or a
        // session the load's own budget counts.
        TexturePixelBudget::Scope textures(scene->GetInputLimits().GetMaxLoadTexturePixels());
        // One line, the file's and why, for the log and the load's errors.
        std::string error;
        if (!node->LoadMeshFromFile(path, registerMedia, mediaRoot, uniqueMaterialNames, meshFlags, &error)) {
            LogLoadError("%s", error.empty() ? "Unable to load mesh" : error.c_str());
            return nullptr;
        }
    }
    // A node loaded before the scene's graphics exist gets its shaders when
    // the scene initialises them.
    if (scene->IsGfxInitialized()) {
        node->ConfigureShaders();
    }
    if (select && node->IsSelectable()) {
        if (std::shared_ptr<SelectionManager> selection = SceneSensing::SelectionOf(scene)) {
            selection->ClearSelectedNodes();
            selection->SelectNode(node);
        }
    }
    return node;
}

bool NodeLoader::LoadNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                          Uuid& outNodeId, int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames,
                          bool select) {
    ActiveLoad load(*this);
    ActiveLoad::RunningScope running(load);
    if (scene != nullptr) {
        load.BindToScene(*scene);
    }
    Uuid loadedId;
    const bool result =
        LoadCountedNode(scene, path, registerMedia, mediaRoot, loadedId, meshFlags, nodeId, uniqueMaterialNames, select);
    if (result) {
        outNodeId = loadedId;
    }
    SendModelLoadCompletedEvent(scene, path, result, loadedId);
    return result;
}

bool NodeLoader::LoadCountedNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                                 Uuid& outNodeId, int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames,
                                 bool select) {
    if (scene == nullptr) {
        LogLoadError("Failed to create new mesh node");
        return false;
    }
    std::shared_ptr<NodeBase> node =
        LoadMeshNode(scene, path, registerMedia, mediaRoot, kMeshNode, meshFlags, nodeId, uniqueMaterialNames, select);
    if (!node) {
        return false;  // said by LoadMeshNode
    }
    std::shared_ptr<SceneGraph> graph = scene->GetRoomSceneGraph();
    if (!graph || !graph->AddTopLevelNode(node)) {
        LogLoadError("Failed to create new mesh node");
        return false;
    }
    outNodeId = node->GetID();
    scene->SetSceneChanged();
    return true;
}

bool NodeLoader::LoadNodeAsync(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                               int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames, bool select) {
    if (scene == nullptr) {
        LogLoadError("Failed to create new mesh node");
        return false;
    }
    // Known at once: refused before anything is counted or started. A FIFO
    // or a device would hold the load for ever; a file system that does not
    // answer holds this thread one look-up's bound at most.
    FileStatus status = FileStatus::kOk;
    std::string unanswered;
    if (!ModelImport::CheckModelFile(path, status, unanswered)) {
        LogLoadError("Failed to load model %s: %s", path.c_str(), unanswered.c_str());
        return false;
    }
    if (status == FileStatus::kNotFound) {
        LogLoadError("Failed to load model, no model file at %s", path.c_str());
        return false;
    }
    if (status != FileStatus::kOk) {
        LogLoadError("Failed to load model, the model file %s %s", path.c_str(), DescribeFileStatus(status));
        return false;
    }
    ActiveLoad load(*this);
    if (!AdmitLoad(load, *scene, "model", path)) {
        return false;
    }
    StartLoadThread([this, load = std::move(load), scene, path, registerMedia, mediaRoot, meshFlags, nodeId,
                 uniqueMaterialNames, select]() {
        ActiveLoad::RunningScope running(load);
        // A clear asked for before this load is carried out now, and a load
        // started before it that clears the scene has cleared it, so that
        // neither removes the node; nothing here waits for the main loop.
        Uuid loadedId;
        bool result = false;
        if (!ClearSceneForLoad(*scene, false, load)) {
            // Cancelled; logged.
        } else if (load.IsCancelled()) {
            LogLoadError("loading was cancelled");
        } else {
            LOG_INFO("loading mesh node %s", nodeId.ToString().c_str());
            result = LoadCountedNode(scene, path, registerMedia, mediaRoot, loadedId, meshFlags, nodeId,
                                     uniqueMaterialNames, select);
        }
        if (result) {
            LOG_INFO("mesh node %s finished loading asynchronously", loadedId.ToString().c_str());
        }
        SendModelLoadCompletedEvent(scene, path, result, loadedId);
    });
    return true;
}

bool NodeLoader::LoadChildNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                               const std::shared_ptr<NodeBase>& parent, int32_t meshFlags, bool uniqueMaterialNames) {
    if (!parent) {
        LogLoadError("Parent node not valid!");
        return false;
    }
    std::shared_ptr<NodeBase> node =
        LoadMeshNode(scene, path, registerMedia, mediaRoot, kMeshNode, meshFlags, Uuid(), uniqueMaterialNames, false);
    if (!node) {
        return false;  // said by LoadMeshNode
    }
    if (!parent->AddChild(node, false)) {
        LogLoadError("Failed to load child node from path %s: it cannot be added to its parent", path.c_str());
        return false;
    }
    return true;
}

bool NodeLoader::LoadSplashModelNode(Scene* scene, const std::string& path, Uuid& outNodeId) {
    std::shared_ptr<SceneGraph> graph = scene != nullptr ? scene->GetSplashSceneGraph() : nullptr;
    std::shared_ptr<NodeBase> node =
        graph ? LoadMeshNode(scene, path, false, Uuid(), kSplashModelNode, 0, Uuid(), false, false) : nullptr;
    if (!node || !graph->AddTopLevelNode(node)) {
        LogLoadError("Failed to create new splash model node");
        return false;
    }
    outNodeId = node->GetID();
    scene->SetSceneChanged();
    return true;
}

void NodeLoader::SendModelLoadCompletedEvent(Scene* scene, const std::string& path, bool success,
                                             const Uuid& nodeId) {
    PublishRunningLoadErrors();
    std::shared_ptr<sd::IEventSender> sender = scene != nullptr ? scene->GetEventSender() : nullptr;
    if (!sender) {
        return;
    }
    sd::ModelLoadCompletedEvent event;
    event.set_path(path);
    event.set_success(success);
    event.add_nodes()->set_uuid(nodeId.ToString());
    sender->Send(event);
}

}  // namespace qv
