// SceneViewCamera: its settings, their listeners, setters and getters.
#include <dorvalescene/camera/sceneviewcamera.h>

#include <algorithm>
#include <functional>

#include <glm/trigonometric.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

namespace {

// Keeps the camera's movement, zoom, colour and pose values in step with the scene's
// ConfigurationState. RegisterSettings hooks a listener to each key and then loads the two
// velocities, which bound each other and so need a start of their own. A changed setting runs a
// listener that reads the value, corrects it where it has bounds, stores it under m_stateMutex and
// writes a corrected value back. A setter stores its value first and then writes the setting.
// m_stateMutex is let go before a setting is written, because the listeners take it too.
constexpr const char* kRotationKey = "SceneViewCameraRotation";
constexpr const char* kPositionKey = "SceneViewCameraPosition";
constexpr const char* kSettingsClearColorKey = "SceneViewClearColor";
constexpr const char* kAccelerationKey = "MovementAcceleration";
constexpr const char* kAccelerateMultiplierKey = "AccelerateMultiplier";
constexpr const char* kInitialVelocityKey = "MovementInitialVelocity";
constexpr const char* kMaxVelocityKey = "MovementMaxVelocity";
constexpr const char* kRotationSensitivityKey = "RotationSensitivity";
constexpr const char* kPanningXKey = "PanningSensitivityX";
constexpr const char* kPanningYKey = "PanningSensitivityY";
constexpr const char* kDragZoomKey = "DragZoomSensitivity";
constexpr const char* kScrollKey = "ScrollSensitivity";
constexpr const char* kPivotPointEnabledKey = "SceneViewPivotPointEnabled";

float ScrollDamping(float sensitivity) {
    return (100.0f - sensitivity) / 100.0f * 2.0f + 1.001f;
}

}  // namespace

void SceneViewCamera::RegisterSettings() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    // weak_from_this() is expired inside a constructor or for an object no shared pointer owns, so
    // this call cannot move into the constructor. Leaving here also skips InitVelocities, so
    // m_velocitiesInitialized is not set.
    if (weak_from_this().expired()) {
        LOG_ERROR("RegisterSettings failed, camera %s is not held by a shared pointer", GetName().c_str());
        return;
    }
    state->AddSettingListener(kRotationKey, WeakListener(&SceneViewCamera::OnRotationChanged));
    state->AddSettingListener(kPositionKey, WeakListener(&SceneViewCamera::OnPositionChanged));
    state->AddSettingListener(kSettingsClearColorKey, WeakListener(&SceneViewCamera::OnClearColorChanged));
    state->AddSettingListener(kAccelerationKey, WeakListener(&SceneViewCamera::OnMovementAccelerationChanged));
    state->AddSettingListener(kAccelerateMultiplierKey, WeakListener(&SceneViewCamera::OnAccelerateMultiplierChanged));
    state->AddSettingListener(kInitialVelocityKey, WeakListener(&SceneViewCamera::OnInitialVelocityChanged));
    state->AddSettingListener(kMaxVelocityKey, WeakListener(&SceneViewCamera::OnMaxVelocityChanged));
    state->AddSettingListener(kRotationSensitivityKey, WeakListener(&SceneViewCamera::OnRotationSensitivityChanged));
    state->AddSettingListener(kPanningXKey, WeakListener(&SceneViewCamera::OnPanningSensitivityXChanged));
    state->AddSettingListener(kPanningYKey, WeakListener(&SceneViewCamera::OnPanningSensitivityYChanged));
    state->AddSettingListener(kDragZoomKey, WeakListener(&SceneViewCamera::OnDragZoomSensitivityChanged));
    state->AddSettingListener(kScrollKey, WeakListener(&SceneViewCamera::OnScrollSensitivityChanged));
    state->AddSettingListener(kPivotPointEnabledKey, WeakListener(&SceneViewCamera::OnPivotPointEnabledChanged));
    // Loads both velocities together, since each is the other's bound; until it is done their two
    // listeners return without storing anything.
    InitVelocities();
}

