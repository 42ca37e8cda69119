// SessionLoader: session files into the server's scene.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include <dorvaleloaders/loaderstate.h>
#include <dorvaleloaders/sessionfiltermask.h>
#include <utils/uuid.h>

namespace qv {

class ILoaderHost;
class SceneGraph;
class UnzipSettings;
struct SessionLoadContext;

// What needs only the path is checked on the caller's thread: a name that
// holds ".json" or ".session" and a regular file of a bounded size there.
// The rest runs as the load (on its thread when asynchronous), before the
// scene is touched: the file is read with its includes under
// MaxRoomElements (InputLimits), then its header (type, version with the
// upgrade of older files, "RootPath", "Handedness"); a file that cannot be
// read, holds too many elements, is no session, cannot be upgraded or lacks
// "RootPath" fails the load with the scene unchanged. Then the scene is
// cleared when asked (once the loads into it that started before were
// cancelled and have ended; a load cancelled before it could clear fails)
// and the sections selected by the mask run in this order: cameras, media
// and scene graph (media first: models find their files through the media
// record), gizmos, PCFs, observed geometry. A failing section does not stop
// the later ones; nothing is rolled back.
//
// Threads: any caller. An asynchronous load runs on a thread of its own,
// which the loader's owner joins; the server must outlive it (at shutdown
// it closes its scene to loads, stops the running loads and waits for
// them). Overlapping loads each have their own context; they share the
// count, the stop requests and the error text of LoaderState.
class SessionLoader : public LoaderState {
public:
    // What a loader handing a session over adds to a load.
    struct HandOver {
        // Called on the load's thread once the header was read and the
        // scene cleared (when asked), before any section: the media the
        // session's files belong to (nil: none), e.g. the room it came in,
        // registered in the cleared scene. Unset: the rootMediaId given.
        std::function<Uuid()> rootMedia;
        // Called once, on the load's thread, with the outcome of an
        // asynchronous load that was started (never when LoadSession
        // returns false, never for a synchronous load).
        std::function<void(bool success)> onFinished;
        // The session is a room: its nodes get fresh ids, its first
        // top-level room node roomNodeId (nil: a fresh one) and, when not
        // empty, roomNodeName, as a room of the older format would.
        bool asRoom = false;
        Uuid roomNodeId;
        std::string roomNodeName;
        // The load runs on the handing loader's thread, which a client
        // started asynchronously: its rooms are placed as an asynchronous
        // load places them (without regard to the rooms already in the
        // scene).
        bool startedAsynchronously = false;
        // With manifestRead, the file as the handing loader read it (with
        // its includes, under the same bound): it is not read again.
        bool manifestRead = false;
        Json::Value manifestRoot;
    };

    // Archives among a session's media are unpacked as unzip says; it
    // outlives the loader (the loader manager owns both).
    explicit SessionLoader(const UnzipSettings& unzip) : LoaderState("SessionLoader::LogLoadError"), m_unzip(unzip) {}

    // partMask: SessionFilterMask bits; -1 everything, 0 only the header.
    // sendLoadCompletedEvent: SessionLoadCompletedEvent with the outcome on
    // the scene's event sender, on every path once the server is known,
    // refusals included. Synchronous: true when the header was read and
    // every selected section loaded. Asynchronous: true once the load's
    // thread was started; false when refused at once (recorded).
    bool LoadSession(const std::string& path, ILoaderHost* server, bool asynchronous, bool clearScene,
                     const Uuid& rootMediaId, int32_t partMask, bool sendLoadCompletedEvent);
    // The same, for a loader that hands a session over.
    bool LoadSession(const std::string& path, ILoaderHost* server, bool asynchronous, bool clearScene,
                     const Uuid& rootMediaId, SessionFilterMask partMask, bool sendLoadCompletedEvent,
                     HandOver handOver);

    // The file into context.manifestRoot (unless alreadyRead, when it is
    // there): a path whose name holds ".json" or ".session", a JSON object
    // within MaxRoomElements with "ManifestType" "Session". False (recorded)
    // otherwise.
    bool LoadSessionManifestRoot(SessionLoadContext& context, bool alreadyRead = false);
    // "Version" (1 when absent or unreadable), the upgrade, "RootPath" into
    // context.rootPath and "Handedness" into context.handedness. False
    // (recorded) when the load cannot go on; outHandednessRead false
    // (recorded) when "Handedness" was unreadable and right-handed is used.
    bool ReadSessionHeader(SessionLoadContext& context, bool& outHandednessRead);
    // Why LoadSession refuses path at once, before anything reads it, or
    // empty: an empty path or a name without ".json" or ".session"
    // (outAboutName true), or no regular file of a bounded size there ("no
    // session file at <path>", "the session file <path> is not readable"
    // and the like).
    static std::string RefusalOfSessionFile(const std::string& path, bool* outAboutName = nullptr);
    // Brings document from version up to the current version; false when
    // no chain of steps leads there.
    static bool UpgradeSessionManifest(Json::Value& document, int version);
    // Whether graph holds a directional light; false for no graph.
    static bool HasDirectionalLight(const std::shared_ptr<SceneGraph>& graph);

private:
    // The file's name and kind, known at once; false (recorded) when they
    // refuse it.
    bool CheckSessionFile(const std::string& path);
    // The load after the checks made at once, on the thread that runs it:
    // the file and its header, the scene's preparation, the sections and the
    // completion. collectRooms: rooms are placed beside the rooms already in
    // the scene (a synchronous load).
    bool RunLoad(SessionLoadContext& context, bool manifestRead, bool clearScene,
                 const std::function<Uuid()>& rootMedia, SessionFilterMask partMask, bool sendLoadCompletedEvent,
                 bool collectRooms, const ActiveLoad& load);
    // The deferred clear and the clear asked for (ClearSceneForLoad), then
    // the root media; false (recorded) when the load was cancelled first.
    bool PrepareSessionScene(SessionLoadContext& context, bool clearScene, const std::function<Uuid()>& rootMedia,
                             const ActiveLoad& load);
    // The selected sections, the final message, the completion event and
    // the resource clean-up. headerResult false makes the load fail.
    bool LoadSessionFromJson(SessionLoadContext& context, SessionFilterMask mask, bool sendLoadCompletedEvent,
                             bool headerResult);
    static void SendSessionLoadCompletedEvent(ILoaderHost& server, const std::string& path, bool success);

    const UnzipSettings& m_unzip;
};

}  // namespace qv
