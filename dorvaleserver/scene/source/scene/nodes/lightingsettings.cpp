// LightingSettings: the values, their listeners and their write-back.
#include <dorvalescene/nodes/lightingsettings.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {

namespace {

// Holds the global ambient colour and the light mesh switch, and keeps both in step with a
// configuration state. InitSettings binds the state and adds a listener per key; the setters store
// locally first and then write back under that key. Getters read the local copy, so they answer
// without a bound state.
constexpr const char* kGlobalAmbientColorKey = "GlobalAmbientColor";
constexpr const char* kRenderLightMeshKey = "RenderLightMesh";

}  // namespace

struct LightingSettings::Values {
    BoundState bound{nullptr};
    mutable std::mutex ambientMutex;
    glm::vec3 ambientColor{0.0f, 0.0f, 0.0f};  // guarded by ambientMutex
    std::atomic<bool> renderLightMesh{false};
};

LightingSettings::LightingSettings() : m_values(std::make_shared<Values>()) {}

LightingSettings::~LightingSettings() = default;

void LightingSettings::InitSettings(cfg::ConfigurationState* state) {
    // Null unbinds and leaves the values as they are.
    m_values->bound.store(state);
    if (state == nullptr) {
        return;
    }
    ListenWhileBound<Values>(m_values, state, kGlobalAmbientColorKey, [](Values& values, const cfg::Variant& value) {
        // A value that is no vector of three is logged and leaves the colour.
        glm::vec3 color;
        {
            // Starting from the current colour means a failed conversion stores the old one again.
            // The lock is released while ConvertTo runs.
            std::lock_guard lock(values.ambientMutex);
            color = values.ambientColor;
        }
        ProtoUtils::ConvertTo(value, &color);
        std::lock_guard lock(values.ambientMutex);
        values.ambientColor = color;
    });
    ListenWhileBound<Values>(m_values, state, kRenderLightMeshKey, [](Values& values, const cfg::Variant& value) {
        // A value of another type counts as false: a number 1 does not switch the light mesh on.
        values.renderLightMesh.store(value.has_bool_value() && value.bool_value());
    });
}

void LightingSettings::ClearSettings() {
    m_values->bound.store(nullptr);
}

cfg::ConfigurationState* LightingSettings::GetConfigurationState() const {
    return m_values->bound.load();
}

glm::vec3 LightingSettings::GetGlobalAmbientColor() const {
    std::lock_guard lock(m_values->ambientMutex);
    return m_values->ambientColor;
}

void LightingSettings::SetGlobalAmbientColor(const glm::vec3& color) {
    {
        // Released before WriteBack, since the colour listener locks the same non-recursive mutex
        // and could run during the write.
        std::lock_guard lock(m_values->ambientMutex);
        m_values->ambientColor = color;
    }
    WriteBack(m_values->bound, [&color](cfg::ConfigurationState& state) {
        state.SetFloatList(kGlobalAmbientColorKey, std::vector<float>{color.x, color.y, color.z});
    });
}

bool LightingSettings::IsRenderLightMesh() const {
    return m_values->renderLightMesh.load();
}

void LightingSettings::SetRenderLightMesh(bool render) {
    m_values->renderLightMesh.store(render);
    WriteBack(m_values->bound, [render](cfg::ConfigurationState& state) { state.SetBool(kRenderLightMeshKey, render); });
}

}  // namespace qv
