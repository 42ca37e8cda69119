// InputControllerGizmo: settings, the controller model and its tint, the
// placement at the starting pose and moves of the controller.
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include <channels/transformdispatcher.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <logging/logger.h>
#include <utils/mathutils.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

constexpr const char* kGizmoName = "InputControllerGizmo";
constexpr const char* kControllerSubComponent = "Control";
constexpr const char* kControllerEnabledKey = "InputControllerGizmoEnabled";
constexpr const char* kPrimaryMaterialIndexKey = "InputControllerGizmoPrimaryMaterialIndex";
// The arrays of two are indexed by controller, 0 or 1. An index taken from m_controllerIndex must
// be checked before it is used on them, because InitGizmo accepts any value.
constexpr const char* kColorKeys[2] = {"InputController0Color", "InputController1Color"};
constexpr const char* kHeadposeFollowKeys[2] = {"InputController0HeadposeFollow", "InputController1HeadposeFollow"};
constexpr const char* kStartingPositionKeys[2] = {"InputController0StartingPosition",
                                                  "InputController1StartingPosition"};
constexpr const char* kStartingRotationKeys[2] = {"InputController0StartingRotation",
                                                  "InputController1StartingRotation"};

std::vector<float> ToList(const glm::vec3& value) { return {value.x, value.y, value.z}; }

// An integer setting of another type reads as 0.
int32_t ReadIntSetting(cfg::ConfigurationState& state, const char* key) {
    const cfg::Variant value = state.GetValueOrDefault(key);
    return value.has_int_value() ? static_cast<int32_t>(value.int_value()) : 0;
}

bool ControllerDiffers(const glm::vec3& a, const glm::vec3& b) {
    // A NaN component differs from everything.
    return !(a.x == b.x && a.y == b.y && a.z == b.z);
}

}  // namespace

// Only flags are set here. The rest waits for InitGizmo, which calls shared_from_this and so needs
// the gizmo to be owned by a shared_ptr.
InputControllerGizmo::InputControllerGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, kGizmoName, id) {
    SetNodeType(NodeType::InputControllerGizmo);
    SetUseLighting(true);
    SetUseReplacementShaders(true);
    SetRenderInDeviceView(true);
}

InputControllerGizmo::~InputControllerGizmo() = default;

// Order matters: the tracker, index and device are stored first, then the settings are bound, the
// model is loaded, the gizmo is named and the callbacks are added; the tint and first placement
// rely on all of these. A null tracker fails before anything has changed, but a model that does
// not load fails with the tracker and listeners already set.
bool InputControllerGizmo::InitGizmo(std::shared_ptr<InputControllerTracker> tracker,
                                     std::weak_ptr<sd::InputSparseDevice> inputDevice, uint32_t controllerIndex) {
    if (!tracker) {
        return false;
    }
    SetTracker(std::move(tracker));
    m_controllerIndex.store(controllerIndex);
    m_inputDevice = std::move(inputDevice);

    // The model root binds the model's placement settings.
    const std::shared_ptr<NodeBase> modelRoot = MakeModelRoot();
    Scene* scene = GetScene();
    // BindSettings uses the configuration state without a null check, so the check is made here.
    // Without a state the gizmo still works from its stored members.
    if (SettingsOf(scene) != nullptr) {
        BindSettings();
    }
    if (!GizmoUtils::LoadGizmoSubComponent(scene, kGizmoName, kControllerSubComponent, modelRoot,
                                           NodeType::InputControllerGizmo, GizmoUtils::ShadingOf(*this, false), false,
                                           true)) {
        LOG_ERROR("Failed to load %s %s sub component", GetName().c_str(), kControllerSubComponent);
        return false;
    }
    // The last child of the root is taken as the loaded model. If it is not a MeshNode, the
    // pointer is null, MakeTintableMaterial returns early and the controller goes untinted, yet
    // initialisation still succeeds.
    m_meshNodes[0] = std::dynamic_pointer_cast<MeshNode>(modelRoot->GetLastChild().lock());
    // CheckRender refuses to draw until this is set, so it comes after the model has loaded.
    m_subComponentsInitialized.store(true);
    // Gives names such as InputControllerGizmo0. It has to come before MakeTintableMaterial, which
    // builds the material's name from it.
    SetName(kGizmoName + std::to_string(controllerIndex));

    // The device's callbacks hold the gizmo weakly: a reset after the gizmo
    // left the scene does nothing.
    if (std::shared_ptr<sd::InputSparseDevice> device = m_inputDevice.lock()) {
        const std::weak_ptr<InputControllerGizmo> self =
            std::static_pointer_cast<InputControllerGizmo>(shared_from_this());
        // One function serves both callbacks. The index it receives goes to PlaceAtStartingPose,
        // which ignores any controller but its own.
        const auto place = [self](uint32_t index) {
            if (std::shared_ptr<InputControllerGizmo> gizmo = self.lock()) {
                gizmo->PlaceAtStartingPose(index);
            }
        };
        device->AddResetAppliedCallback(controllerIndex, place);
        device->AddResetRequestedCallback(controllerIndex, place);
    }
    MakeTintableMaterial();
    PlaceAtStartingPose(controllerIndex);
    return true;
}

