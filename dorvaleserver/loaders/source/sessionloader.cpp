// SessionLoader: the entry points and the load's thread, the file's root and
// header, the order of the sections and the completion.
#include <dorvaleloaders/sessionloader.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <sparsedeviceevents.pb.h>

#include <logging/logger.h>
#include <logging/osservices.h>
#include <utils/jsonutils.h>
#include <utils/regularfile.h>
#include <utils/stringutils.h>

#include <dorvaleloaders/loaderhost.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/resources/texturepixelbudget.h>
#include <dorvaleloaders/manifesttexts.h>
#include <dorvaleloaders/roomelements.h>
#include <dorvaleloaders/sessionkeys.h>
#include <dorvaleloaders/sessionloadcontext.h>
#include <dorvaleloaders/sessionupgrader.h>

namespace qv {

using namespace sessionkeys;

// Loads a session file into the server's scene, on the calling thread or on one of its own.
// LoadSession checks the file, has the load admitted and fills a SessionLoadContext, which then
// carries the manifest, the options and the results through the later steps. RunLoad reads and
// checks the manifest and its header before the scene is prepared, and only then
// LoadSessionFromJson runs the sections chosen by the mask. A refusal before the sections ends the
// load, whereas a failing section only marks the result as failed and the others still run. When
// asked for, a completion event closes the load on success and on failure, except when there is no
// server to send it through.
bool SessionLoader::LoadSession(const std::string& path, ILoaderHost* server, bool asynchronous, bool clearScene,
                                const Uuid& rootMediaId, int32_t partMask, bool sendLoadCompletedEvent) {
    return LoadSession(path, server, asynchronous, clearScene, rootMediaId, partMask, sendLoadCompletedEvent,
                       HandOver());
}

// With asynchronous set, true says only that the thread was started. The outcome then comes
// through the completion event and handOver.onFinished, which is called on the thread's path
// alone; a synchronous caller has the return value instead.
bool SessionLoader::LoadSession(const std::string& path, ILoaderHost* server, bool asynchronous, bool clearScene,
                                const Uuid& rootMediaId, SessionFilterMask partMask, bool sendLoadCompletedEvent,
                                HandOver handOver) {
    LOG_FORCED(kLogInfo, "Loading Session %s", path.c_str());
    ActiveLoad load(*this);
    // Ended before the load moves to its thread.
    std::optional<ActiveLoad::RunningScope> running(std::in_place, load);
    if (server == nullptr) {
        LogLoadError("Failed to load session %s, no server", path.c_str());
        return false;
    }
    Scene& scene = server->GetScene();
    // Each refusal below said why, naming the file: nothing more is said of
    // it but that it was cancelled, when it was.
    const auto refuse = [&]() {
        TellIfRunningLoadCancelled();
        if (sendLoadCompletedEvent) {
            SendSessionLoadCompletedEvent(*server, path, false);
        }
        return false;
    };
    // The file is checked first, so a load with an unusable path is refused without asking for
    // admission.
    if (!CheckSessionFile(path) || !AdmitLoad(load, scene, "session", path, clearScene)) {
        return refuse();
    }

    SessionLoadContext context;
    context.sessionPath = path;
    context.server = server;
    context.rootMediaId = rootMediaId;
    context.errors = this;
    context.unzip = &m_unzip;
    // Points at the local load, which is right for the synchronous path only. The thread sets it
    // again after the load has moved.
    context.load = &load;
    context.freshNodeIds = handOver.asRoom;
    context.roomNodeId = handOver.roomNodeId;
    context.roomNodeName = handOver.roomNodeName;
    // Kept in a local because the flag is still needed after the manifest itself has been moved
    // into the context.
    const bool manifestRead = handOver.manifestRead;
    if (manifestRead) {
        context.manifestRoot = std::move(handOver.manifestRoot);
    }

    // Existing rooms are collected only when this load was not itself started from an asynchronous
    // one. The thread below passes false for the same argument.
    if (!asynchronous) {
        return RunLoad(context, manifestRead, clearScene, handOver.rootMedia, partMask, sendLoadCompletedEvent,
                       !handOver.startedAsynchronously, load);
    }
    running.reset();
    try {
        // The thread outlives this call, so everything it needs is moved or copied into the
        // lambda. It also captures this and the server pointer inside the context, so both must
        // live until the load has finished.
        StartLoadThread([this, load = std::move(load), context = std::move(context), manifestRead, partMask, clearScene,
                         sendLoadCompletedEvent, rootMedia = std::move(handOver.rootMedia),
                         onFinished = std::move(handOver.onFinished)]() mutable {
            // Marks the load as running on the new thread, in place of the scope that was ended
            // above on the calling thread.
            ActiveLoad::RunningScope running(load);
            LOG_FORCED(kLogInfo, "Loading session %s asynchronously", context.sessionPath.c_str());
            // Moving the load left the context pointing at the caller's local object. Without this
            // line, cancellation checks would read through a dangling pointer.
            context.load = &load;
            const bool result = RunLoad(context, manifestRead, clearScene, rootMedia, partMask,
                                        sendLoadCompletedEvent, false, load);
            if (onFinished) {
                onFinished(result);
            }
        });
    } catch (const std::exception& exception) {
        // The lambda, with the load, is gone: the count is lowered.
        LogLoadError("Failed to start loading session %s - %s", path.c_str(), exception.what());
        return refuse();
    }
    return true;
}

bool SessionLoader::CheckSessionFile(const std::string& path) {
    bool aboutName = false;
    const std::string refusal = RefusalOfSessionFile(path, &aboutName);
    if (refusal.empty()) {
        return true;
    }
    // The flag picks the opening of the message: one for a path refused by its name, the other for
    // a file refused after looking at the disk.
    LogLoadError(aboutName ? "Failed to get session manifest root, %s" : "Failed to load session, %s", refusal.c_str());
    return false;
}

// Returns the reason for refusing the path, or an empty string when it is accepted. The name is
// judged before the disk is touched, and outAboutName, which may be null, tells which of the two
// stages refused.
std::string SessionLoader::RefusalOfSessionFile(const std::string& path, bool* outAboutName) {
    bool aboutName = true;
    std::string refusal;
    if (path.empty()) {
        refusal = "empty session manifest path";
    } else if (path.rfind(".json") == std::string::npos && path.rfind(".session") == std::string::npos) {
        refusal = "invalid session manifest extension in " + path;
    } else {
        aboutName = false;
        // A FIFO or a device would hold the load for ever.
        const FileStatus status = CheckRegularFile(path, kMaxJsonFileBytes);
        if (status == FileStatus::kNotFound) {
            refusal = "no session file at " + path;
        } else if (status != FileStatus::kOk) {
            refusal = "the session file " + path + " " + DescribeFileStatus(status);
        }
    }
    if (outAboutName != nullptr) {
        *outAboutName = aboutName;
    }
    return refusal;
}

// Runs the load from the manifest to the completion, on whichever thread called it. collectRooms
// asks for the rooms already in the scene to be recorded for the sections.
bool SessionLoader::RunLoad(SessionLoadContext& context, bool manifestRead, bool clearScene,
                            const std::function<Uuid()>& rootMedia, SessionFilterMask partMask,
                            bool sendLoadCompletedEvent, bool collectRooms, const ActiveLoad& load) {
    const std::string& path = context.sessionPath;
    // Kept apart from headerRead because a bad handedness does not stop the load: the sections
    // still run, but the final result starts out as false.
    bool handednessRead = true;
    const bool headerRead = RunGuarded(path, [&]() {
        return LoadSessionManifestRoot(context, manifestRead) && ReadSessionHeader(context, handednessRead);
    });
    // The scene is prepared only after the manifest and header were accepted, so a file with a
    // broken header is refused before ClearSceneForLoad is called.
    if (!headerRead || !PrepareSessionScene(context, clearScene, rootMedia, load)) {
        // Each refusal above said why, naming the file: nothing more is said
        // of it but that it was cancelled, when it was.
        TellIfRunningLoadCancelled();
        if (sendLoadCompletedEvent) {
            SendSessionLoadCompletedEvent(*context.server, path, false);
        }
        return false;
    }
    // The rooms are gathered after the clearing and before the sections run, so the list holds
    // those that survived the clear and none that this load adds.
    if (std::shared_ptr<SceneGraph> graph = context.server->GetScene().GetRoomSceneGraph(); graph && collectRooms) {
        graph->ForEachNode([&context](std::shared_ptr<NodeBase>& node, int) {
            if (node->GetNodeType() == NodeType::RoomNode) {
                context.existingRooms.push_back(node);
            }
        });
    }
    return LoadSessionFromJson(context, partMask, sendLoadCompletedEvent, handednessRead);
}

bool SessionLoader::PrepareSessionScene(SessionLoadContext& context, bool clearScene,
                                        const std::function<Uuid()>& rootMedia, const ActiveLoad& load) {
    // A clear deferred to the main loop would remove what is loaded now.
    if (!ClearSceneForLoad(context.server->GetScene(), clearScene, load)) {
        return false;
    }
    // Called after the clear, so the media id is obtained for the scene as it stands afterwards.
    // Without a callback the id already in the context is kept.
    if (rootMedia) {
        context.rootMediaId = rootMedia();
    }
    return true;
}

// alreadyRead skips the file check and the reading, because the caller handed the parsed document
// over. The checks of its form, texts and type below apply in both cases.
bool SessionLoader::LoadSessionManifestRoot(SessionLoadContext& context, bool alreadyRead) {
    LOG_VERBOSE("Loading Manifest Root");
    const std::string& path = context.sessionPath;
    if (!alreadyRead && !CheckSessionFile(path)) {
        return false;
    }
    if (!alreadyRead) {
        const InputLimits& limits = context.server->GetScene().GetInputLimits();
        std::string refusal;
        const ManifestRead read = ReadRoomManifest(path, limits, context.manifestRoot, &refusal);
        if (read == ManifestRead::kPastBound) {
            LogLoadError("Failed to load session %s, it holds %s", path.c_str(), refusal.c_str());
            return false;
        }
        if (read == ManifestRead::kNoWorkMemory) {
            LogLoadError("Failed to load session %s: %s", path.c_str(), refusal.c_str());
            return false;
        }
        if (read != ManifestRead::kRead && !refusal.empty()) {
            LogLoadError("Failed to load session, %s", refusal.c_str());
            return false;
        }
        // A failed read that gave no reason leaves an empty value here, which the object check
        // below then refuses with its own message.
        if (read != ManifestRead::kRead) {
            context.manifestRoot = Json::Value();
        }
    }
    // Has to come before the member lookups, since JsonCpp's isMember is meant for objects and
    // fails on values such as arrays or strings.
    if (!context.manifestRoot.isObject()) {
        LogLoadError("Failed to load session, invalid session manifest format in %s: it is not a JSON object",
                     path.c_str());
        return false;
    }
    // Nothing a client could not have set is loaded: no name or path longer
    // than the bound its requests are held to.
    const std::string refusal =
        CheckManifestTexts(context.manifestRoot, context.server->GetScene().GetInputLimits().GetMaxClientTextBytes());
    if (!refusal.empty()) {
        // The finished text is passed as an argument to "%s", so a percent sign in the refusal or
        // the path is not taken for a format directive.
        LogLoadError("%s", ("Failed to get session manifest root, " + refusal + FormatLogText(" in %s", path.c_str()))
                               .c_str());
        return false;
    }
    const Json::Value& root = context.manifestRoot;
    if (!root.isMember(kManifestType)) {
        LogLoadError("Failed to load session %s, it does not contain a ManifestType field which is required",
                     path.c_str());
        return false;
    }
    const Json::Value& type = root[kManifestType];
    // isString is tested first because asString throws for arrays and objects and would turn a
    // number into text.
    if (!type.isString() || type.asString() != kManifestTypeSession) {
        LogLoadError("Failed to load session %s, %s is an invalid type - Session expected", path.c_str(),
                     kManifestType);
        return false;
    }
    return true;
}

// False means that the load cannot go on. An unusable handedness is reported through
// outHandednessRead instead, and the load continues as right-handed.
bool SessionLoader::ReadSessionHeader(SessionLoadContext& context, bool& outHandednessRead) {
    outHandednessRead = true;
    Json::Value& root = context.manifestRoot;
    // A const view of the same document, so lookups cannot insert members, and reads after the
    // upgrade see the upgraded content.
    const Json::Value& header = root;

    // A manifest without a version counts as version 1, and so does one whose version cannot be
    // used as an integer. The upgrade has to precede the reading of the other header fields, which
    // expects the current layout.
    const int version = header.isMember(kVersion) ? GetIntFieldOrDefault(header[kVersion], kVersion, 1) : 1;
    if (!UpgradeSessionManifest(root, version)) {
        LogLoadError("Failed to upgrade session manifest");
        return false;
    }

    std::string rootPath;
    if (!session::TryGetStringField("Session", header, kRootPath, rootPath, false, "")) {
        LogLoadError("Failed to load session %s, %s field is required", context.sessionPath.c_str(), kRootPath);
        return false;
    }
    // Separators are unified before the prefix test, so a root written as .\maps is recognized as
    // relative just like ./maps.
    ReplaceAll(rootPath, "\\", "/");
    // rfind with position 0 can match only at the start, which makes this a prefix test. The two
    // characters of "./" give way to the directory of the session file, so such a root does not
    // depend on the process's working directory.
    if (rootPath.rfind("./", 0) == 0) {
        rootPath.replace(0, 2, GetDirectoryName(context.sessionPath));
    }
    context.rootPath = GetFullPath(rootPath);

    std::string handedness;
    // Set before the field is examined, so both failing branches below leave the context
    // right-handed. An absent field also ends up here, through the default.
    context.handedness = SessionLoadContext::kRightHanded;
    if (!session::TryGetStringField("Session", header, kHandedness, handedness, true, kHandednessRight)) {
        LogLoadError("%s field is invalid", kHandedness);
        outHandednessRead = false;
    } else if (handedness == kHandednessLeft) {
        context.handedness = SessionLoadContext::kLeftHanded;
    } else if (handedness != kHandednessRight) {
        LogLoadError("%s is an invalid or unsupported type - %s", kHandedness, handedness.c_str());
        outHandednessRead = false;
    }
    return true;
}

bool SessionLoader::UpgradeSessionManifest(Json::Value& document, int version) {
    // The cast below would turn -1 into 4294967295, so negative versions are refused before it.
    if (version < 0) {
        return false;
    }
    SessionUpgrader upgrader;
    return upgrader.Upgrade(static_cast<uint32_t>(version), document);
}

// A null graph has no lights and gives false. The graph lists its lights weakly, so entries whose
// node is already gone are skipped.
bool SessionLoader::HasDirectionalLight(const std::shared_ptr<SceneGraph>& graph) {
    if (!graph) {
        return false;
    }
    for (const std::weak_ptr<LightNode>& weak : graph->GetLightNodes()) {
        std::shared_ptr<LightNode> light = weak.lock();
        if (light && light->GetLightType() == LightType::Directional) {
            return true;
        }
    }
    return false;
}

// headerResult seeds the result, so a load whose header was only partly usable ends as failed even
// when each section succeeds.
bool SessionLoader::LoadSessionFromJson(SessionLoadContext& context, SessionFilterMask mask,
                                        bool sendLoadCompletedEvent, bool headerResult) {
    bool result = headerResult;
    // One scope for the whole function, so the sections share a single texture pixel budget
    // instead of getting one each.
    TexturePixelBudget::Scope textures(context.server->GetScene().GetInputLimits().GetMaxLoadTexturePixels());
    // Each section on its own: one whose content gets past its checks fails
    // alone, and the load still ends with its completion.
    const auto run = [this, &context, &result](const char* section, auto load) {
        // The guarded call stands on the left of && on purpose: with the operands swapped, the
        // first failure would keep the later sections from running. With results true, false, true
        // the three sections all run and the total is false.
        result = RunGuarded(context.sessionPath + " " + section, load) && result;
    };
    if (HasSessionFilter(mask, FilterCameras)) {
        LOG_VERBOSE("loading cameras");
        run(kCameras, [&]() { return session::LoadCameras(context); });
    }
    if (HasSessionFilter(mask, FilterScene)) {
        LOG_VERBOSE("loading media");
        run(kMedia, [&]() { return session::LoadMedia(context); });
        LOG_VERBOSE("loading scene");
        run(kSceneGraph, [&]() { return session::LoadScene(context); });
    }
    // One section serves both filters, so it runs once when either is set and receives the mask to
    // tell which parts are wanted.
    if (HasSessionFilter(mask, FilterGizmoTransforms) || HasSessionFilter(mask, FilterGizmoStates)) {
        LOG_VERBOSE("loading gizmos");
        run(kGizmos, [&]() { return session::LoadGizmos(context, mask); });
    }
    if (HasSessionFilter(mask, FilterPCFs)) {
        LOG_VERBOSE("loading pcfs");
        run(kPCFs, [&]() { return session::LoadPCFs(context); });
    }
    if (HasSessionFilter(mask, FilterObservedGeometry)) {
        LOG_VERBOSE("loading OGC");
        run(kObservedGeometry, [&]() { return session::LoadObservedGeometryCache(context); });
    }

    if (result) {
        // A cancelled load is told apart from a failed one, so that a cancellation does not also
        // leave the general failure line in the log.
        LOG_FORCED(kLogInfo, "Finished loading session %s", context.sessionPath.c_str());
    } else if (TellIfRunningLoadCancelled() || context.IsCancelled()) {
        LOG_VERBOSE("Session %s was not fully loaded: its load was cancelled", context.sessionPath.c_str());
    } else {
        LOG_FORCED(kLogError, "Failed to fully load session %s", context.sessionPath.c_str());
    }
    if (sendLoadCompletedEvent) {
        SendSessionLoadCompletedEvent(*context.server, context.sessionPath, result);
    }
    if (result) {
        // Happens after the event has been sent, so a receiver may act before the cleaning is
        // done. Only a complete success cleans the resources and keeps the extraction claims;
        // after a partial load the claims are left without Keep.
        context.server->GetScene().CleanResources(false, false);
        for (ExtractionClaim& claim : context.extractions) {
            claim.Keep(context.server->GetScene().GetMediaRecord());
        }
    }
    return result;
}

void SessionLoader::SendSessionLoadCompletedEvent(ILoaderHost& server, const std::string& path, bool success) {
    // The errors are published before the completion event, so they go ahead of it, and they are
    // published even when the scene has no event sender.
    PublishRunningLoadErrors();
    std::shared_ptr<sd::IEventSender> sender = server.GetScene().GetEventSender();
    if (!sender) {
        return;
    }
    sd::SessionLoadCompletedEvent event;
    event.set_path(path);
    event.set_success(success);
    sender->Send(event);
}

}  // namespace qv
