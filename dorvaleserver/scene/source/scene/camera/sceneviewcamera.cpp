// SceneViewCamera: modes, keyboard movement and mouse gestures.
#include <dorvalescene/camera/sceneviewcamera.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

#include <dorvaleperipheral.pb.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenecompanion.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <logging/logger.h>
#include <sparsedeviceevents.pb.h>
#include <utils/orientation.h>

namespace qv {

namespace {

// Below this the scroll zoom stops.
constexpr float kZoomVelocityEpsilon = 0.0001f;
// Degrees turned per second of velocity by the turning keys.
constexpr float kTurnDegreesPerVelocity = 90.0f;
// These two numbers are also what SendModeChangedEvent casts into the event's enum, so changing
// them changes what receivers see.
constexpr int kTopDownMode = 0;
constexpr int kFreeFlightMode = 1;

const glm::vec3 kWorldUp(0.0f, 1.0f, 0.0f);

// Built from half the angle like glm; a degenerate result is no turn.
glm::quat AngleAxis(float degrees, const glm::vec3& axis) {
    glm::quat q = glm::angleAxis(glm::radians(degrees), axis);
    const float length = glm::length(q);
    // The negated test also catches a length that is not a number, as a degenerate axis can give.
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return q;
}

}  // namespace

// The default top-down rotation is -90 degrees about X. It turns the forward direction -Z to
// straight down and the camera's up to -Z, which is why the forward key lowers z in that mode.
SceneViewCamera::SceneViewCamera(Scene* scene, const std::string& name, int width, int height,
                                 float fieldOfViewDegrees, float nearPlane, float farPlane)
    : Camera(scene, name, width, height, fieldOfViewDegrees, nearPlane, farPlane),
      m_topDownRotation(glm::vec3(-1.5707964f, 0.0f, 0.0f)) {}

SceneViewCamera::~SceneViewCamera() = default;

// Modes.

void SceneViewCamera::Reset() {
    const int mode = m_mode.load();
    const float initialOffset =
        GetScene() != nullptr ? GetScene()->GetPivotPointSettings().GetInitialPivotPointOffset() : 0.0f;
    glm::vec3 position;
    glm::quat rotation;
    float topDownHeight = 0.0f;
    glm::quat topDownRotation;
    {
        std::lock_guard lock(m_stateMutex);
        // The saved flight pose is reset in top-down mode as well, so the next switch to free
        // flight starts from the configured height and rotation.
        m_savedFlightHeight = m_configuredPosition.y;
        m_savedFlightRotation = m_configuredRotation;
        m_savedPivotOffset = initialOffset;
        position = m_configuredPosition;
        rotation = m_configuredRotation;
        topDownHeight = m_topDownHeight;
        topDownRotation = m_topDownRotation;
    }
    if (mode == kTopDownMode) {
        // In top-down mode the pivot offset equals the height, so for a camera looking straight
        // down the pivot lies on the plane y = 0.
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

void SceneViewCamera::SetSceneViewCameraMode(int mode) {
    if (mode != kTopDownMode && mode != kFreeFlightMode) {
        LOG_ERROR("Invalid scene view camera mode %d", mode);
        return;
    }
    // Besides sparing an event, this keeps a repeated top-down request from overwriting the saved
    // flight pose with the top-down one.
    if (mode == m_mode.load()) {
        return;
    }
    // Only x and z carry over between modes; height, rotation and pivot offset are swapped. From
    // (3, 2, 5) in flight with a top-down height of 10 the camera goes to (3, 10, 5); panned to
    // (4, 10, 6) and switched back, it ends at (4, 2, 6) with the saved rotation.
    const glm::vec3 p = GetWorldPosition();
    if (mode == kTopDownMode) {
        const glm::quat flightRotation = GetWorldRotation();
        const float flightPivotOffset = GetPivotOffset();
        float topDownHeight = 0.0f;
        glm::quat topDownRotation;
        {
            std::lock_guard lock(m_stateMutex);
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
            // Keeps the height reached by zooming, so the next top-down visit resumes there.
            m_topDownHeight = p.y;
            flightHeight = m_savedFlightHeight;
            pivotOffset = m_savedPivotOffset;
            flightRotation = m_savedFlightRotation;
        }
        SetPivotOffset(pivotOffset);
        SetWorldPosition(glm::vec3(p.x, flightHeight, p.z));
        SetWorldRotation(flightRotation);
    }
    // The event goes out last, when pose and mode are both in place.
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
    if (std::shared_ptr<sd::IEventSender> sender = GetScene()->GetEventSender()) {
        sd::SceneViewCameraModeChangedEvent event;
        event.set_camera_mode(static_cast<sd::SceneViewCameraMode>(mode));
        sender->Send(event);
    }
}

// Keyboard movement.

bool SceneViewCamera::ProcessCameraMovement(const CameraMovementInput& input, int64_t elapsedMs) {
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
        // Copies the state so that the steps below work with one set of values and the lock is not
        // held while the pose is read and written. The velocities are written back at the end.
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
    const float a = input.shift ? accelerateMultiplier : 1.0f;
    const int mode = m_mode.load();
    bool moved = false;

    // Damps the zoom velocity and takes in the scroll; true when a zoom step
    // is due.
    auto zoomStepDue = [&]() {
        if (zoomVelocity == 0.0f && input.scroll == 0.0f) {
            return false;
        }
        // The division makes the zoom glide out after the wheel stops, which takes a damping above
        // 1. With damping 2 and one scroll of 1, successive calls give 0.5, 0.25, 0.125 and so on,
        // until the fourteenth falls below the epsilon and is set to 0.
        zoomVelocity = (a * input.scroll + zoomVelocity) / damping;
        zoomVelocity = std::min(std::max(zoomVelocity, -a * maxVelocity), a * maxVelocity);
        if (zoomVelocity == 0.0f) {
            return false;
        }
        if (std::fabs(zoomVelocity) < kZoomVelocityEpsilon) {
            zoomVelocity = 0.0f;
            return false;
        }
        return true;
    };

    if (mode == kTopDownMode) {
        glm::vec3 p = GetWorldPosition();
        // Sideways steps grow with the height, so the picture moves at a similar pace at any zoom.
        // Velocity 2 at height 10 over 16 ms gives 2 * 10 * 0.016 = 0.32 units.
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
        if (moved) {
            // The floor is applied after keys and zoom have been added up, so no mix of them can
            // end below it.
            p.y = std::max(p.y, minTopDownHeight);
            SetWorldPosition(p);
        }
    } else if (mode == kFreeFlightMode) {
        const float distance = dt * v;
        // The keys below each read the position back before adding to it, so they combine, and two
        // at right angles cover a longer diagonal. Up and down follow the world's vertical,
        // however the camera is tilted.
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
            SetWorldPosition(GetWorldPosition() + kWorldUp * distance);
            moved = true;
        }
        if (input.down) {
            SetWorldPosition(GetWorldPosition() - kWorldUp * distance);
            moved = true;
        }
        // Turning does not count as moving: it keeps the velocity where it is.
        const float angle = glm::radians(v * kTurnDegreesPerVelocity * dt);
        if (input.pitchUp) {
            // Multiplying on the right turns about the camera's own axis, as for roll. At velocity
            // 1 a frame of 16 ms turns by 90 * 0.016 = 1.44 degrees.
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(angle, 0.0f, 0.0f)));
        }
        if (input.pitchDown) {
            SetWorldRotation(GetWorldRotation() * glm::quat(glm::vec3(-angle, 0.0f, 0.0f)));
        }
        if (input.yawLeft) {
            // Multiplying on the left turns about the world's vertical, so yaw does not tip the
            // horizon.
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
            // Shortens the offset by the distance just travelled, so the pivot stays put in space:
            // a step of 0.5 towards a pivot 10 away leaves 9.5.
            SetPivotOffset(GetPivotOffset() - dt * zoomVelocity);
            moved = true;
        }
    }

