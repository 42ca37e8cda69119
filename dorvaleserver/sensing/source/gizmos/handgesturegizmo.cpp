// HandGestureGizmo: set-up, settings, placement, the hand-centre moves and
// the clip test.
#include <dorvalesensing/gizmos/handgesturegizmo.h>

#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <channels/transformdispatcher.h>
#include <logging/logger.h>
#include <utils/mathutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <dorvalesensing/trackers/handgesturetracker.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

namespace {

// Most of these keys are shared: a listener in BindSettings reads each one, and the matching
// setter writes under it. Both sides must therefore use the constant.
constexpr const char* kRenderInDeviceViewKey = "HandGestureGizmoRenderInDeviceView";
constexpr const char* kEnabledKey = "HandGestureGizmoEnabled";
constexpr const char* kLeftFollowKey = "LeftHandGestureHeadposeFollow";
constexpr const char* kRightFollowKey = "RightHandGestureHeadposeFollow";
constexpr const char* kLeftPositionKey = "LeftHandGestureStartingPosition";
constexpr const char* kRightPositionKey = "RightHandGestureStartingPosition";
constexpr const char* kLeftRotationKey = "LeftHandGestureStartingRotation";
constexpr const char* kRightRotationKey = "RightHandGestureStartingRotation";
constexpr const char* kClipKey = "HandGestureClipToMeshingFOV";
constexpr const char* kDiffuseColorKey = "HandGestureGizmoDiffuseColor";
constexpr const char* kHandSubComponent = "Hand";

const glm::quat kIdentity{1.0f, 0.0f, 0.0f, 0.0f};

// Raises the node's user-edit flag for the life of the object, so that the
// gizmo's own setters hand the change to the device.
class ScopedUserEdit {
public:
    explicit ScopedUserEdit(NodeBase& node) : m_node(node) { m_node.ExchangeUserEdit(true); }
    ~ScopedUserEdit() { m_node.ExchangeUserEdit(false); }
    ScopedUserEdit(const ScopedUserEdit&) = delete;
    ScopedUserEdit& operator=(const ScopedUserEdit&) = delete;

private:
    NodeBase& m_node;
};

// rotation * inverse(current), normalised (the identity when degenerate).
glm::quat RotationDelta(const glm::quat& rotation, const glm::quat& current) {
    // The inverse of a quaternion is its conjugate over its squared length, so current need not
    // have unit length. With w 2 and the rest 0 for current, and the identity for rotation, the
    // squared length is 4, the product has w 0.5 and normalising gives w 1: no turn. A zero
    // current would divide by zero, so rotation itself is taken.
    const float lengthSquared = glm::dot(current, current);
    glm::quat delta = lengthSquared > 0.0f ? rotation * (glm::conjugate(current) / lengthSquared) : rotation;
    const float length = glm::length(delta);
    return length > 0.0f ? delta / length : kIdentity;
}

}  // namespace

HandGestureGizmo::HandGestureGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, kGizmoName, id) {
    SetNodeType(NodeType::HandGestureGizmo);
    SetUseLighting(true);
    SetUseTintOverride(false);
    SetRenderInDeviceView(true);
}

HandGestureGizmo::~HandGestureGizmo() = default;

