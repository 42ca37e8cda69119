// SessionLoadContext and the reading helpers that every section of a session
// load shares: error recording, stop tests, the section skeleton, field
// readers and the handedness conversion. The sections themselves are free
// functions in qv::session.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/sessionfiltermask.h>
#include <utils/uuid.h>

namespace qv {

class ActiveLoad;
class ILoaderHost;
class LoaderState;
class NodeBase;
class UnzipSettings;

// The state of one session load. Built on the loading thread's stack and
// used only by that thread; discarded when the load ends. server, errors and
// load are not owned and outlive the context.
struct SessionLoadContext {
    static constexpr int kRightHanded = 0;  // the scene's own
    static constexpr int kLeftHanded = 1;

    // The session file's path as the caller gave it.
    std::string sessionPath;
    // The folder relative media paths ("./...") are resolved against, from
    // "RootPath"; a full path.
    std::string rootPath;
    // The parsed (and upgraded) file.
    Json::Value manifestRoot;
    int handedness = kRightHanded;
    ILoaderHost* server = nullptr;
    // Media entries with a nil "RootID" are attached to this one; nil unless
    // the session is loaded as part of a room.
    Uuid rootMediaId;
    // The room nodes already in the room graph when a synchronous load
    // started (loaded rooms are placed beside them); empty for asynchronous
    // loads.
    std::vector<std::shared_ptr<NodeBase>> existingRooms;
    // Set by the scene section: the room graph held no directional light.
    bool noDirectionalLight = false;
    // The id each "MediaID" of the file was registered under; they differ
    // where the record already held the file's id for another file.
    std::map<Uuid, Uuid> mediaIds;

    // A room (rather than a saved scene): the file's node ids name the nodes
    // as the room was saved, and a room loaded twice would repeat them. Every
    // node then gets a fresh id, the first top-level room node roomNodeId
    // (nil: fresh too) and, when not empty, roomNodeName; nodeIds maps the
    // file's ids to the ones given, for the sections that name nodes.
    bool freshNodeIds = false;
    Uuid roomNodeId;
    std::string roomNodeName;
    bool roomNodeTaken = false;
    std::map<Uuid, Uuid> nodeIds;

    // Where load errors are recorded (the session loader) and the counted
    // load whose stop request the sections test.
    LoaderState* errors = nullptr;
    const ActiveLoad* load = nullptr;
    // How archives among the media are unpacked (the session loader's); null:
    // the defaults.
    const UnzipSettings* unzip = nullptr;
    // The extraction folders of the archives among the media, held until
    // the load ends: kept when it succeeds, released (what it unpacked
    // removed) with the context otherwise.
    std::vector<ExtractionClaim> extractions;

