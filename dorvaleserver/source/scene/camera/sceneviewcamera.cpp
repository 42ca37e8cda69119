// SceneViewCamera: settings, modes, keyboard movement and mouse gestures.
#include <dorvaleserver/scene/camera/sceneviewcamera.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <glm/geometric.hpp>

#include <dorvaleperipheral.pb.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/scene/nodes/gizmos/pivotpoint.h>
#include <dorvaleserver/sceneutils/selectionmanager.h>
#include <logging/logger.h>
#include <sparsedeviceevents.pb.h>
#include <utils/orientation.h>
#include <utils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {

namespace {

// Steers a camera in two modes, top-down and free flight, from keyboard ticks and mouse deltas,
// with its tuning values mirrored in the scene's configuration state. Setters store a value and
// then write the setting; listeners read settings back, correct some of them and write the
// correction. ProcessCameraMovement advances the velocities and the pose once per tick, while
// ProcessMouseMovement picks one gesture per call. Tuning values and saved mode state sit under
// m_stateMutex, which is released before settings are written or the pose is moved, because those
// calls can lead to code that takes locks of its own.
constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;
// Below this the scroll zoom stops.
constexpr float kZoomVelocityEpsilon = 0.0001f;
// Degrees turned per second of velocity by the turning keys.
constexpr float kTurnDegreesPerVelocity = 90.0f;
// These numbers are also cast to sd::SceneViewCameraMode in SendModeChangedEvent, so changing one
// changes what receivers of the event see.
constexpr int kTopDownMode = 0;
constexpr int kFreeFlightMode = 1;

// Each key is used in two places, the setter that writes it and the listener registered in
// RegisterSettings, and both must name the same constant to stay in step.
constexpr const char* kRotationKey = "SceneViewCameraRotation";
constexpr const char* kPositionKey = "SceneViewCameraPosition";
constexpr const char* kClearColorKey = "SceneViewClearColor";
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

const glm::vec3 kWorldUp(0.0f, 1.0f, 0.0f);

// A value of another type is not converted: anything but a float reads as 0, which the callers
// then treat like a configured zero.
float ReadFloat(cfg::ConfigurationState& state, const char* key) {
    const cfg::Variant value = state.GetValueOrDefault(key);
    return value.has_float_value() ? value.float_value() : 0.0f;
}

// Built from half the angle like glm; a degenerate result is no turn.
glm::quat AngleAxis(float degrees, const glm::vec3& axis) {
    // The axis must have unit length, or the result is no pure rotation.
    glm::quat q = glm::angleAxis(degrees * kDegreesToRadians, axis);
    const float length = glm::length(q);
    // Written as a negated comparison so that NaN also lands here: an axis normalised from a zero
    // vector gives a NaN length, for which "greater than" is false.
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return q;
}

// The divisor for the zoom velocity on each tick. Sensitivity 100 gives 1.001, a long glide; 50
// gives 2.001; 0 gives 3.001, a quick stop. The zoom dies out because the divisor is above 1,
// which holds for sensitivities up to 100.
float ScrollDamping(float sensitivity) {
    return (100.0f - sensitivity) / 100.0f * 2.0f + 1.001f;
}

}  // namespace

// The top-down rotation is a pitch of minus 90 degrees, which turns the forward axis, -Z, to point
// straight down and the camera's up axis to point along world -Z.
SceneViewCamera::SceneViewCamera(Scene* scene, const std::string& name, int width, int height,
                                 float fieldOfViewDegrees, float nearPlane, float farPlane)
    : Camera(scene, name, width, height, fieldOfViewDegrees, nearPlane, farPlane),
      m_topDownRotation(glm::vec3(-1.5707964f, 0.0f, 0.0f)) {}

SceneViewCamera::~SceneViewCamera() = default;

// Settings.

