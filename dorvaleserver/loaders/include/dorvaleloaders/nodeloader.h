// NodeLoader: one model file into one new scene node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dorvaleloaders/loaderstate.h>
#include <utils/uuid.h>

namespace qv {

class NodeBase;
class Scene;

// Every model that enters the scene through the loaders passes here: "load
// model" (LoadNodeAsync), the objects of a room (LoadChildNode) and the
// splash model (LoadSplashModelNode). Reading the file is the mesh node's.
//
// Threads: any. LoadNodeAsync returns at once; its load runs on a thread
// of the loader's own (joined by its owner) that adds the node to the scene under the scene's own locks and
// ends with ModelLoadCompletedEvent on the scene's event sender. The scene
// must outlive the loads (the server closes it to loads and waits for the
// running ones when it shuts down).
class NodeLoader : public LoaderState {
public:
    // Construction types of LoadMeshNode.
    static constexpr uint32_t kMeshNode = 0;
    static constexpr uint32_t kSplashModelNode = 1;

    NodeLoader() : LoaderState("NodeLoader::LogLoadError") {}

    // A new node of the construction type with the model of path loaded into
    // it, selected alone when select and it is selectable; put nowhere.
    // meshFlags are the semantic plane flags stored with the mesh. A nil
    // nodeId draws a fresh one. Empty on failure (recorded).
    std::shared_ptr<NodeBase> LoadMeshNode(Scene* scene, const std::string& path, bool registerMedia,
                                           const Uuid& mediaRoot, uint32_t constructionType, int32_t meshFlags,
                                           const Uuid& nodeId, bool uniqueMaterialNames, bool select);
    // A counted load of a new top-level node of the room graph, announced by
    // ModelLoadCompletedEvent; outNodeId is written on success only.
    bool LoadNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot, Uuid& outNodeId,
                  int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames, bool select);
    // LoadNode on a thread of its own. False, without a thread or an event,
    // when the scene is missing or closed to loads, or no file exists at
    // path (recorded); true once the thread runs, and its completion event
    // then always follows, with false when the load failed or was stopped.
    bool LoadNodeAsync(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                       int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames, bool select);
    // A model as a child of parent, keeping its local transform; neither
    // counted nor announced (the caller is a load of its own).
    bool LoadChildNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                       const std::shared_ptr<NodeBase>& parent, int32_t meshFlags, bool uniqueMaterialNames);
    // The splash model as a top-level node of the splash graph.
    bool LoadSplashModelNode(Scene* scene, const std::string& path, Uuid& outNodeId);

private:
    // LoadNode's work for a load that is already counted.
    bool LoadCountedNode(Scene* scene, const std::string& path, bool registerMedia, const Uuid& mediaRoot,
                         Uuid& outNodeId, int32_t meshFlags, const Uuid& nodeId, bool uniqueMaterialNames,
                         bool select);
    static void SendModelLoadCompletedEvent(Scene* scene, const std::string& path, bool success, const Uuid& nodeId);
};

}  // namespace qv