void SceneViewCamera::InitVelocities() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    const float initial = ReadFloatSetting(*state, kInitialVelocityKey);
    const float maximum = ReadFloatSetting(*state, kMaxVelocityKey);
    // The maximum gives way to the initial velocity, and neither may be negative: initial 5 with
    // maximum 3 becomes 5 and 5, initial -2 with maximum -1 becomes 0 and 0. The maximum has to be
    // worked out first, as the initial velocity is capped by it.
    const float correctedMaximum = std::max(std::max(initial, maximum), 0.0f);
    const float correctedInitial = std::min(std::max(initial, 0.0f), correctedMaximum);
    {
        // The lock ends before the writes below, whose listeners take the same mutex.
        std::lock_guard lock(m_stateMutex);
        m_maxVelocity = correctedMaximum;
        m_initialVelocity = correctedInitial;
    }
    // The listeners ignore these writes: the velocities are not initialised
    // yet.
    if (correctedMaximum != maximum) {
        state->SetFloat(kMaxVelocityKey, correctedMaximum);
    }
    if (correctedInitial != initial) {
        state->SetFloat(kInitialVelocityKey, correctedInitial);
    }
    std::lock_guard lock(m_stateMutex);
    m_velocitiesInitialized = true;
}

// Stores the setting's Euler angles, in degrees, as a quaternion: (0, 90, 0) becomes w and y of
// about 0.707 with x and z 0. It changes the configured rotation alone.
void SceneViewCamera::OnRotationChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // A value that is no vector of three is logged and reads as no turn.
    glm::vec3 degrees(0.0f);
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kRotationKey), &degrees);
    std::lock_guard lock(m_stateMutex);
    m_configuredRotation = glm::quat(glm::radians(degrees));
}

void SceneViewCamera::OnPositionChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // Starts from the position held now, where the rotation starts from zero, so a conversion that
    // writes nothing leaves the position as it was. The getter locks m_stateMutex itself and so
    // has to run before the lock below.
    glm::vec3 position = GetSceneViewCameraPosition();
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kPositionKey), &position);
    std::lock_guard lock(m_stateMutex);
    m_configuredPosition = position;
}

void SceneViewCamera::OnClearColorChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    glm::vec3 color = GetSceneViewClearColor();
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kSettingsClearColorKey), &color);
    {
        std::lock_guard lock(m_stateMutex);
        m_clearColor = color;
    }
    // The lock is already released here. The setting holds three components, so alpha is fixed at
    // 1. SetSceneViewClearColor does not make this call; its colour gets here through the setting
    // it writes.
    SetClearColor(glm::vec4(color, 1.0f));
}

// A negative acceleration is stored as 0 and written back, so that the setting shows what is in
// force: -3 becomes 0. If that write runs this listener again, it finds 0, has nothing to correct
// and writes no more.
void SceneViewCamera::OnMovementAccelerationChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kAccelerationKey);
    const float corrected = std::max(value, 0.0f);
    {
        std::lock_guard lock(m_stateMutex);
        m_movementAcceleration = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kAccelerationKey, corrected);
    }
}

void SceneViewCamera::OnAccelerateMultiplierChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kAccelerateMultiplierKey);
    std::lock_guard lock(m_stateMutex);
    m_accelerateMultiplier = value;
}

// Holds the initial velocity between 0 and the current maximum: with a maximum of 10, 15 becomes
// 10 and -4 becomes 0. The velocity that was changed gives way here, so the maximum is not raised
// to fit.
void SceneViewCamera::OnInitialVelocityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kInitialVelocityKey);
    float corrected = value;
    {
        std::lock_guard lock(m_stateMutex);
        // InitVelocities has not finished: m_maxVelocity may not be loaded yet, and capping by it
        // could overwrite a good setting.
        if (!m_velocitiesInitialized) {
            return;
        }
        corrected = std::min(std::max(value, 0.0f), m_maxVelocity);
        m_initialVelocity = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kInitialVelocityKey, corrected);
    }
}

// Mirror of OnInitialVelocityChanged: a maximum below the initial velocity is lifted to it, rather
// than the initial velocity lowered. With an initial velocity of 4, a maximum set to 2 is stored
// and written back as 4.
void SceneViewCamera::OnMaxVelocityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kMaxVelocityKey);
    float corrected = value;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_velocitiesInitialized) {
            return;
        }
        corrected = std::max(std::max(value, m_initialVelocity), 0.0f);
        m_maxVelocity = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kMaxVelocityKey, corrected);
    }
}