void SceneViewCamera::RegisterSettings() {
    cfg::ConfigurationState* state = GetScene() != nullptr ? GetScene()->GetConfigurationState() : nullptr;
    if (state == nullptr) {
        return;
    }
    // The weak pointer is empty until a shared_ptr owns the camera, so this method cannot do its
    // work from the constructor and has to be called afterwards.
    std::weak_ptr<Camera> weak = weak_from_this();
    if (weak.expired()) {
        LOG_ERROR("RegisterSettings failed, camera %s is not held by a shared pointer", GetName().c_str());
        return;
    }
    // The configuration state may outlive the camera: the listeners hold it
    // weakly and do nothing once it is gone.
    auto bind = [weak](void (SceneViewCamera::*handler)()) -> std::function<void()> {
        return [weak, handler]() {
            // The locked pointer keeps the camera alive until the handler returns, even if the
            // last other owner lets go meanwhile. The downcast holds because the weak pointer was
            // taken from this very object.
            if (std::shared_ptr<Camera> self = weak.lock()) {
                (static_cast<SceneViewCamera*>(self.get())->*handler)();
            }
        };
    };
    state->AddSettingListener(kRotationKey, bind(&SceneViewCamera::OnRotationChanged));
    state->AddSettingListener(kPositionKey, bind(&SceneViewCamera::OnPositionChanged));
    state->AddSettingListener(kClearColorKey, bind(&SceneViewCamera::OnClearColorChanged));
    state->AddSettingListener(kAccelerationKey, bind(&SceneViewCamera::OnMovementAccelerationChanged));
    state->AddSettingListener(kAccelerateMultiplierKey, bind(&SceneViewCamera::OnAccelerateMultiplierChanged));
    state->AddSettingListener(kInitialVelocityKey, bind(&SceneViewCamera::OnInitialVelocityChanged));
    state->AddSettingListener(kMaxVelocityKey, bind(&SceneViewCamera::OnMaxVelocityChanged));
    state->AddSettingListener(kRotationSensitivityKey, bind(&SceneViewCamera::OnRotationSensitivityChanged));
    state->AddSettingListener(kPanningXKey, bind(&SceneViewCamera::OnPanningSensitivityXChanged));
    state->AddSettingListener(kPanningYKey, bind(&SceneViewCamera::OnPanningSensitivityYChanged));
    state->AddSettingListener(kDragZoomKey, bind(&SceneViewCamera::OnDragZoomSensitivityChanged));
    state->AddSettingListener(kScrollKey, bind(&SceneViewCamera::OnScrollSensitivityChanged));
    state->AddSettingListener(kPivotPointEnabledKey, bind(&SceneViewCamera::OnPivotPointEnabledChanged));
    // Comes after the registration. Until it finishes, the two velocity listeners return early,
    // since neither value can be clamped against a partner that has not been read yet.
    InitVelocities();
}

// Makes the pair satisfy 0 <= initial <= maximum. On a conflict the maximum is raised: initial 5
// with maximum 3 becomes 5 and 5, while initial -1 with maximum 3 becomes 0 and 3.
void SceneViewCamera::InitVelocities() {
    cfg::ConfigurationState* state = GetScene() != nullptr ? GetScene()->GetConfigurationState() : nullptr;
    if (state == nullptr) {
        return;
    }
    const float initial = ReadFloat(*state, kInitialVelocityKey);
    const float maximum = ReadFloat(*state, kMaxVelocityKey);
    const float correctedMaximum = std::max(std::max(initial, maximum), 0.0f);
    const float correctedInitial = std::min(std::max(initial, 0.0f), correctedMaximum);
    {
        // Both values change under one lock, ahead of the writes below, so the clamped pair is in
        // place whatever those writes set off.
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

void SceneViewCamera::OnRotationChanged() {
    // The scene is not checked for null in the listeners, because RegisterSettings binds them only
    // when there is a scene with a configuration state.
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // A value that is no vector of three is logged and reads as no turn.
    glm::vec3 degrees(0.0f);
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kRotationKey), &degrees);
    std::lock_guard lock(m_stateMutex);
    // The setting holds Euler angles in degrees, while glm builds the quaternion from radians.
    // Only the configured rotation changes here; the live pose takes it up in Reset.
    m_configuredRotation = glm::quat(degrees * kDegreesToRadians);
}

void SceneViewCamera::OnPositionChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // The current position is the starting value, where a rotation starts from zero. The getter
    // takes m_stateMutex itself, so it has to run before the lock below.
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
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kClearColorKey), &color);
    {
        std::lock_guard lock(m_stateMutex);
        m_clearColor = color;
    }
    // This listener is what passes the colour on to the camera's own clear colour, with alpha 1;
    // SetSceneViewClearColor merely stores it and writes the setting.
    SetClearColor(glm::vec4(color, 1.0f));
}

void SceneViewCamera::OnMovementAccelerationChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloat(*state, kAccelerationKey);
    const float corrected = std::max(value, 0.0f);
    {
        std::lock_guard lock(m_stateMutex);
        m_movementAcceleration = corrected;
    }
    // Writing back only on a difference ends the exchange: a value of -2 is stored as 0 and
    // written as 0, and a listener call for that 0 finds nothing left to correct.
    if (corrected != value) {
        state->SetFloat(kAccelerationKey, corrected);
    }
}

