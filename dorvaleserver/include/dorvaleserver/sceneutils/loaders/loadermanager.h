// LoaderManager: the process-wide owner of the room, session and node
// loaders.
#pragma once

#include <cstdint>
#include <string>

#include <utils/uuid.h>

namespace qv {

class DorvaleServer;

// Loads a room (a .room or .zip archive or a RoomInfo.json folder) into the
// server's scene. Any thread.
//
// So far the checks of the request; loading itself comes with room
// persistence, and until then every load that passes the checks is refused.
class RoomLoader {
public:
    // False for a path whose extension is none of ".room", ".zip", ".json",
    // ".session", and when the load cannot start (logged).
    bool LoadRoom(const std::string& path, DorvaleServer* server, const Uuid& rootId, bool asynchronous,
                  bool clearScene);
};

// Loads a session file into the server's scene. Any thread.
//
// So far the checks of the request; loading comes with session persistence.
class SessionLoader {
public:
    // partMask bits: 1 cameras, 2 media and scene, 4 and 8 gizmos, 16 PCFs,
    // 32 observed geometry; -1 everything. False when the load cannot start
    // (logged).
    bool LoadSession(const std::string& path, DorvaleServer* server, bool asynchronous, bool clearScene,
                     const Uuid& parentId, int32_t partMask, bool sendLoadCompletedEvent);
};

// Loads single models as nodes. Any thread.
//
// So far the splash model; the other node loads come with node persistence.
class NodeLoader {
public:
    // Loads the model at path synchronously as the splash model node of the
    // splash scene graph; its id goes to outId. False when it cannot be
    // loaded (logged).
    bool LoadSplashModel(const std::string& path, DorvaleServer* server, Uuid& outId);
};

// Threads: any; the loaders keep their own state.
class LoaderManager {
public:
    // Created on first use (thread-safe).
    static LoaderManager& GetInstance();

    RoomLoader& GetRoomLoader() { return m_roomLoader; }
    SessionLoader& GetSessionLoader() { return m_sessionLoader; }
    NodeLoader& GetNodeLoader() { return m_nodeLoader; }

    // Whether any loader is loading (the main loop then skips the scene step).
    bool IsLoading() const;
    // Asks every loader that is loading to stop.
    void CancelLoading();

private:
    LoaderManager() = default;

    RoomLoader m_roomLoader;
    SessionLoader m_sessionLoader;
    NodeLoader m_nodeLoader;
};

}  // namespace qv