// Call it once the gizmo is owned by a shared_ptr and only when a configuration state exists. Each
// listener takes the mutex just for the assignment, after the setting has been read, so the mutex
// is never held during a read of the state.
void InputControllerGizmo::BindSettings() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    const std::weak_ptr<InputControllerGizmo> self =
        std::static_pointer_cast<InputControllerGizmo>(shared_from_this());
    // Each listener reads its key and stores it while the gizmo lives.
    const auto bind = [state, self](const char* key, std::function<void(InputControllerGizmo&)> apply) {
        state->AddSettingListener(key, [self, apply = std::move(apply)] {
            if (std::shared_ptr<InputControllerGizmo> gizmo = self.lock()) {
                apply(*gizmo);
            }
        });
    };
    bind(kControllerEnabledKey, [state](InputControllerGizmo& gizmo) {
        const bool enabled = ReadBoolSetting(*state, kControllerEnabledKey);
        std::lock_guard lock(gizmo.m_settingsMutex);
        gizmo.m_gizmoEnabled = enabled;
    });
    // The index is stored unchecked. It is compared with the model's number of materials in
    // MakeTintableMaterial, when that count is known.
    bind(kPrimaryMaterialIndexKey, [state](InputControllerGizmo& gizmo) {
        const int32_t index = ReadIntSetting(*state, kPrimaryMaterialIndexKey);
        std::lock_guard lock(gizmo.m_settingsMutex);
        gizmo.m_primaryMaterialIndex = index;
    });
    // Settings of both controllers are kept, whichever one this gizmo shows; GetOwnSettings picks
    // the right slot later. The loop variable is captured by value, since a reference would dangle
    // once the loop ends.
    for (uint32_t i = 0; i < 2; ++i) {
        bind(kColorKeys[i], [state, i](InputControllerGizmo& gizmo) {
            glm::vec3 color;
            // When the setting holds no vector, the stored colour stays and the uninitialised
            // local is never used. Positions and rotations below follow the same rule.
            if (ReadVec3Setting(*state, kColorKeys[i], color)) {
                std::lock_guard lock(gizmo.m_settingsMutex);
                gizmo.m_controllers[i].color = color;
            }
        });
    }
    for (uint32_t i = 0; i < 2; ++i) {
        bind(kHeadposeFollowKeys[i], [state, i](InputControllerGizmo& gizmo) {
            const bool follow = ReadBoolSetting(*state, kHeadposeFollowKeys[i]);
            std::lock_guard lock(gizmo.m_settingsMutex);
            gizmo.m_controllers[i].headposeFollow = follow;
        });
    }
    for (uint32_t i = 0; i < 2; ++i) {
        bind(kStartingPositionKeys[i], [state, i](InputControllerGizmo& gizmo) {
            glm::vec3 position;
            if (ReadVec3Setting(*state, kStartingPositionKeys[i], position)) {
                std::lock_guard lock(gizmo.m_settingsMutex);
                gizmo.m_controllers[i].startingPosition = position;
            }
        });
    }
    for (uint32_t i = 0; i < 2; ++i) {
        // The setting holds degrees, while the stored value is a quaternion, ready for
        // PlaceRelativeToHead to multiply.
        bind(kStartingRotationKeys[i], [state, i](InputControllerGizmo& gizmo) {
            glm::vec3 degrees;
            if (ReadVec3Setting(*state, kStartingRotationKeys[i], degrees)) {
                std::lock_guard lock(gizmo.m_settingsMutex);
                gizmo.m_controllers[i].startingRotation = QuatFromEulerDegrees(degrees);
            }
        });
    }
}