void SceneViewCamera::OnAccelerateMultiplierChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // Taken without a clamp. A multiplier below 1 makes shift slow the camera, and it scales the
    // speed cap along with the acceleration.
    const float value = ReadFloat(*state, kAccelerateMultiplierKey);
    std::lock_guard lock(m_stateMutex);
    m_accelerateMultiplier = value;
}

void SceneViewCamera::OnInitialVelocityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloat(*state, kInitialVelocityKey);
    float corrected = value;
    {
        std::lock_guard lock(m_stateMutex);
        // Before InitVelocities has run, m_maxVelocity does not yet reflect its setting, and
        // clamping against it could overwrite a good configured value.
        if (!m_velocitiesInitialized) {
            return;
        }
        // Keeps the initial velocity between 0 and the maximum: with a maximum of 10, a setting of
        // 12 is stored as 10 and written back as 10.
        corrected = std::min(std::max(value, 0.0f), m_maxVelocity);
        m_initialVelocity = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kInitialVelocityKey, corrected);
    }
}

void SceneViewCamera::OnMaxVelocityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloat(*state, kMaxVelocityKey);
    float corrected = value;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_velocitiesInitialized) {
            return;
        }
        // The maximum cannot drop below the initial velocity: with an initial value of 4, a
        // setting of 2 becomes 4. To lower both, lower the initial velocity first.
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
    const float value = ReadFloat(*state, kRotationSensitivityKey);
    // Negative sensitivities become 0 and the setting is corrected to match, as with the
    // acceleration.
    const float corrected = std::max(value, 0.0f);
    {
        std::lock_guard lock(m_stateMutex);
        m_rotationSensitivity = corrected;
    }
    if (corrected != value) {
        state->SetFloat(kRotationSensitivityKey, corrected);
    }
}

void SceneViewCamera::OnPanningSensitivityXChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // Not clamped, so a negative value reverses the horizontal pan in both modes and 0 stops it.
    const float value = ReadFloat(*state, kPanningXKey);
    std::lock_guard lock(m_stateMutex);
    m_panningSensitivityX = value;
}

void SceneViewCamera::OnPanningSensitivityYChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloat(*state, kPanningYKey);
    std::lock_guard lock(m_stateMutex);
    m_panningSensitivityY = value;
}

void SceneViewCamera::OnDragZoomSensitivityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    // Also unclamped: the sign sets which way a drag zooms.
    const float value = ReadFloat(*state, kDragZoomKey);
    std::lock_guard lock(m_stateMutex);
    m_dragZoomSensitivity = value;
}

void SceneViewCamera::OnScrollSensitivityChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const float value = ReadFloat(*state, kScrollKey);
    std::lock_guard lock(m_stateMutex);
    // The damping is derived from the sensitivity and stored with it under the same lock, so a
    // movement tick never pairs one with a stale other.
    m_scrollSensitivity = value;
    m_scrollDamping = ScrollDamping(value);
}

void SceneViewCamera::OnPivotPointEnabledChanged() {
    cfg::ConfigurationState* state = GetScene()->GetConfigurationState();
    if (state == nullptr) {
        return;
    }
    const cfg::Variant value = state->GetValueOrDefault(kPivotPointEnabledKey);
    // A value that is not a bool counts as disabled.
    const bool enabled = value.has_bool_value() && value.bool_value();
    {
        std::lock_guard lock(m_stateMutex);
        m_pivotPointEnabled = enabled;
    }
    GetPivotPoint()->SetEnabled(enabled);
    SetPivotOffset(GetPivotOffset());
}

// Setters that write their setting.

namespace {

// Without a scene or a configuration state the write is skipped silently. The setters have stored
// the value in the member by then, so the camera still works with it.
void WriteFloat(Scene* scene, const char* key, float value) {
    if (cfg::ConfigurationState* state = scene != nullptr ? scene->GetConfigurationState() : nullptr) {
        state->SetFloat(key, value);
    }
}

void WriteVector(Scene* scene, const char* key, const glm::vec3& value) {
    if (cfg::ConfigurationState* state = scene != nullptr ? scene->GetConfigurationState() : nullptr) {
        state->SetFloatList(key, {value.x, value.y, value.z});
    }
}

}  // namespace

