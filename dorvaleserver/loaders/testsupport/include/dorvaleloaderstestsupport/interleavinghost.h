// A loader host that makes a change of the scene right before the session
// exporter's n-th look at it, as a client or a load on another thread would
// make it between two sections of a save.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <dorvaleloaders/loaderhost.h>

namespace qv::test {

// The server as the exporter reaches it, with change made on the saving
// thread right before the exporter's changeAt-th look at the scene (each
// section looks once: media, scene graph, gizmos, PCFs, observed geometry).
// change may hold the saving thread there while other threads change the
// scene. One host serves one save.
class InterleavingHost : public ILoaderHost {
public:
    InterleavingHost(ILoaderHost& server, int changeAt, std::function<void()> change)
        : m_server(server), m_changeAt(changeAt), m_change(std::move(change)) {}

    Scene& GetScene() override {
        if (++m_looks == m_changeAt) {
            m_change();
        }
        return m_server.GetScene();
    }
    std::shared_ptr<SceneViewCamera> GetSceneViewCamera() const override { return m_server.GetSceneViewCamera(); }
    std::shared_ptr<Camera> GetDeviceViewCamera() const override { return m_server.GetDeviceViewCamera(); }
    std::shared_ptr<sd::SparseDevice> GetKindDevice(SparseDeviceType type) const override {
        return m_server.GetKindDevice(type);
    }
    std::shared_ptr<IImageTargetProvider> GetImageTargetProvider() const override {
        return m_server.GetImageTargetProvider();
    }

private:
    ILoaderHost& m_server;
    const int m_changeAt;
    const std::function<void()> m_change;
    int m_looks = 0;
};

}  // namespace qv::test
