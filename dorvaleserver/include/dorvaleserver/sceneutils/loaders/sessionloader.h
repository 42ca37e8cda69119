// SessionLoader: session files into the server's scene.
#pragma once

#include <cstdint>
#include <string>

#include <dorvaleserver/sceneutils/loaders/loaderstate.h>
#include <utils/uuid.h>

namespace qv {

class DorvaleServer;

// Threads: any.
//
// So far the checks of the request: sessions are not read yet, and every
// load is refused (recorded) with the scene left as it was.
class SessionLoader : public LoaderState {
public:
    SessionLoader() : LoaderState("SessionLoader::LogLoadError") {}

    // partMask bits: 1 cameras, 2 media and scene, 4 and 8 gizmos, 16 PCFs,
    // 32 observed geometry; -1 everything. False when the load cannot start
    // (recorded).
    bool LoadSession(const std::string& path, DorvaleServer* server, bool asynchronous, bool clearScene,
                     const Uuid& rootMediaId, int32_t partMask, bool sendLoadCompletedEvent);
};

}  // namespace qv
