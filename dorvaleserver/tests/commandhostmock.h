// MockCommandHost: a stand-in for the server that command handlers, console
// commands and feature providers act on, for tests of one handler without a
// whole server.
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <string>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv::test {

// Every operation of the host is a mock method. What every holder of a host
// reaches at once answers by default: the scene and its sensing (a
// SensedScene the mock owns) and the descriptor sender (an empty one, where
// the server's is never empty: a test that sends frames gives its own). The
// loaders and the render flags have no default: a test that reaches them
// gives them. The other operations answer their type's default (false, 0,
// empty) unless a test expects otherwise. Made and destroyed on the test's
// thread; its methods may be called from any.
class MockCommandHost : public ICommandHost {
public:
    MockCommandHost() {
        using ::testing::Invoke;
        using ::testing::ReturnRef;
        ON_CALL(*this, GetScene()).WillByDefault(ReturnRef(static_cast<Scene&>(m_scene)));
        ON_CALL(*this, GetSensing()).WillByDefault(ReturnRef(m_scene.Sensing()));
        ON_CALL(*this, GetDescriptorSender()).WillByDefault(ReturnRef(m_noSender));
    }

    SensedScene& OwnScene() { return m_scene; }

    // ILoaderHost
    MOCK_METHOD(Scene&, GetScene, (), (override));
    MOCK_METHOD(std::shared_ptr<SceneViewCamera>, GetSceneViewCamera, (), (const, override));
    MOCK_METHOD(std::shared_ptr<Camera>, GetDeviceViewCamera, (), (const, override));
    MOCK_METHOD(std::shared_ptr<sd::SparseDevice>, GetKindDevice, (SparseDeviceType type), (const, override));
    MOCK_METHOD(std::shared_ptr<IImageTargetProvider>, GetImageTargetProvider, (), (const, override));

    // ICommandHost
    MOCK_METHOD(void, RequestRefresh, (), (override));
    MOCK_METHOD(bool, IsStopRequested, (), (const, override));
    MOCK_METHOD(bool, IsCommandLineRoom, (const std::string& path), (const, override));
    MOCK_METHOD(std::shared_ptr<DorvaleServerSparseDevice>, GetDorvaleServerSparseDevice, (), (const, override));
    MOCK_METHOD(const std::shared_ptr<graphics::ResourceSharingService::DescriptorSender>&, GetDescriptorSender, (),
                (const, override));
    MOCK_METHOD(std::shared_ptr<DorvaleImageTrackingFeatureProvider>, GetImageTrackingFeatureProvider, (),
                (const, override));
    MOCK_METHOD(LoaderManager&, GetLoaderManager, (), (override));
    MOCK_METHOD(SceneSensing&, GetSensing, (), (const, override));
    MOCK_METHOD(RenderFlags&, GetRenderFlags, (), (override));
    MOCK_METHOD(bool, QueueViewportTask, (std::function<void()> task), (override));
    MOCK_METHOD(int, GetMaxCameraSize, (), (override));
    MOCK_METHOD(bool, SaveSession, (const std::string& path, SessionFilterMask mask), (override));
    MOCK_METHOD(std::shared_ptr<MeshingCamera>, GetMeshingCamera, (), (const, override));
    MOCK_METHOD(int, GetActiveCameraIndex, (), (const, override));
    MOCK_METHOD(void, SwitchCamera, (), (override));
    MOCK_METHOD(void, ToggleSceneViewCameraMode, (), (override));
    MOCK_METHOD(void, ResetSceneViewCamera, (), (override));
    MOCK_METHOD(void, SetDeviceViewCameraMode, (int mode), (override));
    MOCK_METHOD(void, SetDeviceViewCameraSize, (int width, int height, float renderScale, bool resizeWindow),
                (override));
    MOCK_METHOD(void, SetSceneViewCameraSize, (int width, int height, float renderScale, bool resizeWindow),
                (override));
    MOCK_METHOD(ViewSizeAnswer, RequestViewSize, (bool deviceView, int width, int height, float renderScale),
                (override));
    MOCK_METHOD(bool, RequestDeviceViewCameraMode, (int mode), (override));
    MOCK_METHOD(bool, RequestSceneViewCameraReset, (), (override));
    MOCK_METHOD(bool, GetViewGridRenderingEnabled, (), (override));
    MOCK_METHOD(bool, SetViewGridRenderingEnabled, (bool enabled), (override));
    MOCK_METHOD(void, ProcessKeyInput, (const sd::KeyInput& input), (override));
    MOCK_METHOD(void, ProcessMouseButtonInput, (const sd::MouseButtonInput& input), (override));
    MOCK_METHOD(void, ProcessMouseMoveInput, (const sd::MouseMoveInput& input), (override));
    MOCK_METHOD(void, ProcessMouseScrollInput, (const sd::MouseScrollInput& input), (override));

private:
    SensedScene m_scene;
    const std::shared_ptr<graphics::ResourceSharingService::DescriptorSender> m_noSender;
};

}  // namespace qv::test
