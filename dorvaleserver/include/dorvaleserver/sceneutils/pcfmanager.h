// PCFManager: the scene's persistent coordinate frames.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class Camera;
class Scene;

// So far clearing, which tells clients through the scene's event sender, and
// the per-frame step; the PCF nodes, spawning and settings come with the
// sensor simulation.
class PCFManager {
public:
    // scene is not owned and may be null.
    explicit PCFManager(Scene* scene);
    ~PCFManager();
    PCFManager(const PCFManager&) = delete;
    PCFManager& operator=(const PCFManager&) = delete;

    // The server device's settings (not owned), bound by the server at its
    // initialisation and cleared at its shutdown. Any thread. The PCF
    // settings' listeners come with the sensor simulation.
    static void SetConfigurationState(cfg::ConfigurationState* state);
    static void ClearConfigurationState();
    static cfg::ConfigurationState* GetConfigurationState();

    // Removes every PCF node and sends PcfsClearedEvent; without an event
    // sender it logs and clears all the same.
    void ClearPCFNodes();
    // The per-frame step for the device camera (main thread). Nothing yet.
    void Update(int64_t frameTimeMs, std::shared_ptr<Camera> deviceCamera);

private:
    Scene* m_scene;  // not owned
};

}  // namespace qv
