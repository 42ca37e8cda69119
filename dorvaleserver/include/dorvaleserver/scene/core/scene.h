// Scene: the simulated room and everything placed in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sparsedevice/ieventsender.h>
#include <utils/uuid.h>

struct aiTexture;

namespace qv {

class ResourceManager;

// So far the event sender through which scene events reach clients, the
// scene-changed mark that the graphs set, the resource manager and the
// texture loaders.
class Scene {
public:
    // Makes the resource manager.
    Scene();
    virtual ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Stores the sender once; refuses an empty one and a second one. Any thread.
    bool InitEventSender(std::shared_ptr<sd::IEventSender> sender);
    // Empty until a sender was stored; publishers then send nothing. Any thread.
    std::shared_ptr<sd::IEventSender> GetEventSender() const;

    // A node of the room changed; set by the scene graphs from any thread.
    void SetSceneChanged() { m_sceneChanged.store(true); }

    // The scene's one resource manager, for the scene's whole life.
    std::shared_ptr<ResourceManager> GetResourceManager() const { return m_resourceManager; }
    bool IsShutDown() const { return m_shutDown.load(); }

    // Texture loaders, any thread. A texture already registered under the
    // name is reused (outId becomes its id, nothing is loaded); otherwise a
    // new one is loaded and registered. On failure nothing is registered and
    // outId is unchanged; after the scene was shut down they refuse.
    bool LoadTexture(const std::string& name, const std::string& path, Uuid& outId);
    // Named after the file-name part of path.
    bool LoadTexture(const std::string& path, Uuid& outId);
    // Named modelFileName + "_tex_" + the file-name part of path.
    bool LoadEmbeddedTexture(const std::string& path, const std::string& modelFileName, const aiTexture* texture,
                             Uuid& outId);
    // byteCount is the size of the caller's pixel buffer (see
    // Texture::LoadTextureFromArray).
    bool LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                              const uint8_t* pixels, size_t byteCount, Uuid& outId);

private:
    std::atomic<bool> m_sceneChanged{false};
    std::atomic<bool> m_shutDown{false};
    mutable std::mutex m_eventSenderMutex;
    std::shared_ptr<sd::IEventSender> m_eventSender;
    std::shared_ptr<ResourceManager> m_resourceManager;
};

}  // namespace qv
