// HeadposeGizmo: set-up, the starting pose and moving the head.
#include <dorvalesensing/gizmos/headposegizmo.h>

#include <headposesparsedevice/headposesparsedevice.h>
#include <logging/logger.h>
#include <utils/mathutils.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodeutils/gizmoutils.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

// The three setting keys are each read by a listener in BindStartSettings and written by the
// matching setters, so both sides must use the constant.
constexpr const char* kHeadPoseEnabledKey = "HeadposeGizmoEnabled";
constexpr const char* kStartingPositionKey = "HeadposeStartingPosition";
constexpr const char* kStartingRotationKey = "HeadposeStartingRotation";
constexpr const char* kWearable = "Wearable";
// How close the followed pose must come to the starting pose to count as
// standing there: the camera's pose went through float conversions.
constexpr float kArrivalTolerance = 1e-4f;

// The comparison is exact, so even the smallest change is passed on, and a NaN counts as
// different.
bool HeadPoseDiffers(const glm::vec3& a, const glm::vec3& b) {
    return !(a.x == b.x && a.y == b.y && a.z == b.z);
}

// A quaternion and its negative are the same orientation but count as different here. The change
// MoveHead then works out has w -1 and the rest 0, which turns nothing.
bool HeadPoseDiffers(const glm::quat& a, const glm::quat& b) {
    return !(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w);
}

}  // namespace

HeadposeGizmo::HeadposeGizmo(Scene* scene, const Uuid& id) : AHeadposeGizmo(scene, "HeadposeGizmo", id) {
    SetNodeType(NodeType::HeadposeGizmo);
    SetUseLighting(true);
    SetUseReplacementShaders(true);
}

HeadposeGizmo::~HeadposeGizmo() = default;

// Needs a gizmo already owned by a shared_ptr, because of shared_from_this. A failed load returns
// before a listener or device callback is registered. A null device still gives true, and
// ApplyStartingPose then has nothing to move.
bool HeadposeGizmo::InitGizmo(std::shared_ptr<ITransform> transform, std::shared_ptr<sd::HeadposeSparseDevice> device) {
    SetTracker(std::move(transform));
    std::shared_ptr<NodeBase> modelRoot = MakeModelRoot();
    m_device = device;
    Scene* scene = GetScene();
    const std::string name = GetName();
    if (!GizmoUtils::LoadGizmoSubComponent(scene, name, kWearable, modelRoot, NodeType::HeadposeGizmo,
                                           GizmoUtils::ShadingOf(*this, false), false, true)) {
        LOG_ERROR("Failed to load %s %s sub component", name.c_str(), kWearable);
        return false;
    }
    m_wearable = std::dynamic_pointer_cast<MeshNode>(modelRoot->GetLastChild().lock());
    m_subComponentsInitialized.store(true);
    BindStartSettings();
    if (device) {
        // The device may outlive the gizmo: its callbacks reach the gizmo only
        // while it lives.
        std::weak_ptr<HeadposeGizmo> self = std::static_pointer_cast<HeadposeGizmo>(shared_from_this());
        auto apply = [self] {
            if (std::shared_ptr<HeadposeGizmo> gizmo = self.lock()) {
                gizmo->ApplyStartingPose();
            }
        };
        device->AddResetAppliedCallback(apply);
        device->AddResetRequestedCallback(apply);
    }
    ApplyStartingPose();
    return true;
}

