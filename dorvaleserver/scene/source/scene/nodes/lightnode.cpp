// LightNode: light values, light type names and the process-wide lighting
// state bound to the server device's settings.
#include <dorvaleserver/scene/nodes/lightnode.h>

#include <vector>

#include <configurationsettings.pb.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/scene/core/scenesettings.h>

namespace qv {

namespace {

constexpr const char* kGlobalAmbientColorKey = "GlobalAmbientColor";
constexpr const char* kRenderLightMeshKey = "RenderLightMesh";

// The lighting state shared by all lights. The colour has its own lock; the
// listeners run on whatever thread changes a setting, the render pass reads.
struct GlobalLighting {
    std::atomic<cfg::ConfigurationState*> state{nullptr};
    std::mutex ambientMutex;
    glm::vec3 ambientColor{0.0f, 0.0f, 0.0f};
    std::atomic<bool> renderLightMesh{false};
};

GlobalLighting& Lighting() {
    static GlobalLighting lighting;
    return lighting;
}

}  // namespace

LightNode::LightNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::LightNode);
}

LightNode::~LightNode() = default;

void LightNode::SetColor(const glm::vec3& color) {
    std::lock_guard lock(m_colorMutex);
    m_color = color;
}

glm::vec3 LightNode::GetColor() const {
    std::lock_guard lock(m_colorMutex);
    return m_color;
}

LightType LightNode::GetLightTypeFromString(const std::string& text) {
    if (text == "Directional") {
        return LightType::Directional;
    }
    if (text == "Point") {
        return LightType::Point;
    }
    if (text == "Spot") {
        return LightType::Spot;
    }
    LOG_ERROR("Invalid LightType string %s - defaulting to directional", text.c_str());
    return LightType::Directional;
}

void LightNode::SetConfigurationState(cfg::ConfigurationState* state) {
    Lighting().state.store(state);
    if (state == nullptr) {
        return;
    }
    // Each listener runs once now, then on every change of its setting.
    state->AddSettingListener(kGlobalAmbientColorKey, &LightNode::OnGlobalAmbientColorChanged);
    state->AddSettingListener(kRenderLightMeshKey, &LightNode::OnRenderLightMeshChanged);
}

void LightNode::ClearConfigurationState() {
    Lighting().state.store(nullptr);
}

void LightNode::OnGlobalAmbientColorChanged() {
    cfg::ConfigurationState* state = Lighting().state.load();
    if (state == nullptr) {
        return;
    }
    const cfg::Variant value = state->GetValueOrDefault(kGlobalAmbientColorKey);
    // A value that is no vector of three is logged and changes nothing.
    glm::vec3 color = GetGlobalAmbientColor();
    ProtoUtils::ConvertTo(value, &color);
    std::lock_guard lock(Lighting().ambientMutex);
    Lighting().ambientColor = color;
}

void LightNode::OnRenderLightMeshChanged() {
    cfg::ConfigurationState* state = Lighting().state.load();
    if (state == nullptr) {
        return;
    }
    Lighting().renderLightMesh.store(ReadBoolSetting(*state, kRenderLightMeshKey));
}

glm::vec3 LightNode::GetGlobalAmbientColor() {
    std::lock_guard lock(Lighting().ambientMutex);
    return Lighting().ambientColor;
}

void LightNode::SetGlobalAmbientColor(const glm::vec3& color) {
    {
        std::lock_guard lock(Lighting().ambientMutex);
        Lighting().ambientColor = color;
    }
    if (cfg::ConfigurationState* state = Lighting().state.load()) {
        state->SetFloatList(kGlobalAmbientColorKey, std::vector<float>{color.x, color.y, color.z});
    }
}

bool LightNode::IsRenderLightMesh() {
    return Lighting().renderLightMesh.load();
}

void LightNode::SetRenderLightMesh(bool render) {
    Lighting().renderLightMesh.store(render);
    if (cfg::ConfigurationState* state = Lighting().state.load()) {
        state->SetBool(kRenderLightMeshKey, render);
    }
}

}  // namespace qv
