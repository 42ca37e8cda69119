// PCFManager: the scene's persistent coordinate frames: spawning them along
// the device's path, the list others publish and save, and their draw.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class Camera;
class PCFNode;
class Scene;
struct RenderContext;

// One per scene. Each frame the device-view update hands it the frame time;
// every "PCFUpdateRateMs" it looks at the camera's position and spawns a PCF
// node there when no PCF lies within "PCFMinSpawnDistance". The nodes belong
// to no scene graph: the list is their only home and only the manager draws
// them.
//
// Threads: Update and RenderPCFNodes run on the main thread; AddPCFNode and
// ClearPCFNodes also on loader and command threads; GetPCFNodes on any
// thread (the PCF device, session export). The list is published copy on
// write: m_listMutex guards the pointer, every change builds a new list under
// it (so two writers never lose each other's change), and readers keep the
// list they were given, which is never modified.
class PCFManager {
public:
    using NodeList = std::vector<std::shared_ptr<PCFNode>>;
    using NodeListPtr = std::shared_ptr<const NodeList>;

    // What a spawn check uses when the setting is missing, of another type,
    // zero, negative or not finite: without it every frame would spawn a
    // node on top of the last one.
    static constexpr float kDefaultMinSpawnDistance = 2.0f;
    static constexpr int32_t kDefaultUpdateRateMs = 500;

    // scene is not owned and may be null (then nothing is spawned).
    explicit PCFManager(Scene* scene);
    ~PCFManager();
    PCFManager(const PCFManager&) = delete;
    PCFManager& operator=(const PCFManager&) = delete;

    // The server device's settings (not owned), bound by the server at its
    // initialisation and cleared at its shutdown: one listener per setting
    // mirrors it into the class-wide values (run once at once). Null binds
    // nothing. Any thread.
    static void SetConfigurationState(cfg::ConfigurationState* state);
    // Forgets the state; the values stay.
    static void ClearConfigurationState();
    static cfg::ConfigurationState* GetConfigurationState();

    // The current list (a snapshot; never null).
    NodeListPtr GetPCFNodes() const;
    // Appends node; false (nothing changes) for a null node or one whose PCF
    // id is in the list already.
    bool AddPCFNode(const std::shared_ptr<PCFNode>& node);
    // Empties the list and sends PcfsClearedEvent through the scene's event
    // sender (logged when there is none; the list is cleared all the same).
    void ClearPCFNodes();
    // The node nearest to position (the first of equally near ones); null
    // while the list is empty.
    std::shared_ptr<PCFNode> FindNearestPCFNode(const glm::vec3& position) const;
    // The spawn check for the device camera (main thread); a null camera
    // only counts the time.
    void Update(int64_t frameTimeMs, const std::shared_ptr<Camera>& deviceCamera);
    // Draws every node while "RenderPCFNodes" is on (main thread, GL
    // context current); false when one failed to draw.
    bool RenderPCFNodes(const RenderContext& context);

    // Class-wide values of the settings. Until bound: 0, (0, 0, 0), false,
    // (0, 0, 0), 0 and empty. The setters store and, while a state is bound,
    // write the setting back. Any thread; each value is read and written
    // whole.
    static float GetPCFMinSpawnDistance();
    static void SetPCFMinSpawnDistance(float distance);
    // "PCFNodeScale": local scale of every PCF node.
    static glm::vec3 GetPCFNodeScale();
    static void SetPCFNodeScale(const glm::vec3& scale);
    static bool GetRenderPCFNodes();
    static void SetRenderPCFNodes(bool render);
    // "PCFNodeColor": RGB of the shared "PCF Material".
    static glm::vec3 GetPCFNodeColor();
    static void SetPCFNodeColor(const glm::vec3& color);
    static int32_t GetPCFUpdateRateMs();
    static void SetPCFUpdateRateMs(int32_t rateMs);
    // "PCFTexture": texture file of new PCF nodes, relative to the data
    // directory.
    static std::string GetPCFTexture();
    static void SetPCFTexture(const std::string& path);

    // The distance and interval a spawn check uses: the settings, or the
    // defaults above where a setting is not usable.
    static float EffectiveMinSpawnDistance();
    static int32_t EffectiveUpdateRateMs();

private:
    Scene* m_scene;  // not owned
    mutable std::mutex m_listMutex;  // guards m_nodes (the pointer)
    NodeListPtr m_nodes;
    // Main thread only.
    glm::vec3 m_appliedScale{0.0f};
    int64_t m_elapsedMs = 0;
};

}  // namespace qv