    // Without movement the speed falls back to the initial velocity, so the next key press starts
    // from there. While moving it climbs: from 1 with acceleration 2, a 16 ms frame gives 1.032.
    // Shift raises both the gain and the cap, so releasing it can cut the speed at once.
    float velocity = initialVelocity;
    if (moved) {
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
    // Without a scene or a companion no gizmo can be dragged, so camera gestures are not held
    // back.
    if (GetScene() == nullptr) {
        return false;
    }
    const ISceneCompanion* companion = GetScene()->GetCompanion();
    return companion != nullptr && companion->IsGizmoDragRunning();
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
    // The mouse path counts as a share of the window, scaled by the height: 96 of 1920 pixels at
    // height 10 and sensitivity 1 move 0.5 units. The sign of z is flipped because the top of the
    // picture points to -Z.
    const double offsetX = panX * dx * accelerate / GetWidth() * height;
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
    // Scaling by the pivot distance makes the pan match what is seen at that depth. The offset is
    // built in camera axes and then rotated into the world; the pivot offset stays, so the pivot
    // travels along.
    const double distance = GetPivotOffset();
    const glm::vec3 offset(static_cast<float>(panX * dx * accelerate / GetWidth() * distance),
                           static_cast<float>(panY * dy * accelerate / GetHeight() * distance), 0.0f);
    SetWorldPosition(GetWorldPosition() + GetWorldRotation() * offset);
}

void SceneViewCamera::DragZoom(double dx, double dy, float accelerate) {
    // The larger movement decides and keeps its sign: dx 3 with dy -20 gives -20, a step of -2
    // times the sensitivity, which is backwards. Movements up to 0.1 are ignored as jitter.
    const double amount = std::fabs(dy) > std::fabs(dx) ? dy : dx;
    if (!(std::fabs(amount) > 0.1)) {
        return;
    }
    const float step = static_cast<float>(amount) * 0.1f * GetDragZoomSensitivity();
    SetWorldPosition(GetWorldPosition() + GetForward() * step * accelerate);
    SetPivotOffset(GetPivotOffset() - step);
}

void SceneViewCamera::Look(double dx, double dy) {
    glm::quat rotation = GetWorldRotation();
    // The axis points to the camera's left, so a positive dy tilts the view down, one degree per
    // unit.
    const glm::vec3 pitchAxis = glm::normalize(-(rotation * glm::vec3(1.0f, 0.0f, 0.0f)));
    rotation = AngleAxis(static_cast<float>(dy), pitchAxis) * rotation;
    const glm::vec3 up = rotation * glm::vec3(0.0f, 1.0f, 0.0f);
    if (up.y < 0.0f) {
        // Turned over the vertical: stand upright again, the up vector level.
        const glm::vec3 n = glm::normalize(-(rotation * glm::vec3(1.0f, 0.0f, 0.0f)));
        const glm::vec3 u = glm::normalize(up);
        glm::vec3 c = glm::normalize(glm::cross(kWorldUp, n));
        // The cross product gives the level direction the up vector has when looking straight up;
        // looking down needs the opposite one. Tilting from level to 95 degrees down leaves up.y
        // below 0, and turning up onto c takes back 5 degrees, so the view stops at straight down.
        if ((rotation * glm::vec3(0.0f, 0.0f, -1.0f)).y < 0.0f) {
            c = -c;
        }
        rotation = RotationBetweenVectors(u, c) * rotation;
    }
    // Yaw comes last and about the world's vertical. It leaves up.y as it was, so the upright
    // state reached above still holds.
    rotation = AngleAxis(static_cast<float>(-dx), kWorldUp) * rotation;
    SetWorldRotation(rotation);
}

void SceneViewCamera::Orbit(double dx, double dy) {
    // The pivot as the camera defines it now: the gizmo that shows it may not
    // have followed the camera yet (it moves with the scene's update).
    const glm::vec3 pivot = GetWorldPosition() + GetForward() * GetPivotOffset();
    // Turning while standing on the pivot and then backing off along the new forward direction
    // keeps the distance. From (0, 0, 10) looking along -Z with offset 10, a dx of 90 turns the
    // view to +X and puts the camera at (-10, 0, 0).
    SetWorldPosition(pivot);
    Look(dx, dy);
    SetWorldPosition(GetWorldPosition() - GetForward() * GetPivotOffset());
}

bool SceneViewCamera::ProcessMouseMovement(const CameraMovementInput& input, double dx, double dy) {
    const float a = input.shift ? GetAccelerateMultiplier() : 1.0f;
    // The pose is compared with this snapshot at the end, so a gesture that was ignored or changed
    // nothing returns false without having to report it.
    const glm::vec3 positionBefore = GetWorldPosition();
    const glm::quat rotationBefore = GetWorldRotation();
    const float pivotOffsetBefore = GetPivotOffset();

    const int mode = m_mode.load();
    if (mode == kTopDownMode) {
        // Top-down mode has no turning gesture: fly mode pans, or zooms with alt, and outside it
        // the middle button or an alt drag pans.
        if (input.flyMode) {
            if (!input.alt) {
                TopDownPan(dx, dy, a);
            } else {
                DragZoom(dx, dy, a);
            }
        } else if (input.middleButton || (input.dragging && input.alt)) {
            TopDownPan(dx, dy, a);
        }
    } else if (mode == kFreeFlightMode) {
        // Dragging outranks fly mode and the middle button, so a drag without alt moves nothing
        // here. While a gizmo is being dragged, alt gestures are ignored too, so the two do not
        // act on the same mouse movement. Super wins over control, and alt alone orbits.
        if (input.dragging) {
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
                DragZoom(dx, dy, a);
            }
        } else if (input.middleButton) {
            FreeFlightPan(dx, dy, a);
        }
    }

    return GetWorldPosition() != positionBefore || GetWorldRotation() != rotationBefore ||
           GetPivotOffset() != pivotOffsetBefore;
}

}  // namespace qv
