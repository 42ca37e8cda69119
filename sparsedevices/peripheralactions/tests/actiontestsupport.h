// What the action tests share: one running device of a kind on an
// in-process hub, an action context that reaches it, and pose comparisons.
#pragma once

#include <cmath>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <devicekind/kindtestsupport.h>
#include <peripheralactions/peripheralactioncontext.h>
#include <utilstestsupport/near.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv::sd::test {

using qv::test::Near;

// Poses the actions set, up to float rounding.
inline constexpr float kPoseTolerance = 1e-5f;

// A running device of kind Device from the project's data manifest, and a
// context whose settings read m_configuration. The test body calls the
// actions on its own thread, as a peripheral-input component would.
template <typename Device>
class DeviceActionTest : public KindTest {
protected:
    template <typename... Args>
    void StartDevice(const std::string& manifestFile, Args&&... args) {
        ManifestProcessor::ManifestData data = LoadDataManifest(manifestFile, "ActionTarget");
        data.updateHertz = 1001.0f;
        ASSERT_TRUE(m_runner.Start(data, std::forward<Args>(args)...));
        m_device = m_runner.Device();
        ASSERT_TRUE(m_device);
        m_settings.configuration = &m_configuration;
    }
    void TearDown() override {
        m_device.reset();
        m_runner.Stop();
        KindTest::TearDown();
    }

    cfg::ConfigurationState m_configuration;
    PeripheralMovementSettings m_settings;
    PeripheralActionContext m_context{m_settings};
    KindRunner<Device> m_runner;
    std::shared_ptr<Device> m_device;
};

}  // namespace qv::sd::test