void SceneViewCamera::OnRotationSensitivityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kRotationSensitivityKey);
    const float corrected = std::max(value, 0.0f);
    {
        std::lock_guard lock(m_stateMutex);
        m_rotationSensitivity = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kRotationSensitivityKey, corrected);
    }
}

// Neither panning sensitivity is clamped, so the sign given in the setting is kept and there is
// nothing to write back.
void SceneViewCamera::OnPanningSensitivityXChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kPanningXKey);
    std::lock_guard lock(m_stateMutex);
    m_panningSensitivityX = value;
}

void SceneViewCamera::OnPanningSensitivityYChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kPanningYKey);
    std::lock_guard lock(m_stateMutex);
    m_panningSensitivityY = value;
}

void SceneViewCamera::OnDragZoomSensitivityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kDragZoomKey);
    std::lock_guard lock(m_stateMutex);
    m_dragZoomSensitivity = value;
}

void SceneViewCamera::OnScrollSensitivityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloatSetting(*state, kScrollKey);
    std::lock_guard lock(m_stateMutex);
    m_scrollSensitivity = value;
    // Derived from the sensitivity, so any code that sets m_scrollSensitivity has to set this
    // under the same lock, as SetScrollSensitivity does.
    m_scrollDamping = ScrollDamping(value);
}

void SceneViewCamera::OnPivotPointEnabledChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const bool enabled = ReadBoolSetting(*state, kPivotPointEnabledKey);
    {
        std::lock_guard lock(m_stateMutex);
        m_pivotPointEnabled = enabled;
    }
    GetPivotPoint()->SetEnabled(enabled);
    // Hands the offset back unchanged, so what matters is that SetPivotOffset runs again once the
    // pivot point has its new enabled state.
    SetPivotOffset(GetPivotOffset());
}

// Setters that write their setting.

namespace {

// Without settings nothing is written, and the setters below then change only their member.
void WriteFloat(Scene* scene, const char* key, float value) {
    if (cfg::ConfigurationState* state = SettingsOf(scene)) {
        state->SetFloat(key, value);
    }
}

void WriteVector(Scene* scene, const char* key, const glm::vec3& value) {
    if (cfg::ConfigurationState* state = SettingsOf(scene)) {
        state->SetFloatList(key, {value.x, value.y, value.z});
    }
}

}  // namespace

// Stores the value as given; the cut to 0 is made in OnMovementAccelerationChanged. The member is
// set first, so a getter called straight after sees it even when there are no settings. The
// setters below follow the same steps.
void SceneViewCamera::SetMovementAcceleration(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_movementAcceleration = value;
    }
    WriteFloat(GetScene(), kAccelerationKey, value);
}

void SceneViewCamera::SetAccelerateMultiplier(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_accelerateMultiplier = value;
    }
    WriteFloat(GetScene(), kAccelerateMultiplierKey, value);
}

void SceneViewCamera::SetMovementInitialVelocity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_initialVelocity = value;
    }
    WriteFloat(GetScene(), kInitialVelocityKey, value);
}

// OnMaxVelocityChanged may lift the value to the initial velocity, so the order of two calls
// matters while the listeners run. To go from 1 and 5 to 8 and 10, set the maximum first;
// otherwise the initial velocity is capped at 5.
void SceneViewCamera::SetMovementMaxVelocity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_maxVelocity = value;
    }
    WriteFloat(GetScene(), kMaxVelocityKey, value);
}

void SceneViewCamera::SetRotationSensitivity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_rotationSensitivity = value;
    }
    WriteFloat(GetScene(), kRotationSensitivityKey, value);
}

void SceneViewCamera::SetPanningSensitivityX(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_panningSensitivityX = value;
    }
    WriteFloat(GetScene(), kPanningXKey, value);
}

void SceneViewCamera::SetPanningSensitivityY(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_panningSensitivityY = value;
    }
    WriteFloat(GetScene(), kPanningYKey, value);
}

void SceneViewCamera::SetDragZoomSensitivity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_dragZoomSensitivity = value;
    }
    WriteFloat(GetScene(), kDragZoomKey, value);
}

void SceneViewCamera::SetScrollSensitivity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_scrollSensitivity = value;
        m_scrollDamping = ScrollDamping(value);
    }
    WriteFloat(GetScene(), kScrollKey, value);
}