// Replaces one material of the model with a copy that belongs to this gizmo, so that UpdateGizmo
// can recolour it without touching the model's own material. It needs the mesh node and the final
// name, and leaves m_tintableMaterial unset if the model has no mesh or no materials.
void InputControllerGizmo::MakeTintableMaterial() {
    const std::shared_ptr<MeshNode>& model = m_meshNodes[0];
    if (!model) {
        return;
    }
    std::vector<std::shared_ptr<Material>> materials = model->GetMaterials();
    int32_t index = GetPrimaryMaterialIndex();
    // Compared unsigned: a negative index is never below the size.
    if (static_cast<size_t>(static_cast<uint32_t>(index)) >= materials.size()) {
        if (materials.empty()) {
            LOG_WARNING("No primary material found for Input Controller gizmo");
            return;
        }
        index = 0;
        // The fallback is also written to the setting, so the setting names the slot that is
        // really tinted. With an index of 5 and three materials, both become 0.
        SetPrimaryMaterialIndex(0);
    }
    // This is a reference into the vector, not a copy. Its properties must be copied before the
    // slot is overwritten below; after that, primary would refer to the tintable material itself.
    const std::shared_ptr<Material>& primary = materials[static_cast<size_t>(index)];
    const std::string name = GetName() + " Tintable Primary Material";
    Scene* scene = GetScene();
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    // The name contains the controller's index, so the two controllers get separate materials and
    // can show different colours. A material already registered under the name is used as it
    // stands, without copying the primary's properties again.
    std::shared_ptr<Material> tintable = resources ? resources->GetMaterialByName(name) : nullptr;
    if (!tintable) {
        tintable = std::make_shared<Material>(name);
        if (resources) {
            tintable = resources->AddMaterial(tintable);
        }
        // A slot may hold a null material. The new material then keeps its own defaults.
        if (primary) {
            tintable->CopyProperties(*primary);
        }
    }
    m_tintableMaterial = tintable;
    materials[static_cast<size_t>(index)] = tintable;
    // The vector is a local copy, so the swapped slot reaches the model only through this call.
    model->SetMaterials(std::move(materials));
}

// The device is held weakly and looked up on each call. When it is gone the result is null, and
// the moves and placements that ask for it do nothing.
std::shared_ptr<TransformDispatcher> InputControllerGizmo::GetDispatcher() {
    std::shared_ptr<sd::InputSparseDevice> device = m_inputDevice.lock();
    return device ? device->GetTransformDispatcher(m_controllerIndex.load()) : nullptr;
}

// Filters by index because the reset callbacks pass one in: a call for controller 1 leaves the
// gizmo of controller 0 where it is.
void InputControllerGizmo::PlaceAtStartingPose(uint32_t controllerIndex) {
    if (controllerIndex == m_controllerIndex.load()) {
        GizmoNode::PlaceAtStartingPose();
    }
}

// The settings are copied first, so the mutex is free again before the dispatcher is called, and
// the position and rotation come from the same moment.
void InputControllerGizmo::PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) {
    const ControllerSettings own = GetOwnSettings();
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetDispatcher()) {
        // With the head unrotated at (0, 1.6, 0), a starting position of (0.2, -0.3, -0.4) gives
        // (0.2, 1.3, -0.4). When the head turns, the offset turns with it, and the starting
        // rotation applies before the head's.
        dispatcher->SetTransform(headPosition + headRotation * own.startingPosition,
                                 headRotation * own.startingRotation);
    }
}

// During manipulation the request becomes a relative move of the device's controller, and the node
// is not written here. From (0, 1, 0) to (0, 1.5, 0), the dispatcher gets (0, 0.5, 0).
void InputControllerGizmo::SetLocalPosition(const glm::vec3& position) {
    if (!IsManipulated()) {
        GizmoNode::SetLocalPosition(position);
        return;
    }
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetDispatcher()) {
        const glm::vec3 current = GetLocalPosition();
        // An unchanged position sends nothing, so the dispatcher is not given empty moves.
        if (ControllerDiffers(position, current)) {
            dispatcher->MovePosition(position - current);
        }
    }
}