// The pattern for the setters below: store under the lock so that getters see the value at once,
// release the lock, then write the setting. Holding the lock across the write could deadlock, as a
// listener run by that write takes the same mutex. Values are stored here as given; limits are
// applied in the listeners.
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

// The clamp against the maximum sits in OnInitialVelocityChanged. To raise both velocities, raise
// the maximum first, or that listener cuts the new initial value down to the old maximum.
void SceneViewCamera::SetMovementInitialVelocity(float value) {
    {
        std::lock_guard lock(m_stateMutex);
        m_initialVelocity = value;
    }
    WriteFloat(GetScene(), kInitialVelocityKey, value);
}

// OnMaxVelocityChanged raises a maximum that lies below the initial velocity, so what remains can
// be higher than the value passed in.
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
        // Must follow each change of the sensitivity, since the movement tick reads the stored
        // damping and does not compute it.
        m_scrollDamping = ScrollDamping(value);
    }
    WriteFloat(GetScene(), kScrollKey, value);
}

void SceneViewCamera::SetPivotPointEnabled(bool enabled) {
    {
        std::lock_guard lock(m_stateMutex);
        m_pivotPointEnabled = enabled;
    }
    // The pivot point itself is not touched here; OnPivotPointEnabledChanged switches it when the
    // setting changes.
    if (cfg::ConfigurationState* state = GetScene() != nullptr ? GetScene()->GetConfigurationState() : nullptr) {
        state->SetBool(kPivotPointEnabledKey, enabled);
    }
}

void SceneViewCamera::SetSceneViewClearColor(const glm::vec3& color) {
    {
        std::lock_guard lock(m_stateMutex);
        m_clearColor = color;
    }
    WriteVector(GetScene(), kClearColorKey, color);
}

// Sets where Reset will put the camera and does not move it now; SetWorldPosition is the call for
// the live pose.
void SceneViewCamera::SetSceneViewCameraPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredPosition = position;
    }
    WriteVector(GetScene(), kPositionKey, position);
}

void SceneViewCamera::SetSceneViewCameraRotation(const glm::quat& rotation) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredRotation = rotation;
    }
    // The setting stores Euler degrees, so the quaternion is converted, and a listener that reads
    // it back builds a new one. That may differ in sign or rounding while standing for the same
    // orientation.
    WriteVector(GetScene(), kRotationKey, glm::eulerAngles(rotation) * kRadiansToDegrees);
}

void SceneViewCamera::SetSceneViewCameraRotation(const glm::vec3& eulerDegrees) {
    {
        std::lock_guard lock(m_stateMutex);
        m_configuredRotation = glm::quat(eulerDegrees * kDegreesToRadians);
    }
    // Writes the angles exactly as given, so a yaw of 270 stays 270 in the setting, which a round
    // trip through a quaternion would not ensure.
    WriteVector(GetScene(), kRotationKey, eulerDegrees);
}

// Getters.

float SceneViewCamera::GetMovementAcceleration() const {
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

// The speed the next movement tick will use, as worked out at the end of the previous one.
float SceneViewCamera::GetVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_velocity;
}

float SceneViewCamera::GetZoomVelocity() const {
    std::lock_guard lock(m_stateMutex);
    return m_zoomVelocity;
}

// Not the live height during top-down mode: keys and zoom change the pose, and
// SetSceneViewCameraMode copies its height here when switching to free flight.
float SceneViewCamera::GetTopDownHeight() const {
    std::lock_guard lock(m_stateMutex);
    return m_topDownHeight;
}

// Modes.

void SceneViewCamera::Reset() {
    // Puts the live pose back to the configured one for the current mode. It also overwrites the
    // saved flight values, so a Reset in top-down mode means the next switch to free flight uses
    // the configured height and rotation, not those the last flight ended with.
    const int mode = m_mode.load();
    const float initialOffset = PivotPoint::GetInitialPivotPointOffset();
    glm::vec3 position;
    glm::quat rotation;
    float topDownHeight = 0.0f;
    glm::quat topDownRotation;
    {
        std::lock_guard lock(m_stateMutex);
        m_savedFlightHeight = m_configuredPosition.y;
        m_savedFlightRotation = m_configuredRotation;
        m_savedPivotOffset = initialOffset;
        position = m_configuredPosition;
        rotation = m_configuredRotation;
        topDownHeight = m_topDownHeight;
        topDownRotation = m_topDownRotation;
    }
    if (mode == kTopDownMode) {
        // Looking straight down from height h with a pivot offset of h puts the pivot on the plane
        // y = 0; height 10 and offset 10, for instance.
        SetPivotOffset(topDownHeight);
        SetWorldPosition(glm::vec3(position.x, topDownHeight, position.z));
        SetWorldRotation(topDownRotation);
    } else if (mode == kFreeFlightMode) {
        SetPivotOffset(initialOffset);
        SetWorldPosition(position);
        SetWorldRotation(rotation);
    } else {
        LOG_ERROR("Invalid scene view camera mode %d", mode);
    }
}

