// LoaderTestHost: what the loaders reach of a server, without the server:
// a scene with its sensing, the two view cameras and the loaders, as the
// server makes them before it starts. No device kind runs and no image
// targets are owned, so a session's device state is reported missing, as on
// a server that was not started.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dorvalescene/core/scene.h>
#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionexporter.h>

namespace qv {

class MeshingCamera;
class SceneSensing;

namespace test {

// Made and destroyed on the test's thread; the rest of ILoaderHost on any.
class LoaderTestHost : public ILoaderHost {
public:
    LoaderTestHost();
    // Ends the loads still running first (stopped, then waited for at most
    // the bounded wait); a load that outlives the wait aborts the program
    // rather than run into a destroyed scene.
    ~LoaderTestHost() override;
    LoaderTestHost(const LoaderTestHost&) = delete;
    LoaderTestHost& operator=(const LoaderTestHost&) = delete;

    Scene& GetScene() override { return m_scene; }
    std::shared_ptr<SceneViewCamera> GetSceneViewCamera() const override { return m_sceneViewCamera; }
    std::shared_ptr<Camera> GetDeviceViewCamera() const override;
    std::shared_ptr<sd::SparseDevice> GetKindDevice(SparseDeviceType) const override { return nullptr; }
    std::shared_ptr<IImageTargetProvider> GetImageTargetProvider() const override { return nullptr; }

    SceneSensing& GetSensing() const { return *m_sensing; }
    LoaderManager& GetLoaderManager() { return *m_loaderManager; }
    // Saves the scene as the server's save does.
    bool SaveSession(const std::string& path, SessionFilterMask mask);

private:
    // The loaders outlive the scene, which asks them whether loads run.
    std::unique_ptr<LoaderManager> m_loaderManager;
    Scene m_scene;
    const std::shared_ptr<SceneSensing> m_sensing;
    const std::shared_ptr<MeshingCamera> m_deviceViewCamera;
    const std::shared_ptr<SceneViewCamera> m_sceneViewCamera;
};

}  // namespace test
}  // namespace qv