// Same split as SetLocalPosition: the node is written directly unless it is being manipulated, in
// which case only the turn from the present rotation to the wanted one is sent.
void InputControllerGizmo::SetLocalRotation(const glm::quat& rotation) {
    if (!IsManipulated()) {
        GizmoNode::SetLocalRotation(rotation);
        return;
    }
    std::shared_ptr<TransformDispatcher> dispatcher = GetDispatcher();
    if (!dispatcher) {
        return;
    }
    const glm::quat current = GetLocalRotation();
    // An exact match needs no turn. A NaN component fails the test and carries on to the checks
    // below, which turn it into the identity.
    if (rotation.x == current.x && rotation.y == current.y && rotation.z == current.z && rotation.w == current.w) {
        return;
    }
    // The conjugate over the squared length is the inverse for any non-zero quaternion. Comparing
    // with > 0 is false for zero and for NaN alike, so both fall back to the identity.
    const float lengthSquared = glm::dot(current, current);
    glm::quat turn = lengthSquared > 0.0f ? rotation * (glm::conjugate(current) / lengthSquared)
                                          : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Normalised so that a non-unit input does not pass its scale on to the dispatcher. A product
    // of length zero or NaN cannot be normalised and also becomes the identity.
    turn = glm::length(turn) > 0.0f ? glm::normalize(turn) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    dispatcher->RotateOrientation(turn);
}

// The three tests run from general to specific: the base's, then whether the model is loaded, then
// the enabled setting. The warning thus appears only when the base would have drawn the gizmo.
bool InputControllerGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized.load()) {
        LOG_WARNING("Sub components are not initialized for InputControllerGizmo");
        return false;
    }
    return IsGizmoEnabled();
}

bool InputControllerGizmo::UpdateGizmo(int64_t frameTimeMs) {
    const bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    if (m_tintableMaterial) {
        // The colour is read on each update, so the setters and listeners only have to store it,
        // and a new tint shows after the next update. Settings have no alpha, so it is fixed at 1.
        // The return value reports only the base's changes, not the tint.
        m_tintableMaterial->SetDiffuse(glm::vec4(GetColor(), 1.0f));
    }
    return changed;
}

// Null when there is no tracker or it is not an InputControllerTracker, so callers must check the
// result.
std::shared_ptr<InputControllerTracker> InputControllerGizmo::GetTracker() const {
    return std::dynamic_pointer_cast<InputControllerTracker>(LockTracker());
}

// ---- Settings -----------------------------------------------------------------

InputControllerGizmo::ControllerSettings InputControllerGizmo::GetOwnSettings() {
    const uint32_t index = m_controllerIndex.load();
    // Only slots 0 and 1 exist. A gizmo with index 2, for example, gets white and otherwise
    // default settings, and reads nothing shared, so no lock is needed.
    if (index > 1) {
        ControllerSettings other;
        other.color = glm::vec3(1.0f);
        return other;
    }
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[index];
}

bool InputControllerGizmo::GetHeadposeFollow() { return GetOwnSettings().headposeFollow; }

// Has no effect for an index above 1, which has neither a slot nor a key. The check is made here
// because SetHeadposeFollowOf uses the index as it comes.
void InputControllerGizmo::SetHeadposeFollow(bool follow) {
    const uint32_t index = m_controllerIndex.load();
    if (index <= 1) {
        SetHeadposeFollowOf(index, follow);
    }
}

void InputControllerGizmo::SetGizmoEnabled(bool enabled) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_gizmoEnabled = enabled;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kControllerEnabledKey, enabled);
    }
}

// Stores any value, including a negative one. It does not move the tint to another slot by itself,
// since only MakeTintableMaterial reads the index to choose one.
void InputControllerGizmo::SetPrimaryMaterialIndex(int32_t index) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_primaryMaterialIndex = index;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetInt(kPrimaryMaterialIndexKey, index);
    }
}

// The index must be 0 or 1: it goes unchecked into both m_controllers and the key array. The same
// holds for the other setters that take an index.
void InputControllerGizmo::SetColor(uint32_t index, const glm::vec3& color) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_controllers[index].color = color;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kColorKeys[index], ToList(color));
    }
}