// Swaps height, rotation and pivot offset between the modes and carries x and z across. From
// flight at (3, 2, 5) with a stored top-down height of 10 the camera goes to (3, 10, 5). If it
// then pans to x 4 and zooms to height 6, switching back gives (4, 2, 5) and stores 6 for the next
// time.
void SceneViewCamera::SetSceneViewCameraMode(int mode) {
    if (mode != kTopDownMode && mode != kFreeFlightMode) {
        LOG_ERROR("Invalid scene view camera mode %d", mode);
        return;
    }
    // A repeated request has to stop here: entering top-down mode twice would save the top-down
    // pose as the flight pose, and the real one would be lost.
    if (mode == m_mode.load()) {
        return;
    }
    const glm::vec3 p = GetWorldPosition();
    if (mode == kTopDownMode) {
        const glm::quat flightRotation = GetWorldRotation();
        const float flightPivotOffset = GetPivotOffset();
        float topDownHeight = 0.0f;
        glm::quat topDownRotation;
        {
            std::lock_guard lock(m_stateMutex);
            // Saved before the pose changes below, since the way back to free flight depends on
            // these three values.
            m_savedFlightRotation = flightRotation;
            m_savedFlightHeight = p.y;
            m_savedPivotOffset = flightPivotOffset;
            topDownHeight = m_topDownHeight;
            topDownRotation = m_topDownRotation;
        }
        SetPivotOffset(topDownHeight);
        SetWorldPosition(glm::vec3(p.x, topDownHeight, p.z));
        SetWorldRotation(topDownRotation);
    } else {
        float flightHeight = 0.0f;
        float pivotOffset = 0.0f;
        glm::quat flightRotation;
        {
            std::lock_guard lock(m_stateMutex);
            m_topDownHeight = p.y;
            flightHeight = m_savedFlightHeight;
            pivotOffset = m_savedPivotOffset;
            flightRotation = m_savedFlightRotation;
        }
        SetPivotOffset(pivotOffset);
        SetWorldPosition(glm::vec3(p.x, flightHeight, p.z));
        SetWorldRotation(flightRotation);
    }
    // Stored and announced last, so a receiver that queries the camera on the event finds the new
    // mode together with its pose.
    m_mode.store(mode);
    SendModeChangedEvent(mode);
}

void SceneViewCamera::ToggleSceneViewCameraMode() {
    SetSceneViewCameraMode(m_mode.load() == kFreeFlightMode ? kTopDownMode : kFreeFlightMode);
}

void SceneViewCamera::SendModeChangedEvent(int mode) {
    if (GetScene() == nullptr) {
        return;
    }
    // Without a sender the mode still changes, just with no event.
    if (std::shared_ptr<sd::IEventSender> sender = GetScene()->GetEventSender()) {
        sd::SceneViewCameraModeChangedEvent event;
        event.set_camera_mode(static_cast<sd::SceneViewCameraMode>(mode));
        sender->Send(event);
    }
}

// Keyboard movement.

