// SensedScene: a scene with its sensing attached, as the server makes it.
#pragma once

#include <memory>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::test {

// The scene owns the sensing; the reference here is only for the test's
// convenience. Made and destroyed on the test's thread.
class SensedScene : public Scene {
public:
    SensedScene() : m_sensing(SceneSensing::Attach(*this)) {}

    SceneSensing& Sensing() const { return *m_sensing; }

private:
    const std::shared_ptr<SceneSensing> m_sensing;
};

}  // namespace qv::test
