// The loaders' host for their tests.
#include <dorvaleloaderstestsupport/loadertesthost.h>

#include <cstdio>
#include <cstdlib>

#include <utilstestsupport/testwaits.h>

#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::test {
namespace {

// How long the end waits for stopped loads: a stopped load ends at its next
// step (one model, or the unzip program killed). Scaled as every wait of the
// test support is.
constexpr int64_t kLoadEndWaitMs = 20000;

}  // namespace

LoaderTestHost::LoaderTestHost()
    : m_loaderManager(std::make_unique<LoaderManager>()),
      m_sensing(SceneSensing::Attach(m_scene)),
      // The server's two view cameras, as it makes them.
      m_deviceViewCamera(std::make_shared<MeshingCamera>(&m_scene, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f,
                                                         100.0f, 224, 172, 45.0f, 0.3f, 4.0f)),
      m_sceneViewCamera(
          std::make_shared<SceneViewCamera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f)) {
    m_scene.SetLoadActivity(m_loaderManager.get());
}

LoaderTestHost::~LoaderTestHost() {
    m_scene.CloseToLoads();
    m_loaderManager->StopLoading();
    if (!m_loaderManager->WaitForLoads(ScaledWaitMs(kLoadEndWaitMs))) {
        std::fprintf(stderr, "LoaderTestHost: a load did not stop within %lld ms of the end, aborting\n",
                     static_cast<long long>(ScaledWaitMs(kLoadEndWaitMs)));
        std::abort();
    }
    m_loaderManager->JoinLoadThreads();
}

std::shared_ptr<Camera> LoaderTestHost::GetDeviceViewCamera() const {
    return m_deviceViewCamera;
}

bool LoaderTestHost::SaveSession(const std::string& path, SessionFilterMask mask) {
    return SessionExporter().SaveSession(path, *this, mask);
}

}  // namespace qv::test