// The gizmo must already be owned by a shared_ptr, because the listeners and callbacks are made
// from shared_from_this. If the model fails to load, the settings are already bound but the device
// callbacks are not, and CheckRender goes on refusing to draw. A null device is accepted, but user
// edits then have no receiver.
bool HandGestureGizmo::InitGizmo(std::shared_ptr<ITransform> tracker,
                                 std::shared_ptr<sd::HandTrackingSparseDevice> device, uint8_t handIndex,
                                 std::shared_ptr<Frustum> meshingFrustum) {
    SetTracker(std::move(tracker));
    m_device = device;
    // Stored before the callbacks and the first placement, since PlaceAtStartingPose ignores a
    // hand that does not match this index.
    m_handIndex.store(handIndex);
    m_meshingFrustum = std::move(meshingFrustum);

    std::shared_ptr<NodeBase> modelRoot = MakeModelRoot();
    BindSettings();

    // Index 0 gives "LeftHand" and any other index "RightHand", whereas the per-hand getters below
    // treat an index above 1 as no hand at all.
    const std::string subComponent = std::string(handIndex == 0 ? "Left" : "Right") + kHandSubComponent;
    if (!GizmoUtils::LoadGizmoSubComponent(GetScene(), kGizmoName, subComponent, modelRoot,
                                           NodeType::HandGestureGizmo, GizmoUtils::ShadingOf(*this, false), false,
                                           true)) {
        LOG_ERROR("Failed to load %s %s sub component", GetName().c_str(), kHandSubComponent);
        return false;
    }
    // The loaded node is taken to be the last child of the model root. If that child is not a mesh
    // the cast gives null, which ApplyPendingColor allows for.
    m_handModel.Store(std::dynamic_pointer_cast<MeshNode>(modelRoot->GetLastChild().lock()));
    m_subComponentsInitialized.store(true);
    // Bound only now because ApplyPendingColor lowers its flag before it looks for the model: a
    // colour picked up by an update without a model would be lost.
    BindColorSetting();
    SetName(kGizmoName + std::to_string(handIndex));

    if (device) {
        // The callbacks hold the gizmo weakly; a shared pointer would keep it alive for as long as
        // the device holds them.
        std::weak_ptr<HandGestureGizmo> weak = std::static_pointer_cast<HandGestureGizmo>(shared_from_this());
        auto place = [weak](uint8_t hand) {
            if (std::shared_ptr<HandGestureGizmo> gizmo = weak.lock()) {
                gizmo->PlaceAtStartingPose(hand);
            }
        };
        device->AddHandCenterResetAppliedCallback(place);
        device->AddHandCenterResetRequestedCallback(place);
    }
    PlaceAtStartingPose(handIndex);
    return true;
}

// ---- Settings ------------------------------------------------------------------

void HandGestureGizmo::BindSettings() {
    // Without a settings state nothing is bound and the members keep their values. The listeners
    // hold the state as a plain pointer, so it must still exist whenever one of them runs.
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    std::weak_ptr<HandGestureGizmo> weak = std::static_pointer_cast<HandGestureGizmo>(shared_from_this());
    // Each listener reads its key and hands the value to store while the
    // gizmo lives; an unreadable vector leaves the member as it was.
    auto bindBool = [state, weak](const char* key, auto store) {
        state->AddSettingListener(key, [state, weak, key, store] {
            if (std::shared_ptr<HandGestureGizmo> gizmo = weak.lock()) {
                store(*gizmo, ReadBoolSetting(*state, key));
            }
        });
    };
    auto bindVec3 = [state, weak](const char* key, auto store) {
        state->AddSettingListener(key, [state, weak, key, store] {
            glm::vec3 value;
            if (std::shared_ptr<HandGestureGizmo> gizmo = weak.lock(); gizmo && ReadVec3Setting(*state, key, value)) {
                store(*gizmo, value);
            }
        });
    };
    using G = HandGestureGizmo;
    bindBool(kRenderInDeviceViewKey, [](G& g, bool value) { g.SetRenderInDeviceView(value); });
    // The stores from here on write m_settings directly. Going through the public setters would
    // write the value back to the key it has just been read from.
    bindBool(kEnabledKey, [](G& g, bool value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.enabled = value;
    });
    bindBool(kLeftFollowKey, [](G& g, bool value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.leftHeadposeFollow = value;
    });
    bindBool(kRightFollowKey, [](G& g, bool value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.rightHeadposeFollow = value;
    });
    bindVec3(kLeftPositionKey, [](G& g, const glm::vec3& value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.leftStartingPosition = value;
    });
    bindVec3(kRightPositionKey, [](G& g, const glm::vec3& value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.rightStartingPosition = value;
    });
    // The setting holds Euler angles in degrees and the member a quaternion, so the conversion is
    // done here and not at each placement.
    bindVec3(kLeftRotationKey, [](G& g, const glm::vec3& degrees) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.leftStartingRotation = QuatFromEulerDegrees(degrees);
    });
    bindVec3(kRightRotationKey, [](G& g, const glm::vec3& degrees) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.rightStartingRotation = QuatFromEulerDegrees(degrees);
    });
    bindBool(kClipKey, [](G& g, bool value) {
        std::lock_guard lock(g.m_settingsMutex);
        g.m_settings.clipToMeshingFOV = value;
    });
}

