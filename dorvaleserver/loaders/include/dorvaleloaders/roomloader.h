// RoomLoader: rooms from archives and room manifests into the server's scene.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/loaderstate.h>
#include <utils/uuid.h>

namespace qv {

class ILoadActivity;
class ILoaderHost;
class NodeLoader;
class Scene;
class SessionLoader;
class UnzipSettings;

// What an archive's unpacking is held to, and what it hands back.
struct ArchiveUnpack {
    // The bytes the archive may unpack ("MaxArchiveBytes").
    int64_t maxBytes = InputLimits::kDefaultMaxArchiveBytes;
    // The bytes of the names its listing, held while it is unpacked, may
    // hold together: bounded as a document's text is (the entries alone,
    // each counted as a block, would let 1 GiB of names through).
    static constexpr int64_t kDefaultMaxListingNameBytes = int64_t{64} << 20;
    int64_t maxListingNameBytes = kDefaultMaxListingNameBytes;
    // Why the unpacking failed, a message made with the names and paths it
    // quotes cut as the log cuts them (hand it on whole: LogLoadError("%s"));
    // empty on success.
    std::string error;
    // The folder the archive is unpacked in, with a trailing separator,
    // after a success: the folder asked for, or one numbered beside it
    // (UnpackRoomZip).
    std::string folder;
    // The load's hold on that folder, after a success.
    ExtractionClaim claim;
};

// A room is a ".room" or ".zip" archive (a zip whose top level holds
// "RoomInfo.json"; its file name ends with the extension) or a room manifest
// whose name holds ".json" or ".session"; the name decides. A manifest
// without "ManifestType" is the deprecated room format; "ManifestType"
// "Session" goes to the session loader.
//
// What needs no more than the file's name and kind is checked on the
// caller's thread: the name, that a regular file of a bounded size is
// there, the archive's extraction folder. Everything that reads the file
// runs on the load's thread: unpacking an archive, reading the manifest with
// its includes under MaxRoomElements (InputLimits), its type. The scene is
// cleared (when asked) only once the manifest has been read and accepted, so
// a broken or refused room leaves the scene unchanged too (with a failed
// completion event), and only once the loads into the scene that started
// before it were cancelled and have ended (a cancelled load ends with its
// failed completion event). What a refused or failed archive load unpacked
// is removed when the load ends (ExtractionClaim); a successful one keeps
// its folder for the scene, which names it in its media record.
//
// Threads: any. Asynchronous loads run on threads of the loader's own
// (joined by its owner, the loader manager) and always end with
// RoomLoadCompletedEvent carrying the outcome; the server must outlive
// them (when it shuts down it closes its scene to loads, then stops the
// running ones and waits for them). A scene closed to loads refuses a room
// at once.
class RoomLoader : public LoaderState {
public:
    // A room's objects go to nodes, a room that is a session to sessions;
    // activity tells whether any load of the owner runs; archives are
    // unpacked as unzip says. All four outlive the room loader (the loader
    // manager owns them together).
    RoomLoader(NodeLoader& nodes, SessionLoader& sessions, const ILoadActivity& activity, const UnzipSettings& unzip)
        : LoaderState("RoomLoader::LogLoadError"),
          m_nodes(nodes),
          m_sessions(sessions),
          m_activity(activity),
          m_unzip(unzip) {}

    // The entry point. nodeId names the room node (nil: a fresh id). With
    // asynchronous, true means the load was started (its outcome arrives as
    // the completion event); false means refused at once (recorded), with
    // the scene unchanged and no event. Synchronous: the whole load on the
    // caller's thread, its event sent before it returns (except for a
    // refusal at once), true when it loaded.
    bool LoadRoom(const std::string& path, ILoaderHost* server, const Uuid& nodeId, bool asynchronous,
                  bool clearScene);

