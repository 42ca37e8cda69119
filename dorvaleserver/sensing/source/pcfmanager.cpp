// PCFManager: the node list, spawning, the draw and the settings.
#include <dorvalesensing/pcfmanager.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include <sparsedeviceevents.pb.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/testpoint.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {
namespace {

// Keeps a list of nodes that mark where the device camera has been, and draws them. Update runs on
// a timer and adds a node at the camera's position when no existing node is near enough;
// RenderPCFNodes draws the current list. Writers never change a published list: they build a new
// one under m_listMutex and swap it in, so readers can walk their snapshot without a lock.
// Settings sit in a shared block that configuration listeners and the setters both write, and the
// Effective methods turn unusable values into defaults.
constexpr const char* kMinSpawnDistanceKey = "PCFMinSpawnDistance";
constexpr const char* kNodeScaleKey = "PCFNodeScale";
constexpr const char* kRenderNodesKey = "RenderPCFNodes";
constexpr const char* kNodeColorKey = "PCFNodeColor";
constexpr const char* kUpdateRateKey = "PCFUpdateRateMs";
constexpr const char* kPcfTextureKey = "PCFTexture";
constexpr const char* kPcfManagerMaterialName = "PCF Material";

}  // namespace

// Settings.

// The values that are more than one word sit under their own locks:
// written by listeners and setters, read by node construction and the draw.
struct PCFManager::Settings {
    // The state that the setters pass on when they write back; null while nothing is bound.
    BoundState bound{nullptr};
    // Starts at zero, which counts as "not set": EffectiveMinSpawnDistance answers with the
    // default until a positive value arrives. The update rate below works the same way.
    std::atomic<float> minSpawnDistance{0.0f};
    std::atomic<bool> renderNodes{false};
    std::atomic<int32_t> updateRateMs{0};
    Guarded<glm::vec3> scale;
    Guarded<glm::vec3> color;
    Guarded<std::string> texture;
};

// Binds the manager to a state and registers one listener per setting. Passing null only unbinds:
// no listener is added and the values held so far stay in force.
void PCFManager::SetConfigurationState(cfg::ConfigurationState* state) {
    m_settings->bound.store(state);
    if (state == nullptr) {
        return;
    }
    // The apply callbacks receive the Settings block and never capture the manager, so what they
    // touch is owned by the shared pointer handed over here. The helper itself captures this, but
    // it is used only during this call.
    auto listen = [this, state](const char* key, std::function<void(Settings&, const cfg::Variant&)> apply) {
        ListenWhileBound<Settings>(m_settings, state, key, std::move(apply));
    };
    // A setting of another type leaves a vector as it was (an absent one
    // quietly).
    auto listenVec3 = [&listen](const char* key, Guarded<glm::vec3> Settings::*member) {
        // The member pointer is captured by value because the callback can run after this function
        // has returned.
        listen(key, [member](Settings& settings, const cfg::Variant& value) {
            if (value.value_case() == cfg::Variant::VALUE_NOT_SET) {
                return;
            }
            (settings.*member).Update([&](glm::vec3& vector) { ProtoUtils::ConvertTo(value, &vector); });
        });
    };
    listen(kMinSpawnDistanceKey, [](Settings& settings, const cfg::Variant& value) {
        // An integer is accepted as well, so 2 becomes 2.0f. Any other type, or an absent value,
        // stores 0, which makes Update fall back to the default distance.
        settings.minSpawnDistance.store(value.has_float_value() ? value.float_value()
                                        : value.has_int_value() ? static_cast<float>(value.int_value())
                                                                : 0.0f);
    });
    listenVec3(kNodeScaleKey, &Settings::scale);
    listen(kRenderNodesKey, [](Settings& settings, const cfg::Variant& value) {
        settings.renderNodes.store(BoolOf(value));
    });
    listenVec3(kNodeColorKey, &Settings::color);
    listen(kUpdateRateKey, [](Settings& settings, const cfg::Variant& value) {
        settings.updateRateMs.store(Int32Of(value));
    });
    listen(kPcfTextureKey, [](Settings& settings, const cfg::Variant& value) {
        settings.texture.Store(StringOf(value));
    });
}

// Drops only the pointer. The values loaded so far remain and the getters keep returning them.
void PCFManager::ClearConfigurationState() {
    m_settings->bound.store(nullptr);
}

cfg::ConfigurationState* PCFManager::GetConfigurationState() const {
    return m_settings->bound.load();
}

float PCFManager::GetPCFMinSpawnDistance() const {
    return m_settings->minSpawnDistance.load();
}

void PCFManager::SetPCFMinSpawnDistance(float distance) {
    StoreAndWriteBack(m_settings->bound, m_settings->minSpawnDistance, kMinSpawnDistanceKey, distance);
}

glm::vec3 PCFManager::GetPCFNodeScale() const {
    return m_settings->scale.Load();
}

void PCFManager::SetPCFNodeScale(const glm::vec3& scale) {
    StoreAndWriteBack(m_settings->bound, m_settings->scale, kNodeScaleKey, scale);
}

bool PCFManager::GetRenderPCFNodes() const {
    return m_settings->renderNodes.load();
}

void PCFManager::SetRenderPCFNodes(bool render) {
    StoreAndWriteBack(m_settings->bound, m_settings->renderNodes, kRenderNodesKey, render);
}

glm::vec3 PCFManager::GetPCFNodeColor() const {
    return m_settings->color.Load();
}

void PCFManager::SetPCFNodeColor(const glm::vec3& color) {
    StoreAndWriteBack(m_settings->bound, m_settings->color, kNodeColorKey, color);
}

