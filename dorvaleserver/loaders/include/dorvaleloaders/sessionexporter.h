// SessionExporter: writes the server's state as a session file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <json/value.h>

#include <dorvalescene/resources/mediarecord.h>
#include <dorvaleloaders/sessionfiltermask.h>
#include <utils/uuid.h>

namespace qv {

class ILoaderHost;
class Mesh;
class NodeBase;

// What one save works on.
struct SessionExportContext {
    std::string sessionPath;
    // The directory relative media paths are written against, with a
    // trailing separator.
    std::string rootPath;
    Json::Value document;
    ILoaderHost* server = nullptr;  // not owned
    // The media record as the save read it, once: the models written name
    // only media among them.
    MediaRecord::Entries media;
    // The meshes of the mesh nodes written, by node id, as the save read
    // them: the observed geometry written names only these nodes and the
    // entries of these meshes. Filled only when the scene graph is saved.
    bool sceneGraphSaved = false;
    std::unordered_map<Uuid, std::shared_ptr<Mesh>> savedMeshes;
};

// A session is one JSON document; the mask picks its sections (the header
// is always written). The document is built in memory, written to a
// temporary file beside the target and renamed over it, so a failed save
// leaves a previous file at the path as it was.
//
// The document loads back whole while other threads change the scene as it
// is read (clients moving, making and loading nodes, the capture changing
// the observed geometry, a clear): every reference it writes resolves inside
// it. A model whose media the media record no longer (or not yet) held when
// the save read it is written as a plain node; observed geometry of a node
// the scene graph section does not hold, or of a mesh entry its saved mesh
// lacks, is left out.
//
// Threads: the server device's thread (any thread that may read the scene).
// No lock of its own: it reads the scene graphs, children, PCFs and geometry
// blocks through their snapshots, the media record as a copy, and every
// node value through the node's own getters, and holds nodes by shared
// pointers. No state of its own: one object serves one save.
class SessionExporter {
public:
    // False (logged) when the path's file name holds neither ".session" nor
    // ".json", when a value cannot be written so that it loads back (a
    // non-finite number, a media entry without a hash type, a node of a kind
    // a session does not hold), or when the file cannot be written.
    bool SaveSession(const std::string& path, ILoaderHost& server, SessionFilterMask mask);

    // A vec3 as [x, y, z] and a rotation as [w, x, y, z] under key.
    static void SaveVec3(const glm::vec3& vector, Json::Value& object, const char* key);
    static void SaveQuaternion(const glm::quat& rotation, Json::Value& object, const char* key);

private:
    bool SaveSessionToJson(SessionExportContext& context, SessionFilterMask mask);
    bool SaveHeader(SessionExportContext& context);
    bool SaveCameras(SessionExportContext& context);
    bool SaveMedia(SessionExportContext& context);
    bool SaveSceneGraph(SessionExportContext& context);
    bool SaveNode(SessionExportContext& context, const std::shared_ptr<NodeBase>& node, Json::Value& object,
                  const std::shared_ptr<NodeBase>& parent);
    bool SaveGizmos(SessionExportContext& context, SessionFilterMask mask);
    bool SaveInputControllerGizmo(SessionExportContext& context, Json::Value& object,
                                  const std::shared_ptr<NodeBase>& node, bool states);
    bool SaveHandGestureGizmo(SessionExportContext& context, Json::Value& object,
                              const std::shared_ptr<NodeBase>& node, bool states);
    bool SaveImageTargetGizmo(SessionExportContext& context, Json::Value& object,
                              const std::shared_ptr<NodeBase>& node, bool states);
    bool SaveEyeFixationGizmo(SessionExportContext& context, Json::Value& object,
                              const std::shared_ptr<NodeBase>& node, bool states);
    bool SavePCFs(SessionExportContext& context);
    bool SaveObservedGeometry(SessionExportContext& context);
};

}  // namespace qv