    // Logs the message at error level and records it in the session
    // loader's error text (one line per message).
    void LogLoadError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Whether a stop request reached this load.
    bool IsCancelled() const;
};

namespace session {

// True when the load was stopped; then "Loading was cancelled" is recorded.
// Sections call it before each element.
bool StopIfCancelled(const SessionLoadContext& context);

// The array of a section, key in the file's root. True with outArray null
// when the root has no such member (the section has nothing to do); false
// (recorded "<key> block is not an array") when the member is not an array.
bool GetSectionArray(const SessionLoadContext& context, const char* key, const Json::Value*& outArray);

// Reads a "Pos" and "Rot" pair of an element (absent: the origin and the
// identity) into the scene's handedness; records "<section>[i]:<key> field
// is invalid".
bool ReadSectionPose(const SessionLoadContext& context, const char* section, int index, const Json::Value& element,
                     glm::vec3& position, glm::quat& rotation);

// The section skeleton over the array of key: nothing to do when the root
// has none, a stop test before each element, and visit(element, index) for
// each until one fails.
template <typename Visit>
bool ForEachSectionElement(const SessionLoadContext& context, const char* key, Visit visit) {
    const Json::Value* elements = nullptr;
    if (!GetSectionArray(context, key, elements)) {
        return false;
    }
    for (Json::ArrayIndex i = 0; elements != nullptr && i < elements->size(); ++i) {
        if (StopIfCancelled(context) || !visit((*elements)[i], static_cast<int>(i))) {
            return false;
        }
    }
    return true;
}

// Field readers, on the typed reads of jsonfields.h with this format's
// messages. object may be any JSON value: a value that is not an object
// has no members. out is set to defaultValue first and keeps it on every
// failure. An absent member is accepted (default) when allowMissing, else
// "expected a <objectName>.<key> field" is logged and false returned. A
// present scalar of the wrong type yields the default and succeeds. The
// readers log (error level) but do not record: the caller records its own
// message. None of them throws on file content.
bool TryGetBoolField(const std::string& objectName, const Json::Value& object, const char* key, bool& out,
                     bool allowMissing, bool defaultValue);
bool TryGetIntField(const std::string& objectName, const Json::Value& object, const char* key, int& out,
                    bool allowMissing, int defaultValue);
bool TryGetFloatField(const std::string& objectName, const Json::Value& object, const char* key, float& out,
                      bool allowMissing, float defaultValue);
// [x, y, z]: an array of exactly three elements; a non-numeric element reads
// as 0. A vector the requests would refuse fails (CheckVectorValue,
// posevalues.h: a component not finite or beyond the world extent), so a
// file sets no position, scale or colour a client could not.
bool TryGetVec3Field(const std::string& objectName, const Json::Value& object, const char* key, glm::vec3& out,
                     bool allowMissing, const glm::vec3& defaultValue);
// The same for three numbers that are no value in the world (a block's
// address in the observed-geometry grid): only a non-finite result fails.
bool TryGetVec3Numbers(const std::string& objectName, const Json::Value& object, const char* key, glm::vec3& out,
                       bool allowMissing, const glm::vec3& defaultValue);
// [w, x, y, z]: an array of exactly four elements; a non-numeric element
// reads as 0. A rotation the requests would refuse fails (not finite, all
// zero: CheckRotationValue); one of another length than 1 is normalised.
bool TryGetQuatField(const std::string& objectName, const Json::Value& object, const char* key, glm::quat& out,
                     bool allowMissing, const glm::quat& defaultValue);
// A text member; a present member that is not text fails.
bool TryGetStringField(const std::string& objectName, const Json::Value& object, const char* key,
                       std::string& out, bool allowMissing, const std::string& defaultValue);

// Poses read from a left-handed file into the scene's right-handed space:
// x negated; rotation (w, x, y, z) -> (w, x, -y, -z). Unchanged for a
// right-handed file. Applied to every pose read, never to scales, colours
// or addresses.
void ConvertPositionHandedness(const SessionLoadContext& context, const glm::vec3& in, glm::vec3& out);
void ConvertRotationHandedness(const SessionLoadContext& context, const glm::quat& in, glm::quat& out);

// The sections of the session file, in the order the loader runs them.
// Each follows the same skeleton (GetSectionArray, StopIfCancelled before
// each element), records its own failures once and returns whether it
// loaded. Called on the loading thread.
//
// "Cameras": the scene-view camera and the head pose.
bool LoadCameras(SessionLoadContext& context);
// "Media": the session's files into the scene's media record.
bool LoadMedia(SessionLoadContext& context);
// "SceneGraph": the room graph's nodes.
bool LoadScene(SessionLoadContext& context);
// "Gizmos": poses (mask bit 0x04) and device states (mask bit 0x08); given
// the whole filter mask (sessionloadergizmos.cpp).
bool LoadGizmos(SessionLoadContext& context, SessionFilterMask mask);
// "PCFs" (sessionloaderpcfs.cpp).
bool LoadPCFs(SessionLoadContext& context);
// "ObservedGeometry": blocks of the observed-geometry cache
// (sessionloaderobservedgeometry.cpp).
bool LoadObservedGeometryCache(SessionLoadContext& context);

}  // namespace session
}  // namespace qv