    // Whether path names an archive: its file name ends with ".room" or
    // ".zip".
    static bool IsArchiveName(const std::string& path);
    // Why LoadRoom refuses path at once, before anything reads it, or empty:
    // a name of no room kind ("invalid room file extension <path>"), or no
    // regular file of a bounded size there ("no room file at <path>", "the
    // room file <path> is not readable" and the like).
    static std::string RefusalOfRoomFile(const std::string& path);
    // The extraction folder of an archive: the user configuration directory
    // and the archive's file name up to its first ".", with a trailing
    // separator. False (logged) for an empty path, a name that does not end
    // with ".room" or ".zip", and a name that starts with "." (which would
    // name the configuration directory itself).
    static bool GetExtractionPath(const std::string& archivePath, std::string& outFolder);
    // Unpacks the archive (a regular file) into folder. Its central
    // directory is read first, in this process: an entry with an absolute
    // path or a ".." component, one whose attributes make it a symbolic
    // link or anything but a file or a folder, whatever system made the
    // archive, an encrypted entry, and entries that together take more than
    // outcome's maxBytes ("MaxArchiveBytes"; each entry counted as at least
    // one 4 KiB block) refuse it before anything is written. The unzip
    // program, run from an argument vector with absolute paths, in a session
    // of its own and with /dev/null as its input (so it never waits for an
    // answer: a full disk ends it at once with "No space left ..."), then
    // unpacks into a fresh folder beside folder; no file it writes may grow
    // past the listing's largest entry, and it is stopped once it has
    // written more than the listing gives in all (sizes in an archive may
    // lie). Anything there that is not a plain file or folder refuses the
    // archive too. Only then does that folder replace folder (a folder from
    // an earlier extraction is removed without following its links;
    // anything but a folder in that place refuses the archive), so nothing
    // is written through a link. The program and its time-out are unzip's;
    // given a load, stopped (the program killed) when that load is. Before
    // the program runs, the extraction folders beside folder that no load
    // holds are removed, least recently used first, until they and this
    // archive together stay within maxBytes.
    // False on any failure, with folder as it was and nothing left of the
    // unpacking: with outcome, its error says why (without the archive's
    // path, which the caller names once) and nothing is logged; without,
    // the reason is logged.
    // The unpacked folder holds a stamp (".unpacked-from") naming the
    // archive's path, size, inode and times. When folder already holds this
    // archive so stamped, every entry of the central directory there as a
    // folder or a file of its size and nothing below it a link or anything
    // but a plain file or folder, it is used as it is and the program does
    // not run; otherwise (a changed archive, a file missing, changed in size
    // or replaced by a link) the archive is unpacked again as above.
    // One call of the process at a time decides about a folder and unpacks
    // into it (ExtractionClaim::TakeUnpackTurn): a second load of the same
    // archive waits for the first one's unpacking and then uses its folder
    // (or gives up, "unzipping was stopped", once load is cancelled).
    // A folder in use (ExtractionClaim::IsUsedByOthers: a load of this
    // process settled on it and runs, or a scene's media record lists it)
    // that does not hold this archive is never replaced: the archive goes
    // into the first of "<folder>.2", "<folder>.3", ... (at most 64 folders
    // in all) that holds it already or that nobody uses, and a folder of
    // these that holds it already is taken first. On success outcome's
    // folder names the folder taken and its claim holds it for the caller's
    // load (ExtractionClaim: Keep it when the load succeeds; released, a
    // folder this call unpacked afresh is removed); without outcome the
    // folder is the caller's (folder itself unless another load of the
    // process uses it).
    static bool UnpackRoomZip(const std::string& archivePath, const std::string& folder, const UnzipSettings& unzip,
                              const ActiveLoad* load = nullptr, ArchiveUnpack* outcome = nullptr);

    // Reads a room manifest (name with ".json" or ".session", a JSON object)
    // with its includes, under the MaxRoomElements of scene's limits. False
    // (recorded, naming the bound when it refused) otherwise.
    bool GetRoomManifestRoot(const std::string& manifestPath, const Scene& scene, Json::Value& outRoot);

    // The deprecated room format: lights, a room node named after the room
    // file, and its objects. Tests load's stop request between items.
    bool LoadRoomFromJson(const Json::Value& manifest, const std::string& roomPath, const std::string& manifestPath,
                          const Uuid& roomMediaId, Scene& scene, const Uuid& nodeId, const ActiveLoad& load);

    static void SendRoomLoadCompletedEvent(Scene& scene, const std::string& roomPath, bool success);

private:
    enum class ManifestKind { Deprecated, Session };

    // The manifest's dispatch: false (recorded) for an unknown type.
    bool GetManifestKind(const Json::Value& manifest, ManifestKind& outKind);
    // The archive load's work on its thread: unpack (into extractionFolder
    // or one numbered beside it), read the manifest, prepare the scene,
    // register, dispatch; the event with the outcome.
    bool LoadArchive(const std::string& archivePath, const std::string& extractionFolder, ILoaderHost& server,
                     const Uuid& nodeId, bool clearScene, const ActiveLoad& load);
    // step, a load's work that announces its end on every path; an
    // exception it lets out is recorded as the load's error and announced by
    // a failed completion event for roomPath.
    template <typename Step>
    bool RunAnnounced(const std::string& roomPath, Scene& scene, Step&& step);
    // A manifest load's work on its thread: read the manifest, prepare the
    // scene, dispatch; the event with the outcome. asynchronous: how the
    // load was started (a session it holds places its rooms as an
    // asynchronous session load does).
    bool LoadManifestFile(const std::string& path, ILoaderHost& server, const Uuid& nodeId, bool clearScene,
                          bool asynchronous, const ActiveLoad& load);
    // A read manifest into the prepared scene; roomMediaId nil registers
    // roomPath itself.
    bool LoadManifest(const std::string& roomPath, const std::string& manifestPath, const Json::Value& manifest,
                      ManifestKind kind, Uuid roomMediaId, ILoaderHost& server, const Uuid& nodeId,
                      const ActiveLoad& load);
    // A room manifest that is a session (manifest, as read), to the session
    // loader, on the calling thread as part of the room's load: it checks
    // the session's header before it clears the scene. The room, registered
    // as the media of the session's files once the scene is cleared, is
    // announced by the room event with the session's outcome, which is
    // returned. The session's nodes get fresh ids; its room node nodeId
    // (nil: a fresh one) and the room file's name, as the older format's room
    // node. startedAsynchronously: as SessionLoader::HandOver says.
    bool HandOverSession(const std::string& roomPath, const std::string& manifestPath, const Uuid& roomMediaId,
                         const std::string& folder, ILoaderHost& server, const Uuid& nodeId, bool clearScene,
                         bool startedAsynchronously, Json::Value manifest);
    // roomPath into the scene's media record (folder: where it was
    // unpacked); nil, with a warning, when it cannot be.
    static Uuid RegisterRoomMedia(Scene& scene, const std::string& roomPath, const std::string& folder);

    NodeLoader& m_nodes;
    SessionLoader& m_sessions;
    const ILoadActivity& m_activity;
    const UnzipSettings& m_unzip;
};

}  // namespace qv