void HandGestureGizmo::BindColorSetting() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    std::weak_ptr<HandGestureGizmo> weak = std::static_pointer_cast<HandGestureGizmo>(shared_from_this());
    // The materials are the render thread's: the colour is applied there, at
    // the next update.
    state->AddSettingListener(kDiffuseColorKey, [state, weak] {
        std::shared_ptr<HandGestureGizmo> gizmo = weak.lock();
        if (!gizmo) {
            return;
        }
        // NaN stands for "not converted": if ConvertTo leaves the colour alone, x is still NaN and
        // the listener returns without raising the flag, so the materials keep their colour.
        glm::vec4 color(std::numeric_limits<float>::quiet_NaN());
        ProtoUtils::ConvertTo(state->GetValueOrDefault(kDiffuseColorKey), &color);
        if (std::isnan(color.x)) {
            return;
        }
        {
            std::lock_guard lock(gizmo->m_settingsMutex);
            gizmo->m_pendingColor = color;
        }
        gizmo->m_colorPending.store(true);
    });
}

void HandGestureGizmo::ApplyPendingColor() {
    // The flag is lowered before the colour is read. A listener that stores another colour in
    // between raises it again, and the next update applies that colour; lowering the flag
    // afterwards could wipe out the signal.
    if (!m_colorPending.exchange(false)) {
        return;
    }
    glm::vec4 color;
    {
        std::lock_guard lock(m_settingsMutex);
        color = m_pendingColor;
    }
    if (std::shared_ptr<MeshNode> model = GetHandModel()) {
        for (const std::shared_ptr<Material>& material : model->GetMaterials()) {
            if (material) {
                material->SetDiffuse(color);
            }
        }
    }
}

void HandGestureGizmo::WriteBool(const char* key, bool value) {
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(key, value);
    }
}

void HandGestureGizmo::WriteVec3(const char* key, const glm::vec3& value) {
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(key, {value.x, value.y, value.z});
    }
}

// The pattern of the setters below: change the member under the lock, release it, then write the
// setting. The listener for the same key takes m_settingsMutex as well, so if the state calls
// listeners from within SetBool, writing under the lock could deadlock.
void HandGestureGizmo::SetGizmoEnabled(bool enabled) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.enabled = enabled;
    }
    WriteBool(kEnabledKey, enabled);
}

void HandGestureGizmo::SetClipToMeshingFOV(bool clip) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.clipToMeshingFOV = clip;
    }
    WriteBool(kClipKey, clip);
}

void HandGestureGizmo::SetLeftHeadposeFollow(bool follow) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.leftHeadposeFollow = follow;
    }
    WriteBool(kLeftFollowKey, follow);
}

void HandGestureGizmo::SetRightHeadposeFollow(bool follow) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.rightHeadposeFollow = follow;
    }
    WriteBool(kRightFollowKey, follow);
}

void HandGestureGizmo::SetLeftStartingPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.leftStartingPosition = position;
    }
    WriteVec3(kLeftPositionKey, position);
}

void HandGestureGizmo::SetRightStartingPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_settings.rightStartingPosition = position;
    }
    WriteVec3(kRightPositionKey, position);
}

// Takes the rotation in both forms, so each overload converts only the one it was not given. The
// quaternion is kept for placement and the degrees go to the setting, so the two must describe the
// same rotation.
void HandGestureGizmo::StoreStartingRotation(bool left, const glm::quat& rotation, const glm::vec3& degrees) {
    {
        std::lock_guard lock(m_settingsMutex);
        (left ? m_settings.leftStartingRotation : m_settings.rightStartingRotation) = rotation;
    }
    WriteVec3(left ? kLeftRotationKey : kRightRotationKey, degrees);
}

