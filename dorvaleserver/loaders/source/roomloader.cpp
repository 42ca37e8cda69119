// RoomLoader: the kinds of room files, the checks made at once, the archive
// and manifest loads on their threads, and the completion event.
#include <dorvaleloaders/roomloader.h>

#include <exception>
#include <thread>
#include <utility>

#include <sparsedeviceevents.pb.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/loadactivity.h>
#include <dorvaleloaders/roomelements.h>
#include <dorvaleloaders/sessionloader.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalescene/resources/texturepixelbudget.h>

namespace qv {
namespace {

enum class RoomFileKind { Archive, Manifest, None };

// Whether the file name (not its folders) holds text anywhere.
bool FileNameHolds(const std::string& path, const char* text) {
    return GetFileName(path).rfind(text) != std::string::npos;
}

RoomFileKind GetRoomFileKind(const std::string& path) {
    if (RoomLoader::IsArchiveName(path)) {
        return RoomFileKind::Archive;
    }
    if (FileNameHolds(path, ".json") || FileNameHolds(path, ".session")) {
        return RoomFileKind::Manifest;
    }
    return RoomFileKind::None;
}

const char* kRoomManifestName = "RoomInfo.json";

// The name of a room's node: the room file's name without its folder and
// its last extension.
std::string RoomNodeName(const std::string& roomPath) {
    return RemoveFileExtension(GetFileName(roomPath));
}

// The room's folder (its manifest's: the folder an archive was unpacked
// into) is the asset pack of the load's models that lie below it: the files
// they name outside their own folders are granted from it.
void MarkRoomFolder(const std::string& manifestPath) {
    if (std::shared_ptr<LoadImportAccount> imports = LoadImportAccount::Current()) {
        imports->SetRoomFolder(GetDirectoryName(GetFullPath(manifestPath)));
    }
}

}  // namespace

template <typename Step>
bool RoomLoader::RunAnnounced(const std::string& roomPath, Scene& scene, Step&& step) {
    bool announced = true;
    const bool result = RunGuarded(roomPath, [&]() {
        // Every path of the step announces its end; only an exception leaves
        // this false.
        announced = false;
        const bool loaded = step();
        announced = true;
        return loaded;
    });
    if (!announced) {
        SendRoomLoadCompletedEvent(scene, roomPath, false);
    }
    return result;
}

bool RoomLoader::LoadRoom(const std::string& path, ILoaderHost* server, const Uuid& nodeId, bool asynchronous,
                          bool clearScene) {
    if (server == nullptr) {
        LogLoadError("Failed to load room %s, no server", path.c_str());
        return false;
    }
    const std::string refusal = RefusalOfRoomFile(path);
    if (!refusal.empty()) {
        LogLoadError("Failed to load room, %s", refusal.c_str());
        return false;
    }
    const RoomFileKind kind = GetRoomFileKind(path);
    std::string folder;
    if (kind == RoomFileKind::Archive && !GetExtractionPath(path, folder)) {
        LogLoadError("Failed to load room, no extraction folder for %s", path.c_str());
        return false;
    }
    ActiveLoad load(*this);
    if (!AdmitLoad(load, server->GetScene(), "room", path, clearScene)) {
        return false;
    }
    // What reads the file (unpacking, parsing, the includes) runs on the
    // load's thread; the caller's thread only starts the load.
    const bool archive = kind == RoomFileKind::Archive;
    const auto run = [this, path, server, folder, nodeId, clearScene, archive, asynchronous](const ActiveLoad& load) {
        return RunAnnounced(path, server->GetScene(), [&]() {
            return archive ? LoadArchive(path, folder, *server, nodeId, clearScene, load)
                           : LoadManifestFile(path, *server, nodeId, clearScene, asynchronous, load);
        });
    };
    if (!asynchronous) {
        ActiveLoad::RunningScope running(load);
        return run(load);
    }
    try {
        StartLoadThread([load = std::move(load), path, run, archive]() {
            ActiveLoad::RunningScope running(load);
            const char* what = archive ? "room archive" : "room";
            LOG_FORCED(kLogInfo, "Loading %s %s asynchronously", what, path.c_str());
            // A load that a clear, a later room or the shutdown stopped says
            // so once, and not that it finished.
            if (run(load) || !TellIfRunningLoadCancelled()) {
                LOG_FORCED(kLogInfo, "Finished loading %s %s", what, path.c_str());
            }
        });
    } catch (const std::exception& exception) {
        // The work, with the load, is gone: the count is lowered.
        LogLoadError("Failed to start loading room %s - %s", path.c_str(), exception.what());
        return false;
    }
    return true;
}

std::string RoomLoader::RefusalOfRoomFile(const std::string& path) {
    const RoomFileKind kind = GetRoomFileKind(path);
    if (kind == RoomFileKind::None) {
        return "invalid room file extension " + path;
    }
    // The client names the file: a FIFO or a device would hold the load (and
    // unzip) for ever. An archive is hashed as media, a manifest read whole.
    const FileStatus status =
        CheckRegularFile(path, kind == RoomFileKind::Archive ? kMaxMediaFileBytes : kMaxJsonFileBytes);
    if (status == FileStatus::kNotFound) {
        return "no room file at " + path;
    }
    if (status != FileStatus::kOk) {
        return "the room file " + path + " " + DescribeFileStatus(status);
    }
    return "";
}

bool RoomLoader::LoadManifestFile(const std::string& path, ILoaderHost& server, const Uuid& nodeId, bool clearScene,
                                  bool asynchronous, const ActiveLoad& load) {
    Scene& scene = server.GetScene();
    Json::Value manifest;
    ManifestKind kind = ManifestKind::Deprecated;
    if (!GetRoomManifestRoot(path, scene, manifest) || !GetManifestKind(manifest, kind)) {
        SendRoomLoadCompletedEvent(scene, path, false);
        return false;
    }
    MarkRoomFolder(path);
    if (load.IsCancelled()) {
        LogLoadError("Loading was cancelled");
        SendRoomLoadCompletedEvent(scene, path, false);
        return false;
    }
    if (kind == ManifestKind::Session) {
        return HandOverSession(path, path, Uuid(), "", server, nodeId, clearScene, asynchronous, std::move(manifest));
    }
    if (!ClearSceneForLoad(scene, clearScene, load)) {
        SendRoomLoadCompletedEvent(scene, path, false);
        return false;
    }
    return LoadManifest(path, path, manifest, kind, Uuid(), server, nodeId, load);
}

bool RoomLoader::LoadArchive(const std::string& archivePath, const std::string& extractionFolder,
                             ILoaderHost& server, const Uuid& nodeId, bool clearScene, const ActiveLoad& load) {
    Scene& scene = server.GetScene();
    if (m_activity.IsLoading()) {
        LOG_FORCED(kLogInfo, "server indicates loading in progress");
    }
    // What this load unpacked is removed when it fails (the claim's
    // release); a success keeps it for the scene, which names the folder.
    ArchiveUnpack unpack;
    unpack.maxBytes = scene.GetInputLimits().GetMaxArchiveBytes();
    if (!UnpackRoomZip(archivePath, extractionFolder, m_unzip, &load, &unpack)) {
        if (load.IsCancelled()) {
            LogLoadError("Loading was cancelled");
        } else {
            // The reason is a message whose texts are cut already.
            LogLoadError("%s", (FormatLogText("Failed to unpack room archive %s: ", archivePath.c_str()) +
                                unpack.error).c_str());
        }
        SendRoomLoadCompletedEvent(scene, archivePath, false);
        return false;
    }
    // The folder the archive is in: its extraction folder, or one beside it
    // when that one holds another archive of the same name in use.
    const std::string& folder = unpack.folder;
    const auto kept = [&](bool loaded) {
        if (loaded) {
            unpack.claim.Keep(scene.GetMediaRecord());
        }
        return loaded;
    };
    const std::string manifestPath = folder + kRoomManifestName;
    Json::Value manifest;
    ManifestKind kind = ManifestKind::Deprecated;
    if (!GetRoomManifestRoot(manifestPath, scene, manifest) || !GetManifestKind(manifest, kind)) {
        SendRoomLoadCompletedEvent(scene, archivePath, false);
        return false;
    }
    MarkRoomFolder(manifestPath);
    if (load.IsCancelled()) {
        LogLoadError("Loading was cancelled");
        SendRoomLoadCompletedEvent(scene, archivePath, false);
        return false;
    }
    if (kind == ManifestKind::Session) {
        // Rooms of an archive are placed beside those already in the scene.
        return kept(HandOverSession(archivePath, manifestPath, Uuid(), folder, server, nodeId, clearScene, false,
                                    std::move(manifest)));
    }
    if (!ClearSceneForLoad(scene, clearScene, load)) {
        SendRoomLoadCompletedEvent(scene, archivePath, false);
        return false;
    }
    const Uuid roomMediaId = RegisterRoomMedia(scene, archivePath, folder);
    return kept(LoadManifest(archivePath, manifestPath, manifest, kind, roomMediaId, server, nodeId, load));
}

bool RoomLoader::LoadManifest(const std::string& roomPath, const std::string& manifestPath,
                              const Json::Value& manifest, ManifestKind, Uuid roomMediaId, ILoaderHost& server,
                              const Uuid& nodeId, const ActiveLoad& load) {
    Scene& scene = server.GetScene();
    if (!roomMediaId) {
        roomMediaId = RegisterRoomMedia(scene, roomPath, "");
    }
    const bool result = RunGuarded(manifestPath, [&]() {
        TexturePixelBudget::Scope textures(scene.GetInputLimits().GetMaxLoadTexturePixels());
        return LoadRoomFromJson(manifest, roomPath, manifestPath, roomMediaId, scene, nodeId, load);
    });
    SendRoomLoadCompletedEvent(scene, roomPath, result);
    return result;
}

Uuid RoomLoader::RegisterRoomMedia(Scene& scene, const std::string& roomPath, const std::string& folder) {
    Uuid roomMediaId;
    std::shared_ptr<MediaRecord> media = scene.GetMediaRecord();
    if (!media || !media->AddMediaID(roomPath, MediaRecord::HashType::SHA256, roomMediaId, Uuid(), Uuid(), folder)) {
        LOG_WARNING("LoadRoom could not register the room %s in the media record", roomPath.c_str());
    }
    return roomMediaId;
}

bool RoomLoader::HandOverSession(const std::string& roomPath, const std::string& manifestPath,
                                 const Uuid& roomMediaId, const std::string& folder, ILoaderHost& server,
                                 const Uuid& nodeId, bool clearScene, bool startedAsynchronously,
                                 Json::Value manifest) {
    Scene& scene = server.GetScene();
    SessionLoader::HandOver handOver;
    handOver.asRoom = true;
    handOver.roomNodeId = nodeId;
    handOver.roomNodeName = RoomNodeName(roomPath);
    handOver.startedAsynchronously = startedAsynchronously;
    handOver.manifestRoot = std::move(manifest);
    handOver.manifestRead = true;
    // Registered once the session loader has cleared the scene, which would
    // otherwise forget it.
    handOver.rootMedia = [&scene, roomPath, folder, roomMediaId]() {
        return roomMediaId ? roomMediaId : RegisterRoomMedia(scene, roomPath, folder);
    };
    const bool result = m_sessions.LoadSession(manifestPath, &server, false, clearScene, Uuid(), kSessionFilterAll,
                                               false, std::move(handOver));
    SendRoomLoadCompletedEvent(scene, roomPath, result);
    return result;
}

bool RoomLoader::GetRoomManifestRoot(const std::string& manifestPath, const Scene& scene, Json::Value& outRoot) {
    if (manifestPath.empty()) {
        LogLoadError("Failed to get room manifest root, empty room manifest path");
        return false;
    }
    if (!FileNameHolds(manifestPath, ".json") && !FileNameHolds(manifestPath, ".session")) {
        LogLoadError("Failed to get room manifest root, invalid room manifest extension in %s", manifestPath.c_str());
        return false;
    }
    const InputLimits& limits = scene.GetInputLimits();
    std::string refusal;
    const ManifestRead read = ReadRoomManifest(manifestPath, limits, outRoot, &refusal);
    if (read == ManifestRead::kPastBound) {
        LogLoadError("Failed to load room %s, it holds %s", manifestPath.c_str(), refusal.c_str());
        return false;
    }
    if (read == ManifestRead::kNoWorkMemory) {
        LogLoadError("Failed to load room %s: %s", manifestPath.c_str(), refusal.c_str());
        return false;
    }
    if (read != ManifestRead::kRead && !refusal.empty()) {
        LogLoadError("Failed to load room, %s", refusal.c_str());
        return false;
    }
    if (read != ManifestRead::kRead || !outRoot.isObject()) {
        LogLoadError("Failed to load room, invalid room manifest format in %s: it is not a JSON object",
                     manifestPath.c_str());
        return false;
    }
    return true;
}

bool RoomLoader::GetManifestKind(const Json::Value& manifest, ManifestKind& outKind) {
    const Json::Value& type = JsonMemberOrNull(manifest, "ManifestType");
    if (type.isNull()) {
        outKind = ManifestKind::Deprecated;
        return true;
    }
    if (type.isString() && type.asString() == "Session") {
        outKind = ManifestKind::Session;
        return true;
    }
    const std::string text = type.isString() ? type.asString() : type.toStyledString();
    LogLoadError("Invalid manifest type %s", text.c_str());
    return false;
}

void RoomLoader::SendRoomLoadCompletedEvent(Scene& scene, const std::string& roomPath, bool success) {
    PublishRunningLoadErrors();
    std::shared_ptr<sd::IEventSender> sender = scene.GetEventSender();
    if (!sender) {
        return;
    }
    sd::RoomLoadCompletedEvent event;
    event.set_path(roomPath);
    event.set_success(success);
    sender->Send(event);
}

}  // namespace qv