bool SceneViewCamera::ProcessCameraMovement(const CameraMovementInput& input, int64_t elapsedMs) {
    // Converts to seconds, so 16 ms gives 0.016. The tick works on copies of the tuning values
    // taken under one lock, moves with the velocity left by the previous tick and stores the next
    // velocity at the end.
    const float dt = static_cast<float>(elapsedMs) * 0.001f;
    float accelerateMultiplier = 0.0f;
    float acceleration = 0.0f;
    float initialVelocity = 0.0f;
    float maxVelocity = 0.0f;
    float damping = 0.0f;
    float topDownHeight = 0.0f;
    float minTopDownHeight = 0.0f;
    float v = 0.0f;
    float zoomVelocity = 0.0f;
    {
        std::lock_guard lock(m_stateMutex);
        accelerateMultiplier = m_accelerateMultiplier;
        acceleration = m_movementAcceleration;
        initialVelocity = m_initialVelocity;
        maxVelocity = m_maxVelocity;
        damping = m_scrollDamping;
        topDownHeight = m_topDownHeight;
        minTopDownHeight = m_minTopDownHeight;
        v = m_velocity;
        zoomVelocity = m_zoomVelocity;
    }
    // With shift held, this factor scales the scroll input, the acceleration and the caps on both
    // velocities.
    const float a = input.shift ? accelerateMultiplier : 1.0f;
    const int mode = m_mode.load();
    bool moved = false;

    // Damps the zoom velocity and takes in the scroll; true when a zoom step
    // is due.
    auto zoomStepDue = [&]() {
        if (zoomVelocity == 0.0f && input.scroll == 0.0f) {
            return false;
        }
        // Decay happens per call, whatever time has passed. With damping 2.001, one scroll unit
        // gives about 0.5, then 0.25 on the next tick without scroll, and so on until it falls
        // below the epsilon on the 14th tick.
        zoomVelocity = (a * input.scroll + zoomVelocity) / damping;
        zoomVelocity = std::min(std::max(zoomVelocity, -a * maxVelocity), a * maxVelocity);
        // Reached when scroll and remaining velocity cancel out, or when a maximum velocity of 0
        // clamps the zoom away.
        if (zoomVelocity == 0.0f) {
            return false;
        }
        // Snaps the tail to zero. Otherwise ever smaller steps would keep counting as movement,
        // and the key velocity would go on accelerating long after the scroll ended.
        if (std::fabs(zoomVelocity) < kZoomVelocityEpsilon) {
            zoomVelocity = 0.0f;
            return false;
        }
        return true;
    };

    if (mode == kTopDownMode) {
        glm::vec3 p = GetWorldPosition();
        // Sideways speed grows with the stored height, so the view shifts at a similar rate when
        // high or low: velocity 2 at height 10 over 0.016 s gives 0.32. The up and down keys leave
        // the height factor out.
        const float step = v * topDownHeight * dt;
        if (input.forward) {
            p.z -= step;
            moved = true;
        }
        if (input.backward) {
            p.z += step;
            moved = true;
        }
        if (input.left) {
            p.x -= step;
            moved = true;
        }
        if (input.right) {
            p.x += step;
            moved = true;
        }
        if (input.up) {
            p.y += v * dt;
            moved = true;
        }
        if (input.down) {
            p.y -= v * dt;
            moved = true;
        }
        if (zoomStepDue()) {
            p.y -= zoomVelocity;
            moved = true;
        }
        // The keys add up in p and the pose is written once. The minimum height is applied in this
        // branch alone, so a camera placed below it stays there until the next tick that moves.
        if (moved) {
            p.y = std::max(p.y, minTopDownHeight);
            SetWorldPosition(p);
        }
    } else if (mode == kFreeFlightMode) {
        const float distance = dt * v;
        // Opposite keys pressed together cancel out in position but still count as moving, so the
        // velocity keeps building.
        if (input.forward) {
            SetWorldPosition(GetWorldPosition() + GetForward() * distance);
            moved = true;
        }
        if (input.backward) {
            SetWorldPosition(GetWorldPosition() - GetForward() * distance);
            moved = true;
        }
        if (input.left) {
            SetWorldPosition(GetWorldPosition() - GetRight() * distance);
            moved = true;
        }
        if (input.right) {
            SetWorldPosition(GetWorldPosition() + GetRight() * distance);
            moved = true;
        }
        if (input.up) {
            // Up and down follow the world's vertical, not the camera's up axis, so they change
            // nothing but height even when the view is pitched.
            SetWorldPosition(GetWorldPosition() + kWorldUp * distance);
            moved = true;
        }
        if (input.down) {
            SetWorldPosition(GetWorldPosition() - kWorldUp * distance);
            moved = true;
        }
        // Turning does not count as moving: it keeps the velocity where it is.
        const float angle = v * kTurnDegreesPerVelocity * dt * kDegreesToRadians;
        // The angle grows with the velocity: at velocity 1 a tick of 0.016 s turns 1.44 degrees.
        // Multiplying on the right turns about the camera's own axis, here for pitch and below for
        // roll.
        if (input.pitchUp) {
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(angle, 0.0f, 0.0f)));
        }
        if (input.pitchDown) {
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(-angle, 0.0f, 0.0f)));
        }
        // Yaw multiplies on the left, which turns about the world's vertical. About the camera's
        // own axis, a yaw with the view pitched would tilt the horizon.
        if (input.yawLeft) {
            SetWorldRotation(glm::quat(glm::vec3(0.0f, angle, 0.0f)) * GetWorldRotation());
        }
        if (input.yawRight) {
            SetWorldRotation(glm::quat(glm::vec3(0.0f, -angle, 0.0f)) * GetWorldRotation());
        }
        if (input.rollPositive) {
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(0.0f, 0.0f, angle)));
        }
        if (input.rollNegative) {
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(0.0f, 0.0f, -angle)));
        }
        if (zoomStepDue()) {
            SetWorldPosition(GetWorldPosition() + GetForward() * zoomVelocity * dt);
            // The offset shrinks by the distance moved forward, which leaves the pivot at the same
            // place in the world: offset 10, zoom velocity 5 and 0.1 s move the camera 0.5 and
            // pass on 9.5.
            SetPivotOffset(GetPivotOffset() - dt * zoomVelocity);
            moved = true;
        }
    }

    // A tick without movement drops straight back to the initial velocity, so each new key press
    // starts slow.
    float velocity = initialVelocity;
    if (moved) {
        // Velocity 1 with acceleration 2 over 0.5 s becomes 2, up to the cap. Letting go of shift
        // lowers the cap, so a faster camera falls back to the plain maximum on the next moving
        // tick.
        velocity = std::min(v + a * acceleration * dt, a * maxVelocity);
        LOG_TRACE("new Velocity %f, accelerate %f, delta %f", velocity, a, dt);
    }
    std::lock_guard lock(m_stateMutex);
    m_velocity = velocity;
    m_zoomVelocity = zoomVelocity;
    m_moved = moved;
    return moved;
}