int32_t PCFManager::GetPCFUpdateRateMs() const {
    return m_settings->updateRateMs.load();
}

void PCFManager::SetPCFUpdateRateMs(int32_t rateMs) {
    StoreAndWriteBack(m_settings->bound, m_settings->updateRateMs, kUpdateRateKey, rateMs);
}

std::string PCFManager::GetPCFTexture() const {
    return m_settings->texture.Load();
}

void PCFManager::SetPCFTexture(const std::string& path) {
    StoreAndWriteBack(m_settings->bound, m_settings->texture, kPcfTextureKey, path);
}

// Guards the spawn test against unusable settings: 0, -1, NaN and infinity all give the default,
// while 0.5 is used as it is. GetPCFMinSpawnDistance still returns the raw value.
float PCFManager::EffectiveMinSpawnDistance() const {
    const float distance = GetPCFMinSpawnDistance();
    return std::isfinite(distance) && distance > 0.0f ? distance : kDefaultMinSpawnDistance;
}

int32_t PCFManager::EffectiveUpdateRateMs() const {
    const int32_t rateMs = GetPCFUpdateRateMs();
    return rateMs > 0 ? rateMs : kDefaultUpdateRateMs;
}

// The list.

PCFManager::PCFManager(Scene* scene)
    : m_scene(scene), m_settings(std::make_shared<Settings>()), m_nodes(std::make_shared<const NodeList>()) {}

PCFManager::~PCFManager() = default;

// Returns a snapshot. Later adds or clears swap in another list and leave this one unchanged, but
// the nodes in it are shared, not copied.
PCFManager::NodeListPtr PCFManager::GetPCFNodes() const {
    std::lock_guard lock(m_listMutex);
    return m_nodes;
}

// Returns false for a null node or for an id already in the list. The search and the append happen
// under one lock, so two callers cannot both add the same id.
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
    // Copied instead of appended to in place, because a reader may be walking the published list
    // without holding the lock.
    auto nodes = std::make_shared<NodeList>(*m_nodes);
    // Under the list's lock: another writer waits until this list is
    // published and copies it, so no frame is lost.
    ReachTestPoint("pcf.list-copied", this);
    nodes->push_back(node);
    m_nodes = std::move(nodes);
    return true;
}

// Adds a batch with a single copy of the list and returns how many nodes went in. Nulls and
// repeated ids are skipped, including repeats inside the batch: with A present, adding A, B, B and
// a null adds one node and returns 1.
size_t PCFManager::AddPCFNodes(const NodeList& nodes) {
    std::lock_guard lock(m_listMutex);
    std::unordered_set<Uuid> ids;
    ids.reserve(m_nodes->size() + nodes.size());
    for (const std::shared_ptr<PCFNode>& existing : *m_nodes) {
        ids.insert(existing->GetPCFId());
    }
    auto list = std::make_shared<NodeList>(*m_nodes);
    for (const std::shared_ptr<PCFNode>& node : nodes) {
        if (node && ids.insert(node->GetPCFId()).second) {
            list->push_back(node);
        }
    }
    // Must be computed before the next line, while m_nodes is still the old list and the new one
    // has not been moved away.
    const size_t added = list->size() - m_nodes->size();
    m_nodes = std::move(list);
    return added;
}

// Swaps in an empty list, then announces it. The event goes out even if the list was empty
// already; without a sender the list is still cleared and only an error is logged.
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

// Linear search over a snapshot; null when the list is empty. The strict comparison lets the
// earlier node win a tie and passes over a node whose distance is NaN.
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

// Frame times add up until the rate is reached. At a rate of 100 with 40 ms frames, the third call
// (120) does the work; the extra 20 ms are dropped, not carried over.
void PCFManager::Update(int64_t frameTimeMs, const std::shared_ptr<Camera>& deviceCamera) {
    m_elapsedMs += frameTimeMs;
    if (m_elapsedMs < EffectiveUpdateRateMs()) {
        return;
    }
    // Reset before the checks below, so a missing camera or a bad position costs a whole interval
    // before the next try.
    m_elapsedMs = 0;
    if (!deviceCamera || m_scene == nullptr) {
        return;
    }
    const glm::vec3 position = deviceCamera->GetWorldPosition();
    // Without this check a NaN position would make every distance NaN, no node would count as
    // nearest, and a node would be added at that position each time.
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
        return;
    }
    std::shared_ptr<PCFNode> nearest = FindNearestPCFNode(position);
    // With a distance of 2, a node 1.5 away blocks the spawn and one exactly 2 away does not. An
    // empty list has no nearest node, so the first one is always created.
    if (nearest && glm::distance(position, nearest->GetWorldPosition()) < EffectiveMinSpawnDistance()) {
        return;
    }
    auto node = std::make_shared<PCFNode>(m_scene, Uuid(), Uuid());
    // Set before the node enters the list, so no reader sees it without its position.
    node->SetLocalPosition(position);
    AddPCFNode(node);
}

// Returns true when drawing is switched off. A node that fails is logged and turns the result
// false, but the remaining nodes are still drawn.
bool PCFManager::RenderPCFNodes(const RenderContext& context) {
    if (!GetRenderPCFNodes()) {
        return true;
    }
    const glm::vec3 scale = GetPCFNodeScale();
    const bool rescale = scale != m_appliedScale;
    m_appliedScale = scale;
    if (m_scene != nullptr) {
        // Looked up on each draw, so a color changed since the last one takes effect now. If no
        // material has this name, the nodes are drawn anyway.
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
