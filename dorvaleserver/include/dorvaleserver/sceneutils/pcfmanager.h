// PCFManager: the scene's persistent coordinate frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glm/vec3.hpp>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class Camera;
class Scene;
struct RenderContext;

// So far clearing, which tells clients through the scene's event sender, the
// per-frame step, the draw of the PCF nodes and the class-wide node values
// that new PCF nodes read; the node list, spawning and the setting listeners
// come with the sensor simulation.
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
    // Draws every PCF node (main thread); true while there are none.
    bool RenderPCFNodes(const RenderContext& context);

    // Class-wide values of the settings "PCFNodeScale", "PCFNodeColor" (RGB)
    // and "PCFTexture" (relative to the data directory), read by each new PCF
    // node. (0, 0, 0), (0, 0, 0) and empty until set. Any thread.
    static glm::vec3 GetPCFNodeScale();
    static void SetPCFNodeScale(const glm::vec3& scale);
    static glm::vec3 GetPCFNodeColor();
    static void SetPCFNodeColor(const glm::vec3& color);
    static std::string GetPCFTexture();
    static void SetPCFTexture(const std::string& path);

private:
    Scene* m_scene;  // not owned
};

}  // namespace qv