// Mouse gestures.

bool SceneViewCamera::IsGizmoDragRunning() const {
    if (GetScene() == nullptr) {
        return false;
    }
    std::shared_ptr<SelectionManager> selection = GetScene()->GetSelectionManager();
    // No selection manager counts as no drag.
    return selection && selection->IsDragging();
}

void SceneViewCamera::TopDownPan(double dx, double dy, float accelerate) {
    double panX = 0.0;
    double panY = 0.0;
    double height = 0.0;
    {
        std::lock_guard lock(m_stateMutex);
        panX = m_panningSensitivityX;
        panY = m_panningSensitivityY;
        height = m_topDownHeight;
    }
    // A drag across the full width moves the camera by sensitivity times height: 192 pixels of
    // 1920 at sensitivity 1 and height 10 give 1 unit. The view size must not be zero.
    const double offsetX = panX * dx * accelerate / GetWidth() * height;
    // The minus matches FreeFlightPan, which moves along the camera's up axis for positive dy;
    // seen from straight above, that axis is world -Z.
    const double offsetZ = -(panY * dy * accelerate / GetHeight() * height);
    SetWorldPosition(GetWorldPosition() +
                     glm::vec3(static_cast<float>(offsetX), 0.0f, static_cast<float>(offsetZ)));
}

void SceneViewCamera::FreeFlightPan(double dx, double dy, float accelerate) {
    double panX = 0.0;
    double panY = 0.0;
    {
        std::lock_guard lock(m_stateMutex);
        panX = m_panningSensitivityX;
        panY = m_panningSensitivityY;
    }
    // The pivot distance plays the part that height has in TopDownPan: the farther the pivot, the
    // larger the pan, and an offset of 0 stops it.
    const double distance = GetPivotOffset();
    const glm::vec3 offset(static_cast<float>(panX * dx * accelerate / GetWidth() * distance),
                           static_cast<float>(panY * dy * accelerate / GetHeight() * distance), 0.0f);
    // The offset is in camera axes, right and up, and is rotated into the world before it is
    // added.
    SetWorldPosition(GetWorldPosition() + GetWorldRotation() * offset);
}

void SceneViewCamera::DragZoom(double dx, double dy, float accelerate) {
    // The axis with the larger movement drives the zoom, sign included; on a tie dx wins, so dx -3
    // with dy 3 gives -3.
    const double amount = std::fabs(dy) > std::fabs(dx) ? dy : dx;
    // Drops jitter of up to 0.1, and NaN too, since the comparison is negated.
    if (!(std::fabs(amount) > 0.1)) {
        return;
    }
    const float step = static_cast<float>(amount) * 0.1f * GetDragZoomSensitivity();
    SetWorldPosition(GetWorldPosition() + GetForward() * step * accelerate);
    SetPivotOffset(GetPivotOffset() - step);
}

