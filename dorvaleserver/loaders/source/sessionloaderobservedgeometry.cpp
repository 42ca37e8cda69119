// The session section of the observed-geometry cache ("ObservedGeometry"):
// blocks by address, each with the observed faces of mesh nodes.
#include <dorvaleloaders/sessionloadcontext.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include <json/value.h>

#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/posevalues.h>
#include <utils/uuid.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/sessionkeys.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::session {
namespace {

namespace keys = sessionkeys;

// Block addresses are whole grid indices; past 2^24 a float no longer holds
// every whole number, so such an address names no block a save could have
// written.
constexpr float kMaxBlockIndex = 16777216.0f;

// A whole number within the grid's range on each axis.
bool IsBlockAddress(const glm::vec3& address) {
    for (int axis = 0; axis < 3; ++axis) {
        const float value = address[axis];
        if (std::trunc(value) != value || std::fabs(value) > kMaxBlockIndex) {
            return false;
        }
    }
    return true;
}

// The member key of object, an element of block i; null (recorded as a
// required field) when it is missing.
const Json::Value* FindRequiredMember(const SessionLoadContext& context, int block, const Json::Value& object,
                                      const char* key) {
    const Json::Value* member = FindJsonMember(object, key);
    if (member == nullptr) {
        context.LogLoadError("%s[%d]:%s field is required", keys::kObservedGeometry, block, key);
    }
    return member;
}

// The faces of one "ObservedMap" entry of block i; false (recorded) for a
// value that is no unsigned 32-bit index.
bool ReadFaces(const SessionLoadContext& context, int block, const Json::Value& list,
               std::unordered_set<uint32_t>& faces) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (!list[i].isUInt()) {
            context.LogLoadError("%s[%d]:%s entry %u is not a face index", keys::kObservedGeometry, block,
                                 keys::kObservedFaces, i);
            return false;
        }
        faces.insert(list[i].asUInt());
    }
    return true;
}

// One "ObservedMap" entry of block i into the block.
bool LoadObservedMapEntry(const SessionLoadContext& context, int block, const Json::Value& entry, SceneGraph& graph,
                          GeometryCacheBlock& cacheBlock) {
    const std::string objectName = std::string(keys::kObservedMap) + "[]";
    std::string nodeText;
    Uuid nodeId;
    if (!session::TryGetStringField(objectName, entry, keys::kNodeID, nodeText, false, "") ||
        !Uuid::FromString(nodeText, nodeId)) {
        context.LogLoadError("%s[%d]:%s field is required", keys::kObservedGeometry, block, keys::kNodeID);
        return false;
    }
    if (context.freshNodeIds) {
        // The file's id names a node of this load under the id it was given;
        // one this load did not make names nothing.
        auto given = context.nodeIds.find(nodeId);
        nodeId = given != context.nodeIds.end() ? given->second : Uuid();
    }
    std::shared_ptr<NodeBase> node = nodeId ? graph.GetNode(nodeId).lock() : nullptr;
    if (!node) {
        context.LogLoadError("%s[%d]:node %s does not exist", keys::kObservedGeometry, block, nodeText.c_str());
        return false;
    }
    // Primitives are mesh nodes too: their observed faces are saved, so they
    // load back.
    const bool meshNode = node->GetNodeType() == NodeType::MeshNode || node->GetNodeType() == NodeType::Primitive;
    if (!meshNode) {
        // Recorded, and handed on all the same: the block refuses it.
        context.LogLoadError("%s[%d]:node %s is not a mesh node", keys::kObservedGeometry, block, nodeText.c_str());
    }
    const Json::Value* entryIndex = FindRequiredMember(context, block, entry, keys::kMeshEntryIndex);
    if (entryIndex == nullptr) {
        return false;
    }
    if (!entryIndex->isUInt()) {
        context.LogLoadError("%s[%d]:%s field is invalid", keys::kObservedGeometry, block, keys::kMeshEntryIndex);
        return false;
    }
    const Json::Value* faceList = FindRequiredMember(context, block, entry, keys::kObservedFaces);
    if (faceList == nullptr) {
        return false;
    }
    if (!faceList->isArray()) {
        context.LogLoadError("%s block is not an array", keys::kObservedFaces);
        return false;
    }
    std::unordered_set<uint32_t> faces;
    if (!ReadFaces(context, block, *faceList, faces)) {
        return false;
    }
    if (!cacheBlock.AddFacesToCache(node, entryIndex->asUInt(), faces) && meshNode) {
        context.LogLoadError("%s[%d]:node %s has no mesh entry %u", keys::kObservedGeometry, block, nodeText.c_str(),
                             entryIndex->asUInt());
        return false;
    }
    cacheBlock.RecalculateAABB();
    return true;
}

}  // namespace

bool LoadObservedGeometryCache(SessionLoadContext& context) {
    LOG_VERBOSE("Loading Observed Geometry Cache");
    Scene& scene = context.server->GetScene();
    std::shared_ptr<SceneGraph> graph = scene.GetRoomSceneGraph();
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(&scene);
    const std::string objectName = std::string(keys::kObservedGeometry) + "[]";
    return ForEachSectionElement(context, keys::kObservedGeometry, [&](const Json::Value& block, int index) {
        if (!graph || !cache) {
            context.LogLoadError("Failed to load %s, the scene has no room or no observed-geometry cache",
                                 keys::kObservedGeometry);
            return false;
        }
        glm::vec3 address(0.0f);
        if (!TryGetVec3Numbers(objectName, block, keys::kBlockAddress, address, false, glm::vec3(0.0f))) {
            context.LogLoadError("%s[%d]:%s field is required", keys::kObservedGeometry, index, keys::kBlockAddress);
            return false;
        }
        if (!IsBlockAddress(address)) {
            context.LogLoadError("%s[%d]:%s field is invalid, expected whole numbers of at most %.0f in size",
                                 keys::kObservedGeometry, index, keys::kBlockAddress, kMaxBlockIndex);
            return false;
        }
        std::shared_ptr<GeometryCacheBlock> cacheBlock = cache->GetBlock(address, true).lock();
        if (!cacheBlock) {
            context.LogLoadError("Failed to generate Geometry Cache Block for address %s",
                                 Vec3ToString(address).c_str());
            return false;
        }
        const Json::Value* map = FindRequiredMember(context, index, block, keys::kObservedMap);
        if (map == nullptr) {
            return false;
        }
        if (!map->isArray()) {
            context.LogLoadError("%s[%d]:%s is not an array", keys::kObservedGeometry, index, keys::kObservedMap);
            return false;
        }
        for (const Json::Value& entry : *map) {
            if (!LoadObservedMapEntry(context, index, entry, *graph, *cacheBlock)) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace qv::session