// The listeners only store values: a new starting pose does not move the head until
// ApplyStartingPose next runs. They write the members directly, since the setters would write the
// setting back.
void HeadposeGizmo::BindStartSettings() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    std::weak_ptr<HeadposeGizmo> self = std::static_pointer_cast<HeadposeGizmo>(shared_from_this());
    state->AddSettingListener(kHeadPoseEnabledKey, [self, state] {
        if (std::shared_ptr<HeadposeGizmo> gizmo = self.lock()) {
            gizmo->m_gizmoEnabled.store(ReadBoolSetting(*state, kHeadPoseEnabledKey));
        }
    });
    state->AddSettingListener(kStartingPositionKey, [self, state] {
        glm::vec3 position;
        if (std::shared_ptr<HeadposeGizmo> gizmo = self.lock();
            gizmo && ReadVec3Setting(*state, kStartingPositionKey, position)) {
            std::lock_guard lock(gizmo->m_startMutex);
            gizmo->m_startingPosition = position;
        }
    });
    state->AddSettingListener(kStartingRotationKey, [self, state] {
        glm::vec3 degrees;
        if (std::shared_ptr<HeadposeGizmo> gizmo = self.lock();
            gizmo && ReadVec3Setting(*state, kStartingRotationKey, degrees)) {
            std::lock_guard lock(gizmo->m_startMutex);
            gizmo->m_startingRotation = QuatFromEulerDegrees(degrees);
        }
    });
}

// Sets an absolute pose, unlike MoveHead, so it does not matter where the head was before.
void HeadposeGizmo::ApplyStartingPose() {
    std::shared_ptr<sd::HeadposeSparseDevice> device = m_device.lock();
    std::shared_ptr<TransformDispatcher> head = device ? device->GetHeadTransformDispatcher() : nullptr;
    if (!head) {
        return;
    }
    glm::vec3 position;
    glm::quat rotation;
    {
        // The pose is copied out so that m_startMutex is free again before the device is called;
        // code that the call sets off can then take it.
        std::lock_guard lock(m_startMutex);
        position = m_startingPosition;
        rotation = m_startingRotation;
    }
    head->SetTransform(position, rotation);
}

// Turns a target pose into a relative move from the dispatcher's current pose, not the node's. A
// null pointer leaves that part alone. With the head at (0, 1.6, 0), a target of (0, 1.6, -1) and
// a null rotation, delta is (0, 0, -1) and only MovePosition is called.
void HeadposeGizmo::MoveHead(const glm::vec3* position, const glm::quat* rotation) {
    std::shared_ptr<sd::HeadposeSparseDevice> device = m_device.lock();
    std::shared_ptr<TransformDispatcher> head = device ? device->GetHeadTransformDispatcher() : nullptr;
    if (!head) {
        return;
    }
    const glm::vec3 current = head->GetPosition();
    const glm::quat orientation = head->GetOrientation();
    // A part that already matches is left out, so asking for the pose the head already has sends
    // no command at all.
    const bool move = position != nullptr && HeadPoseDiffers(*position, current);
    const bool turn = rotation != nullptr && HeadPoseDiffers(*rotation, orientation);
    const glm::vec3 delta = move ? *position - current : glm::vec3(0.0f);
    glm::quat change(1.0f, 0.0f, 0.0f, 0.0f);
    if (turn) {
        // The change multiplies from the left, so going from 30 to 90 degrees about y gives a turn
        // of 60. A zero product, or the NaN that comes from inverting a zero orientation, fails
        // the length test and leaves the identity.
        const glm::quat product = *rotation * glm::inverse(orientation);
        change = glm::length(product) > 0.0f ? glm::normalize(product) : change;
    }
    if (move && turn) {
        head->MoveTransform(delta, change);
    } else if (move) {
        head->MovePosition(delta);
    } else if (turn) {
        head->RotateOrientation(change);
    }
}

// The pose setters below share this rule: without a tracker they change the node, and with one
// they leave the node alone and move the head on the device.
void HeadposeGizmo::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    if (!IsTrackerAttached()) {
        GizmoNode::SetLocalTransform(position, rotation);
        return;
    }
    MoveHead(&position, &rotation);
}

void HeadposeGizmo::SetLocalPosition(const glm::vec3& position) {
    if (!IsTrackerAttached()) {
        GizmoNode::SetLocalPosition(position);
        return;
    }
    MoveHead(&position, nullptr);
}