// The member holds the caller's quaternion until the setting's listener replaces it with one
// rebuilt from the degrees, which can differ slightly through rounding.
void HandGestureGizmo::SetLeftStartingRotation(const glm::quat& rotation) {
    StoreStartingRotation(true, rotation, QuatToEulerDegrees(rotation));
}

void HandGestureGizmo::SetRightStartingRotation(const glm::quat& rotation) {
    StoreStartingRotation(false, rotation, QuatToEulerDegrees(rotation));
}

void HandGestureGizmo::SetLeftStartingRotation(const glm::vec3& degrees) {
    StoreStartingRotation(true, QuatFromEulerDegrees(degrees), degrees);
}

void HandGestureGizmo::SetRightStartingRotation(const glm::vec3& degrees) {
    StoreStartingRotation(false, QuatFromEulerDegrees(degrees), degrees);
}

bool HandGestureGizmo::IsGizmoEnabled() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.enabled;
}

bool HandGestureGizmo::GetClipToMeshingFOV() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.clipToMeshingFOV;
}

bool HandGestureGizmo::GetLeftHeadposeFollow() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.leftHeadposeFollow;
}

bool HandGestureGizmo::GetRightHeadposeFollow() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.rightHeadposeFollow;
}

// The copy is made under the lock, so it cannot mix coordinates from two different positions.
glm::vec3 HandGestureGizmo::GetLeftStartingPosition() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.leftStartingPosition;
}

glm::vec3 HandGestureGizmo::GetRightStartingPosition() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.rightStartingPosition;
}

glm::quat HandGestureGizmo::GetLeftStartingRotation() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.leftStartingRotation;
}

glm::quat HandGestureGizmo::GetRightStartingRotation() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings.rightStartingRotation;
}

// Index 0 is the left hand and 1 the right. For any other index this gives zero and
// GetStartingRotation the identity, so PlaceRelativeToHead would aim at the head pose itself.
glm::vec3 HandGestureGizmo::GetStartingPosition() const {
    switch (m_handIndex.load()) {
    case 0: return GetLeftStartingPosition();
    case 1: return GetRightStartingPosition();
    default: return glm::vec3(0.0f);
    }
}

glm::quat HandGestureGizmo::GetStartingRotation() const {
    switch (m_handIndex.load()) {
    case 0: return GetLeftStartingRotation();
    case 1: return GetRightStartingRotation();
    default: return kIdentity;
    }
}

bool HandGestureGizmo::GetHeadposeFollow() {
    switch (m_handIndex.load()) {
    case 0: return GetLeftHeadposeFollow();
    case 1: return GetRightHeadposeFollow();
    default: return false;
    }
}

void HandGestureGizmo::SetHeadposeFollow(bool follow) {
    switch (m_handIndex.load()) {
    case 0: SetLeftHeadposeFollow(follow); break;
    case 1: SetRightHeadposeFollow(follow); break;
    default: break;
    }
}

// ---- Device ----------------------------------------------------------------------

std::shared_ptr<HandGestureTracker> HandGestureGizmo::GetTracker() const {
    return std::dynamic_pointer_cast<HandGestureTracker>(LockTracker());
}

std::shared_ptr<MeshNode> HandGestureGizmo::GetHandModel() const {
    return m_handModel.Load();
}

// While clipping is on and a frustum is set, the next UpdateGizmo replaces the value given here
// with the result of its clip test.
void HandGestureGizmo::SetHandTracked(bool tracked) {
    if (std::shared_ptr<sd::HandTrackingSparseDevice> device = m_device.lock()) {
        device->SetHandTracked(m_handIndex.load(), tracked);
    }
}

std::shared_ptr<TransformDispatcher> HandGestureGizmo::HandCenterDispatcher() const {
    std::shared_ptr<sd::HandTrackingSparseDevice> device = m_device.lock();
    return device ? device->GetHandCenterDispatcher(m_handIndex.load()) : nullptr;
}

