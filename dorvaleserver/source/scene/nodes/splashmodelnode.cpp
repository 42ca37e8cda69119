// SplashModelNode: construction and the placement settings.
#include <dorvaleserver/scene/nodes/splashmodelnode.h>

#include <cmath>
#include <limits>
#include <memory>

#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>

#include <dorvaleserver/scene/core/scene.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include "../scenesettings.h"

namespace qv {

namespace {

// Provides a mesh node whose local scale, position and rotation come from three settings.
// RegisterSettings adds one listener for each, which reads its setting through ReadVec3 and
// applies it to the node; a setting without a vector leaves the node as it was.
constexpr char kScaleKey[] = "SplashModelScale";
constexpr char kPositionKey[] = "SplashModelPosition";
constexpr char kRotationKey[] = "SplashModelRotation";

// The setting as a vector of three; false when it holds none (the
// conversion logs that and leaves the vector as it was).
bool ReadVec3(cfg::ConfigurationState& state, const char* key, glm::vec3& out) {
    // NaN marks a vector the conversion never wrote; a marker such as 0 could be mistaken for a
    // real setting.
    const float unset = std::numeric_limits<float>::quiet_NaN();
    glm::vec3 value(unset);
    ProtoUtils::ConvertTo(state.GetValueOrDefault(key), &value);
    if (std::isnan(value.x)) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

SplashModelNode::SplashModelNode(Scene* scene, const std::string& name, const Uuid& id)
    : MeshNode(scene, name, id) {
    SetNodeType(NodeType::SplashModelNode);
}

SplashModelNode::~SplashModelNode() = default;

void SplashModelNode::RegisterSettings() {
    Scene* scene = GetScene();
    cfg::ConfigurationState* state = SettingsOf(scene);
    if (state == nullptr) {
        return;
    }
    // The node must already be owned by a shared_ptr here: otherwise the weak pointer is empty and
    // the listeners do nothing.
    std::weak_ptr<NodeBase> weakSelf = weak_from_this();
    state->AddSettingListener(kScaleKey, [weakSelf, state] {
        glm::vec3 scale;
        // The lock is tested first, so the setting is not read once the node is gone.
        if (auto self = weakSelf.lock(); self && ReadVec3(*state, kScaleKey, scale)) {
            self->SetLocalScale(scale);
        }
    });
    state->AddSettingListener(kPositionKey, [weakSelf, state] {
        glm::vec3 position;
        if (auto self = weakSelf.lock(); self && ReadVec3(*state, kPositionKey, position)) {
            self->SetLocalPosition(position);
        }
    });
    state->AddSettingListener(kRotationKey, [weakSelf, state] {
        glm::vec3 degrees;
        if (auto self = weakSelf.lock(); self && ReadVec3(*state, kRotationKey, degrees)) {
            // The setting holds Euler angles in degrees, while glm wants radians: (0, 90, 0)
            // becomes a quarter turn about y.
            self->SetLocalRotation(glm::quat(glm::radians(degrees)));
        }
    });
}

}  // namespace qv