// With a tracker the world position goes to MoveHead unconverted, just as the local one does.
void HeadposeGizmo::SetWorldPosition(const glm::vec3& position) {
    if (!IsTrackerAttached()) {
        GizmoNode::SetWorldPosition(position);
        return;
    }
    MoveHead(&position, nullptr);
}

void HeadposeGizmo::SetLocalRotation(const glm::quat& rotation) {
    if (!IsTrackerAttached()) {
        GizmoNode::SetLocalRotation(rotation);
        return;
    }
    MoveHead(nullptr, &rotation);
}

void HeadposeGizmo::SetWorldRotation(const glm::quat& rotation) {
    if (!IsTrackerAttached()) {
        GizmoNode::SetWorldRotation(rotation);
        return;
    }
    MoveHead(nullptr, &rotation);
}

bool HeadposeGizmo::UpdateGizmo(int64_t frameTimeMs) {
    // The base update runs first, so the arrival check compares the pose it leaves behind.
    const bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    if (!m_atStartingPose.load()) {
        const glm::vec3 position = GetWorldPosition();
        const glm::quat rotation = GetWorldRotation();
        const glm::vec3 startPosition = GetStartingPosition();
        const glm::quat startRotation = GetStartingRotation();
        // Each axis is tested by itself: 0.00005 off on all three passes, while 0.0002 off on a
        // single axis fails.
        const bool positionThere = glm::all(glm::lessThanEqual(glm::abs(position - startPosition),
                                                               glm::vec3(kArrivalTolerance)));
        const glm::vec4 rotationDelta(rotation.x - startRotation.x, rotation.y - startRotation.y,
                                      rotation.z - startRotation.z, rotation.w - startRotation.w);
        const bool rotationThere =
            glm::all(glm::lessThanEqual(glm::abs(rotationDelta), glm::vec4(kArrivalTolerance)));
        if (positionThere && rotationThere) {
            m_atStartingPose.store(true);
        }
    }
    return changed;
}

// Until InitGizmo has loaded the model the gizmo is not drawn, even when enabled.
bool HeadposeGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized.load()) {
        LOG_WARNING("Sub components are not initialized for HeadposeGizmo");
        return false;
    }
    return m_gizmoEnabled.load();
}

void HeadposeGizmo::SetGizmoEnabled(bool enabled) {
    m_gizmoEnabled.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kHeadPoseEnabledKey, enabled);
    }
}

// Changes the stored start without moving the head. The lock ends before the setting is written,
// because the listener for this key takes m_startMutex too.
void HeadposeGizmo::SetStartingPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_startMutex);
        m_startingPosition = position;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kStartingPositionKey, {position.x, position.y, position.z});
    }
}

// The setting holds degrees, so they are derived for the write, while the member takes the
// caller's quaternion as given.
void HeadposeGizmo::SetStartingRotation(const glm::quat& rotation) {
    {
        std::lock_guard lock(m_startMutex);
        m_startingRotation = rotation;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        const glm::vec3 degrees = QuatToEulerDegrees(rotation);
        state->SetFloatList(kStartingRotationKey, {degrees.x, degrees.y, degrees.z});
    }
}

// The degrees go to the setting as given; taking them back from the quaternion could yield other
// angles for the same rotation.
void HeadposeGizmo::SetStartingRotation(const glm::vec3& degrees) {
    {
        std::lock_guard lock(m_startMutex);
        m_startingRotation = QuatFromEulerDegrees(degrees);
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kStartingRotationKey, {degrees.x, degrees.y, degrees.z});
    }
}

glm::vec3 HeadposeGizmo::GetStartingPosition() const {
    std::lock_guard lock(m_startMutex);
    return m_startingPosition;
}

glm::quat HeadposeGizmo::GetStartingRotation() const {
    std::lock_guard lock(m_startMutex);
    return m_startingRotation;
}

}  // namespace qv