// Sets the flag and the setting only; the pivot point itself is switched by
// OnPivotPointEnabledChanged.
void SceneViewCamera::SetPivotPointEnabled(bool enabled) {
    {
        std::lock_guard lock(m_stateMutex);
        m_pivotPointEnabled = enabled;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kPivotPointEnabledKey, enabled);
    }
}

void SceneViewCamera::SetSceneViewClearColor(const glm::vec3& color) {
    {
        std::lock_guard lock(m_stateMutex);
        m_clearColor = color;
    }
    WriteVector(GetScene(), kSettingsClearColorKey, color);
}

void SceneViewCamera::SetSceneViewCameraPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredPosition = position;
    }
    WriteVector(GetScene(), kPositionKey, position);
}

// The setting holds Euler angles in degrees, so the quaternion is taken apart for it: a quarter
// turn about x is written as (90, 0, 0). The quaternion the listener builds from that can differ
// in rounding or sign, though it means the same turn.
void SceneViewCamera::SetSceneViewCameraRotation(const glm::quat& rotation) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredRotation = rotation;
    }
    WriteVector(GetScene(), kRotationKey, glm::degrees(glm::eulerAngles(rotation)));
}

// Writes the caller's angles untouched, so 450 stays 450 in the setting, where the overload above
// would write angles taken from the quaternion instead.
void SceneViewCamera::SetSceneViewCameraRotation(const glm::vec3& eulerDegrees) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredRotation = glm::quat(glm::radians(eulerDegrees));
    }
    WriteVector(GetScene(), kRotationKey, eulerDegrees);
}

// Getters.

float SceneViewCamera::GetMovementAcceleration() const {
    // The lock covers this one field: two getters called in a row can straddle a change, so values
    // that belong together may not match.
    std::lock_guard lock(m_stateMutex);
    return m_movementAcceleration;
}

float SceneViewCamera::GetAccelerateMultiplier() const {
    std::lock_guard lock(m_stateMutex);
    return m_accelerateMultiplier;
}

float SceneViewCamera::GetMovementInitialVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_initialVelocity;
}

float SceneViewCamera::GetMovementMaxVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_maxVelocity;
}

float SceneViewCamera::GetRotationSensitivity() const {
    std::lock_guard lock(m_stateMutex);
    return m_rotationSensitivity;
}

float SceneViewCamera::GetPanningSensitivityX() const {
    std::lock_guard lock(m_stateMutex);
    return m_panningSensitivityX;
}

float SceneViewCamera::GetPanningSensitivityY() const {
    std::lock_guard lock(m_stateMutex);
    return m_panningSensitivityY;
}

float SceneViewCamera::GetDragZoomSensitivity() const {
    std::lock_guard lock(m_stateMutex);
    return m_dragZoomSensitivity;
}

float SceneViewCamera::GetScrollSensitivity() const {
    std::lock_guard lock(m_stateMutex);
    return m_scrollSensitivity;
}

// Has no setter or key of its own: it follows the scroll sensitivity through ScrollDamping.
float SceneViewCamera::GetScrollDamping() const {
    std::lock_guard lock(m_stateMutex);
    return m_scrollDamping;
}

glm::vec3 SceneViewCamera::GetSceneViewCameraPosition() const {
    std::lock_guard lock(m_stateMutex);
    return m_configuredPosition;
}

glm::quat SceneViewCamera::GetSceneViewCameraRotation() const {
    std::lock_guard lock(m_stateMutex);
    return m_configuredRotation;
}

glm::vec3 SceneViewCamera::GetSceneViewClearColor() const {
    std::lock_guard lock(m_stateMutex);
    return m_clearColor;
}

bool SceneViewCamera::IsPivotPointEnabled() const {
    std::lock_guard lock(m_stateMutex);
    return m_pivotPointEnabled;
}

// This and the two getters below read state that no key here stands for.
float SceneViewCamera::GetVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_velocity;
}

float SceneViewCamera::GetZoomVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_zoomVelocity;
}

float SceneViewCamera::GetTopDownHeight() const {
    std::lock_guard lock(m_stateMutex);
    return m_topDownHeight;
}

}  // namespace qv