// The device callbacks pass on a hand index; the check keeps the gizmo of hand 0 where it is when
// hand 1 is reset.
void HandGestureGizmo::PlaceAtStartingPose(uint8_t handIndex) {
    if (handIndex == m_handIndex.load()) {
        GizmoNode::PlaceAtStartingPose();
    }
}

// The starting pose is an offset in the head's frame, so the head's rotation is applied before its
// position is added. With the head at (0, 1.5, 0) turned 180 degrees about y, a starting position
// of (0.2, 0, -0.4) becomes (-0.2, 0, 0.4), and the hand goes to (-0.2, 1.5, 0.4).
void HandGestureGizmo::PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) {
    const glm::vec3 startingPosition = GetStartingPosition();
    const glm::quat startingRotation = GetStartingRotation();
    // Without the raised flag the two setters would move only the node, and the device would not
    // hear of the new pose.
    ScopedUserEdit edit(*this);
    SetWorldPosition(headPosition + headRotation * startingPosition);
    SetWorldRotation(headRotation * startingRotation);
}

// Outside a user edit this moves the node itself. During one it leaves the node alone and moves
// the device's hand centre by the difference: going from x 0.1 to a requested 0.3 sends 0.2. With
// no dispatcher the edit is dropped.
void HandGestureGizmo::SetLocalPosition(const glm::vec3& position) {
    if (!IsUserEdit()) {
        GizmoNode::SetLocalPosition(position);
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = HandCenterDispatcher()) {
        dispatcher->MovePosition(position - GetLocalPosition());
    }
}

// The same split as for the local position, with the difference taken between two world positions.
void HandGestureGizmo::SetWorldPosition(const glm::vec3& position) {
    if (!IsUserEdit()) {
        GizmoNode::SetWorldPosition(position);
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = HandCenterDispatcher()) {
        dispatcher->MovePosition(position - GetWorldPosition());
    }
}

// The dispatcher takes a relative turn, so the target is first reduced to the rotation that leads
// to it from the current one.
void HandGestureGizmo::SetLocalRotation(const glm::quat& rotation) {
    if (!IsUserEdit()) {
        GizmoNode::SetLocalRotation(rotation);
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = HandCenterDispatcher()) {
        dispatcher->RotateOrientation(RotationDelta(rotation, GetLocalRotation()));
    }
}

void HandGestureGizmo::SetWorldRotation(const glm::quat& rotation) {
    if (!IsUserEdit()) {
        GizmoNode::SetWorldRotation(rotation);
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = HandCenterDispatcher()) {
        dispatcher->RotateOrientation(RotationDelta(rotation, GetWorldRotation()));
    }
}

// ---- Per frame -------------------------------------------------------------------

bool HandGestureGizmo::UpdateGizmo(int64_t frameTimeMs) {
    // The base update comes first so that the clip test reads the world position it leaves behind.
    // Its result is returned as it is: a new colour or tracked state does not count as a change.
    const bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    ApplyPendingColor();
    // The test result is sent to the device on each update, so a hand that comes back inside the
    // frustum is tracked again. With clipping off or no frustum, the tracked state is not touched
    // here.
    if (GetClipToMeshingFOV() && m_meshingFrustum) {
        std::shared_ptr<sd::HandTrackingSparseDevice> device = m_device.lock();
        if (device) {
            // A point on a plane counts as inside.
            device->SetHandTracked(m_handIndex.load(), PointInFrustum(GetWorldPosition(), m_meshingFrustum->GetPlanes()));
        }
    }
    return changed;
}

// The base test comes first, so the warning is logged only when the base would have drawn the
// node. The enabled setting is checked here and not in UpdateGizmo or the pose setters, so a
// disabled gizmo can still be moved.
bool HandGestureGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized.load()) {
        LOG_WARNING("Sub components are not initialized for HandGestureGizmo");
        return false;
    }
    return IsGizmoEnabled();
}

}  // namespace qv