void InputControllerGizmo::SetHeadposeFollowOf(uint32_t index, bool follow) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_controllers[index].headposeFollow = follow;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kHeadposeFollowKeys[index], follow);
    }
}

void InputControllerGizmo::SetStartingPosition(uint32_t index, const glm::vec3& position) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_controllers[index].startingPosition = position;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kStartingPositionKeys[index], ToList(position));
    }
}

// The quaternion and the degrees must describe the same rotation. The setting stores the degrees,
// and the listener rebuilds the member from them, so a mismatched pair would end with the rotation
// that the degrees give.
void InputControllerGizmo::SetStartingRotation(uint32_t index, const glm::quat& rotation, const glm::vec3& degrees) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_controllers[index].startingRotation = rotation;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kStartingRotationKeys[index], ToList(degrees));
    }
}

// These wrappers fix the index at 0 or 1, which meets the range that the indexed setters rely on.
void InputControllerGizmo::SetController0Color(const glm::vec3& color) { SetColor(0, color); }
void InputControllerGizmo::SetController1Color(const glm::vec3& color) { SetColor(1, color); }
void InputControllerGizmo::SetController0HeadposeFollow(bool follow) { SetHeadposeFollowOf(0, follow); }
void InputControllerGizmo::SetController1HeadposeFollow(bool follow) { SetHeadposeFollowOf(1, follow); }
void InputControllerGizmo::SetController0StartingPosition(const glm::vec3& position) {
    SetStartingPosition(0, position);
}
void InputControllerGizmo::SetController1StartingPosition(const glm::vec3& position) {
    SetStartingPosition(1, position);
}
// Settings hold degrees, so they are derived from the quaternion here.
void InputControllerGizmo::SetController0StartingRotation(const glm::quat& rotation) {
    SetStartingRotation(0, rotation, QuatToEulerDegrees(rotation));
}
void InputControllerGizmo::SetController1StartingRotation(const glm::quat& rotation) {
    SetStartingRotation(1, rotation, QuatToEulerDegrees(rotation));
}
// The degrees go to the setting exactly as given. Deriving them from the quaternion could replace
// them with other angles for the same rotation.
void InputControllerGizmo::SetController0StartingRotation(const glm::vec3& degrees) {
    SetStartingRotation(0, QuatFromEulerDegrees(degrees), degrees);
}
void InputControllerGizmo::SetController1StartingRotation(const glm::vec3& degrees) {
    SetStartingRotation(1, QuatFromEulerDegrees(degrees), degrees);
}

bool InputControllerGizmo::IsGizmoEnabled() {
    std::lock_guard lock(m_settingsMutex);
    return m_gizmoEnabled;
}

int32_t InputControllerGizmo::GetPrimaryMaterialIndex() {
    std::lock_guard lock(m_settingsMutex);
    return m_primaryMaterialIndex;
}

// The numbered getters read a fixed slot, whichever controller this gizmo stands for. Use GetColor
// and its neighbours below for the gizmo's own values.
glm::vec3 InputControllerGizmo::GetController0Color() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[0].color;
}
glm::vec3 InputControllerGizmo::GetController1Color() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[1].color;
}
bool InputControllerGizmo::GetController0HeadposeFollow() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[0].headposeFollow;
}
bool InputControllerGizmo::GetController1HeadposeFollow() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[1].headposeFollow;
}
glm::vec3 InputControllerGizmo::GetController0StartingPosition() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[0].startingPosition;
}
glm::vec3 InputControllerGizmo::GetController1StartingPosition() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[1].startingPosition;
}
glm::quat InputControllerGizmo::GetController0StartingRotation() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[0].startingRotation;
}
glm::quat InputControllerGizmo::GetController1StartingRotation() {
    std::lock_guard lock(m_settingsMutex);
    return m_controllers[1].startingRotation;
}

glm::vec3 InputControllerGizmo::GetColor() { return GetOwnSettings().color; }
// Each of these calls takes its own copy of the settings. Code that needs a matching position and
// rotation should call GetOwnSettings once, as PlaceRelativeToHead does, because a write may fall
// between two calls.
glm::vec3 InputControllerGizmo::GetStartingPosition() { return GetOwnSettings().startingPosition; }
glm::quat InputControllerGizmo::GetStartingRotation() { return GetOwnSettings().startingRotation; }

}  // namespace qv
