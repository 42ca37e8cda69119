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
// Threads: Update and RenderPCFNodes run on the main thread; AddPCFNode(s)
// and ClearPCFNodes also on loader and command threads; GetPCFNodes on any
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

    // The server device's settings (not owned), bound through the scene by
    // the server at its initialisation and cleared at its shutdown: one
    // listener per setting mirrors it into this manager's values (run once
    // at once; a listener left on the state after this manager is gone does
    // nothing). Null binds nothing. Any thread.
    void SetConfigurationState(cfg::ConfigurationState* state);
    // Forgets the state; the values stay.
    void ClearConfigurationState();
    cfg::ConfigurationState* GetConfigurationState() const;

    // The current list (a snapshot; never null).
    NodeListPtr GetPCFNodes() const;
    // Appends node; false (nothing changes) for a null node or one whose PCF
    // id is in the list already.
    bool AddPCFNode(const std::shared_ptr<PCFNode>& node);
    // Appends nodes in order as AddPCFNode would one by one, building the
    // list once (a session's thousands of PCFs); the null ones and those
    // whose id is in the list or earlier among nodes are left out. The
    // number appended.
    size_t AddPCFNodes(const NodeList& nodes);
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

    // This manager's values of the settings. Until bound: 0, (0, 0, 0), false,
    // (0, 0, 0), 0 and empty. The setters store and, while a state is bound,
    // write the setting back. Any thread; each value is read and written
    // whole.
    float GetPCFMinSpawnDistance() const;
    void SetPCFMinSpawnDistance(float distance);
    // "PCFNodeScale": local scale of every PCF node.
    glm::vec3 GetPCFNodeScale() const;
    void SetPCFNodeScale(const glm::vec3& scale);
    bool GetRenderPCFNodes() const;
    void SetRenderPCFNodes(bool render);
    // "PCFNodeColor": RGB of the shared "PCF Material".
    glm::vec3 GetPCFNodeColor() const;
    void SetPCFNodeColor(const glm::vec3& color);
    int32_t GetPCFUpdateRateMs() const;
    void SetPCFUpdateRateMs(int32_t rateMs);
    // "PCFTexture": texture file of new PCF nodes, relative to the data
    // directory.
    std::string GetPCFTexture() const;
    void SetPCFTexture(const std::string& path);

    // The distance and interval a spawn check uses: the settings, or the
    // defaults above where a setting is not usable.
    float EffectiveMinSpawnDistance() const;
    int32_t EffectiveUpdateRateMs() const;

private:
    Scene* m_scene;  // not owned
    struct Settings;
    // Shared with the listeners, which hold it weakly.
    std::shared_ptr<Settings> m_settings;
    mutable std::mutex m_listMutex;  // guards m_nodes (the pointer)
    NodeListPtr m_nodes;
    // Main thread only.
    glm::vec3 m_appliedScale{0.0f};
    int64_t m_elapsedMs = 0;
};

}  // namespace qv
