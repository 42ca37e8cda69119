// PCFManager: the node list, spawning, the draw and the settings.
#include <dorvaleserver/sceneutils/pcfmanager.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include <sparsedeviceevents.pb.h>
#include <dorvaleserver/scene/camera/camera.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/sceneutils/nodes/pcfnode.h>
#include <dorvaleserver/scene/resources/material.h>
#include <dorvaleserver/scene/resources/resourcemanager.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

#include <dorvaleserver/scene/core/boundsettings.h>

namespace qv {
namespace {

constexpr const char* kMinSpawnDistanceKey = "PCFMinSpawnDistance";
constexpr const char* kNodeScaleKey = "PCFNodeScale";
constexpr const char* kRenderNodesKey = "RenderPCFNodes";
constexpr const char* kNodeColorKey = "PCFNodeColor";
constexpr const char* kUpdateRateKey = "PCFUpdateRateMs";
constexpr const char* kPcfTextureKey = "PCFTexture";
constexpr const char* kPcfManagerMaterialName = "PCF Material";

BoundState g_pcfConfigurationState{nullptr};
std::atomic<float> g_minSpawnDistance{0.0f};
std::atomic<bool> g_renderNodes{false};
std::atomic<int32_t> g_updateRateMs{0};

// The values that are more than one word, written by listeners and setters
// and read by node construction and the draw.
struct NodeValues {
    std::mutex mutex;
    glm::vec3 scale{0.0f};
    glm::vec3 color{0.0f};
    std::string texture;
};

NodeValues& Values() {
    static NodeValues values;
    return values;
}

template <typename T>
T LoadValue(T NodeValues::*member) {
    std::lock_guard lock(Values().mutex);
    return Values().*member;
}

template <typename T>
void StoreValue(T NodeValues::*member, const T& value) {
    std::lock_guard lock(Values().mutex);
    Values().*member = value;
}

void ListenPcf(cfg::ConfigurationState* state, const char* key, std::function<void(const cfg::Variant&)> apply) {
    ListenWhileBound(g_pcfConfigurationState, state, key, std::move(apply));
}

// A setting of another type leaves the vector as it was (an absent one
// quietly).
void ListenVec3(cfg::ConfigurationState* state, const char* key, glm::vec3 NodeValues::*member) {
    ListenPcf(state, key, [member](const cfg::Variant& value) {
        if (value.value_case() == cfg::Variant::VALUE_NOT_SET) {
            return;
        }
        glm::vec3 vector = LoadValue(member);
        ProtoUtils::ConvertTo(value, &vector);
        StoreValue(member, vector);
    });
}

void WriteVec3(const char* key, glm::vec3 NodeValues::*member, const glm::vec3& vector) {
    StoreValue(member, vector);
    WriteBack(g_pcfConfigurationState,
              [&](cfg::ConfigurationState& state) { state.SetFloatList(key, {vector.x, vector.y, vector.z}); });
}

}  // namespace

// Settings.

void PCFManager::SetConfigurationState(cfg::ConfigurationState* state) {
    g_pcfConfigurationState.store(state);
    if (state == nullptr) {
        return;
    }
    ListenPcf(state, kMinSpawnDistanceKey, [](const cfg::Variant& value) {
        g_minSpawnDistance.store(value.has_float_value() ? value.float_value()
                                 : value.has_int_value() ? static_cast<float>(value.int_value())
                                                         : 0.0f);
    });
    ListenVec3(state, kNodeScaleKey, &NodeValues::scale);
    ListenPcf(state, kRenderNodesKey,
           [](const cfg::Variant& value) { g_renderNodes.store(value.has_bool_value() && value.bool_value()); });
    ListenVec3(state, kNodeColorKey, &NodeValues::color);
    ListenPcf(state, kUpdateRateKey, [](const cfg::Variant& value) {
        g_updateRateMs.store(value.has_int_value() ? static_cast<int32_t>(value.int_value()) : 0);
    });
    ListenPcf(state, kPcfTextureKey, [](const cfg::Variant& value) {
        StoreValue(&NodeValues::texture, value.has_string_value() ? value.string_value() : std::string());
    });
}

void PCFManager::ClearConfigurationState() {
    g_pcfConfigurationState.store(nullptr);
}

cfg::ConfigurationState* PCFManager::GetConfigurationState() {
    return g_pcfConfigurationState.load();
}

float PCFManager::GetPCFMinSpawnDistance() {
    return g_minSpawnDistance.load();
}

void PCFManager::SetPCFMinSpawnDistance(float distance) {
    g_minSpawnDistance.store(distance);
    WriteBack(g_pcfConfigurationState,
              [&](cfg::ConfigurationState& state) { state.SetFloat(kMinSpawnDistanceKey, distance); });
}

glm::vec3 PCFManager::GetPCFNodeScale() {
    return LoadValue(&NodeValues::scale);
}

void PCFManager::SetPCFNodeScale(const glm::vec3& scale) {
    WriteVec3(kNodeScaleKey, &NodeValues::scale, scale);
}

bool PCFManager::GetRenderPCFNodes() {
    return g_renderNodes.load();
}

void PCFManager::SetRenderPCFNodes(bool render) {
    g_renderNodes.store(render);
    WriteBack(g_pcfConfigurationState, [&](cfg::ConfigurationState& state) { state.SetBool(kRenderNodesKey, render); });
}

glm::vec3 PCFManager::GetPCFNodeColor() {
    return LoadValue(&NodeValues::color);
}

void PCFManager::SetPCFNodeColor(const glm::vec3& color) {
    WriteVec3(kNodeColorKey, &NodeValues::color, color);
}

int32_t PCFManager::GetPCFUpdateRateMs() {
    return g_updateRateMs.load();
}

void PCFManager::SetPCFUpdateRateMs(int32_t rateMs) {
    g_updateRateMs.store(rateMs);
    WriteBack(g_pcfConfigurationState, [&](cfg::ConfigurationState& state) { state.SetInt(kUpdateRateKey, rateMs); });
}

std::string PCFManager::GetPCFTexture() {
    return LoadValue(&NodeValues::texture);
}

void PCFManager::SetPCFTexture(const std::string& path) {
    StoreValue(&NodeValues::texture, path);
    WriteBack(g_pcfConfigurationState, [&](cfg::ConfigurationState& state) { state.SetString(kPcfTextureKey, path); });
}

float PCFManager::EffectiveMinSpawnDistance() {
    const float distance = GetPCFMinSpawnDistance();
    return std::isfinite(distance) && distance > 0.0f ? distance : kDefaultMinSpawnDistance;
}

int32_t PCFManager::EffectiveUpdateRateMs() {
    const int32_t rateMs = GetPCFUpdateRateMs();
    return rateMs > 0 ? rateMs : kDefaultUpdateRateMs;
}

// The list.

PCFManager::PCFManager(Scene* scene) : m_scene(scene), m_nodes(std::make_shared<const NodeList>()) {}

PCFManager::~PCFManager() = default;

PCFManager::NodeListPtr PCFManager::GetPCFNodes() const {
    std::lock_guard lock(m_listMutex);
    return m_nodes;
}

bool PCFManager::AddPCFNode(const std::shared_ptr<PCFNode>& node) {
    if (!node) {
        return false;
    }
    std::lock_guard lock(m_listMutex);
    for (const std::shared_ptr<PCFNode>& existing : *m_nodes) {
        if (existing->GetPCFId() == node->GetPCFId()) {
            return false;
        }
    }
    auto nodes = std::make_shared<NodeList>(*m_nodes);
    nodes->push_back(node);
    m_nodes = std::move(nodes);
    return true;
}

void PCFManager::ClearPCFNodes() {
    NodeListPtr cleared;
    {
        std::lock_guard lock(m_listMutex);
        cleared = std::exchange(m_nodes, std::make_shared<const NodeList>());
    }
    // The old nodes go here, outside the lock.
    cleared.reset();
    std::shared_ptr<sd::IEventSender> sender = m_scene != nullptr ? m_scene->GetEventSender() : nullptr;
    if (!sender) {
        LOG_ERROR("Parent scene event sender is null");
        return;
    }
    sender->Send(sd::PcfsClearedEvent());
}

std::shared_ptr<PCFNode> PCFManager::FindNearestPCFNode(const glm::vec3& position) const {
    const NodeListPtr nodes = GetPCFNodes();
    std::shared_ptr<PCFNode> nearest;
    float best = std::numeric_limits<float>::max();
    for (const std::shared_ptr<PCFNode>& node : *nodes) {
        const float distance = glm::distance(position, node->GetWorldPosition());
        if (distance < best) {
            best = distance;
            nearest = node;
        }
    }
    return nearest;
}

void PCFManager::Update(int64_t frameTimeMs, const std::shared_ptr<Camera>& deviceCamera) {
    m_elapsedMs += frameTimeMs;
    if (m_elapsedMs < EffectiveUpdateRateMs()) {
        return;
    }
    m_elapsedMs = 0;
    if (!deviceCamera || m_scene == nullptr) {
        return;
    }
    const glm::vec3 position = deviceCamera->GetWorldPosition();
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
        return;
    }
    std::shared_ptr<PCFNode> nearest = FindNearestPCFNode(position);
    if (nearest && glm::distance(position, nearest->GetWorldPosition()) < EffectiveMinSpawnDistance()) {
        return;
    }
    auto node = std::make_shared<PCFNode>(m_scene, Uuid(), Uuid());
    node->SetLocalPosition(position);
    AddPCFNode(node);
}

bool PCFManager::RenderPCFNodes(const RenderContext& context) {
    if (!GetRenderPCFNodes()) {
        return true;
    }
    const glm::vec3 scale = GetPCFNodeScale();
    const bool rescale = scale != m_appliedScale;
    m_appliedScale = scale;
    if (m_scene != nullptr) {
        if (std::shared_ptr<Material> material = m_scene->GetResourceManager()->GetMaterialByName(kPcfManagerMaterialName)) {
            material->SetDiffuse(glm::vec4(GetPCFNodeColor(), 1.0f));
        }
    }
    bool result = true;
    const NodeListPtr nodes = GetPCFNodes();
    for (const std::shared_ptr<PCFNode>& node : *nodes) {
        if (rescale) {
            node->SetLocalScale(scale);
        }
        if (!node->Render(context)) {
            LOG_ERROR("failed to render PCF Node %s", node->GetID().ToString().c_str());
            result = false;
        }
    }
    return result;
}

}  // namespace qv