// Pitches by dy and yaws by dx, both taken directly as degrees. Pitch turns about the reversed
// right axis, so positive dy looks down, and positive dx looks right.
void SceneViewCamera::Look(double dx, double dy) {
    glm::quat rotation = GetWorldRotation();
    const glm::vec3 pitchAxis = glm::normalize(-(rotation * glm::vec3(1.0f, 0.0f, 0.0f)));
    rotation = AngleAxis(static_cast<float>(dy), pitchAxis) * rotation;
    const glm::vec3 up = rotation * glm::vec3(0.0f, 1.0f, 0.0f);
    // An up vector that points below the horizon means the pitch went past straight up or straight
    // down.
    if (up.y < 0.0f) {
        // Turned over the vertical: stand upright again, the up vector level.
        const glm::vec3 n = glm::normalize(-(rotation * glm::vec3(1.0f, 0.0f, 0.0f)));
        const glm::vec3 u = glm::normalize(up);
        // This vector is level and at right angles to the camera's right axis, but it has two
        // possible directions. Looking down takes the negated one, so the correction is the short
        // way back: a level camera pitched down by 100 degrees returns to 90 and does not flip
        // over.
        glm::vec3 c = glm::normalize(glm::cross(kWorldUp, n));
        if ((rotation * glm::vec3(0.0f, 0.0f, -1.0f)).y < 0.0f) {
            c = -c;
        }
        rotation = RotationBetweenVectors(u, c) * rotation;
    }
    // Yaw comes last and turns about the world's vertical, which leaves the height of the up
    // vector as it is and so cannot undo the correction above.
    rotation = AngleAxis(static_cast<float>(-dx), kWorldUp) * rotation;
    SetWorldRotation(rotation);
}

void SceneViewCamera::Orbit(double dx, double dy) {
    // The pivot as the camera defines it now: the gizmo that shows it may not
    // have followed the camera yet (it moves with the scene's update).
    const glm::vec3 pivot = GetWorldPosition() + GetForward() * GetPivotOffset();
    // Turning on the pivot and then backing off along the new forward axis keeps the distance to
    // it. From (0, 0, 10) looking along -Z with offset 10, the pivot is the origin; a dx of 90
    // turns the view to +X and the camera ends at (-10, 0, 0).
    SetWorldPosition(pivot);
    Look(dx, dy);
    SetWorldPosition(GetWorldPosition() - GetForward() * GetPivotOffset());
}

bool SceneViewCamera::ProcessMouseMovement(const CameraMovementInput& input, double dx, double dy) {
    // Applies to panning and drag zoom; Look and Orbit do not take it.
    const float a = input.shift ? GetAccelerateMultiplier() : 1.0f;
    // Taken before any gesture runs, for the comparison that makes up the return value.
    const glm::vec3 positionBefore = GetWorldPosition();
    const glm::quat rotationBefore = GetWorldRotation();
    const float pivotOffsetBefore = GetPivotOffset();

    const int mode = m_mode.load();
    if (mode == kTopDownMode) {
        if (input.flyMode) {
            if (!input.alt) {
                TopDownPan(dx, dy, a);
            } else {
                // The forward axis points down in this mode, so the drag zoom changes the height.
                DragZoom(dx, dy, a);
            }
        } else if (input.middleButton || (input.dragging && input.alt)) {
            TopDownPan(dx, dy, a);
        }
    } else if (mode == kFreeFlightMode) {
        if (input.dragging) {
            // While a gizmo is being dragged, alt does nothing here, so one mouse drag does not
            // move both the gizmo and the camera. With super and control both held, super wins and
            // the camera pans.
            if (input.alt && !IsGizmoDragRunning()) {
                if (input.super) {
                    FreeFlightPan(dx, dy, a);
                } else if (input.control) {
                    DragZoom(dx, dy, a);
                } else {
                    Orbit(dx, dy);
                }
            }
        } else if (input.flyMode) {
            if (!input.alt) {
                Look(dx, dy);
            } else if (!input.AnyTurningKey()) {
                // Alt together with a turning key leaves the mouse without effect, so a keyboard
                // turn is not mixed with a zoom.
                DragZoom(dx, dy, a);
            }
        } else if (input.middleButton) {
            FreeFlightPan(dx, dy, a);
        }
    }

    // Compares exactly and reports a change of pose or pivot offset, not that a gesture was
    // chosen: a drag zoom under its threshold returns false.
    return GetWorldPosition() != positionBefore || GetWorldRotation() != rotationBefore ||
           GetPivotOffset() != pivotOffsetBefore;
}

}  // namespace qv
