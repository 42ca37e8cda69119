// DorvaleServer: keyboard, mouse and window input of the viewport, and the
// same input as protocol messages from clients.
#include <dorvaleserver/app/dorvaleserver.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cctype>
#include <cmath>

#include "KeyMouseInput.pb.h"

#include <logging/logger.h>

#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvaleserver/app/viewportrender.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Modifier bits as the window system sets them.
constexpr int kModShift = 0x1;
constexpr int kModControl = 0x2;
constexpr int kModAlt = 0x4;
constexpr int kModSuper = 0x8;

// Largest cursor coordinate taken, in pixels: far beyond any window, and
// well inside the range of int.
constexpr double kMaxCursorCoordinate = 1.0e6;

// Each flag is written, set or cleared, so the message carries the whole modifier state. With mods
// 5 (binary 101), shift and alt become true, control and super false.
void FillModifiers(int mods, sd::KeyModState* state) {
    state->set_mod_shift((mods & kModShift) != 0);
    state->set_mod_ctrl((mods & kModControl) != 0);
    state->set_mod_alt((mods & kModAlt) != 0);
    state->set_mod_super((mods & kModSuper) != 0);
}

// Overwrites the four flags instead of merging them: a message that leaves a modifier out releases
// it for the camera, whatever an earlier message said.
void CopyModifiers(const sd::KeyModState& state, CameraMovementInput& input) {
    input.control = state.mod_ctrl();
    input.alt = state.mod_alt();
    input.shift = state.mod_shift();
    input.super = state.mod_super();
}

// A pixel position as int; the caller has made sure it is finite and in range.
int ToPixel(double value) {
    // The cast drops the fraction towards zero, so 12.9 gives 12 and -0.5 gives 0. A value that
    // does not fit an int would be undefined behaviour here, hence the demand on the caller.
    return static_cast<int>(value);
}

// The limit itself still passes, and negative positions are fine, as the cursor may lie left of or
// above the window during a drag.
bool IsUsableCoordinate(double value) {
    return std::isfinite(value) && std::fabs(value) <= kMaxCursorCoordinate;
}

}  // namespace

// Works in two stages. A first press runs the window's own shortcuts whichever camera is active;
// then, only while camera 1 is active, the key goes on as a protocol message through the same code
// that serves clients. One press can therefore do both: G toggles the cache blocks here and aims
// the camera in KeyDownLocked.
void DorvaleServer::KeyCallback(GLFWwindow*, int key, int, int action, int mods) {
    if (action == GLFW_PRESS) {
        switch (key) {
        case GLFW_KEY_ESCAPE: {
            bool dragging;
            {
                // The flag is copied under the lock because ProcessMouseButtonInput writes it
                // under the same mutex. It decides whether Escape ends the drag or the server.
                std::lock_guard<std::mutex> lock(m_inputMutex);
                dragging = m_cameraMovementInput.dragging;
            }
            if (dragging) {
                if (std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager()) {
                    selection->CancelDrag();
                }
                RequestRefresh();
            } else {
                RequestStop();
            }
            break;
        }
        case GLFW_KEY_Y:
            SwitchCamera();
            break;
        case GLFW_KEY_M:
            if (std::shared_ptr<MeshingCamera> camera = GetMeshingCamera()) {
                camera->SetShowMeshingFrustum(!camera->GetShowMeshingFrustum());
            }
            break;
        case GLFW_KEY_V:
            if (std::shared_ptr<MeshingCamera> camera = GetMeshingCamera()) {
                camera->SetShowViewFrustum(!camera->GetShowViewFrustum());
            }
            break;
        case GLFW_KEY_B:
            m_renderFlags.SetMeshNodeAABB(!m_renderFlags.GetMeshNodeAABB());
            break;
        case GLFW_KEY_H:
            m_renderFlags.SetGizmoNodeAABB(!m_renderFlags.GetGizmoNodeAABB());
            break;
        case GLFW_KEY_G:
        {
            ObservedGeometrySettings& settings = m_sensing->GetObservedGeometrySettings();
            settings.SetShowCacheBlocks(!settings.GetShowCacheBlocks());
        }
            break;
        case GLFW_KEY_N:
            m_renderFlags.SetMeshNodes(!m_renderFlags.GetMeshNodes());
            break;
        case GLFW_KEY_T:
            if (std::shared_ptr<Camera> camera = GetDeviceViewCamera()) {
                // Any mode other than 0 goes back to 0, so the key toggles even if the mode was
                // set to something else before.
                camera->SetCameraMode(camera->GetCameraMode() == 0 ? 1 : 0);
            }
            RequestRefresh();
            break;
        default:
            break;
        }
    }

    // Read after the shortcuts, so a press of Y is judged by the camera that is active once
    // SwitchCamera has returned.
    if (m_activeCamera.load() != 1) {
        return;
    }
    // toupper is defined only for unsigned char values and EOF, so codes outside 0 to 255 bypass
    // it. The right arrow, 262 in GLFW, passes unchanged.
    const int keyCode = key >= 0 && key < 256 ? toupper(key) : key;
    // The number must name a value of the protocol's enum before it is cast to one. A key the
    // protocol lacks ends here and leaves m_lastModifiers as it was.
    if (!sd::KeyCode_IsValid(keyCode)) {
        LOG_FORCED(kLogWarning, "Ignoring unknown keyCode %d", keyCode);
        return;
    }
    sd::KeyInput input;
    sd::KeyInputState* state = input.add_state();
    state->set_key_code(static_cast<sd::KeyCode>(keyCode));
    // An auto-repeat counts as pressed, which keeps a held key's movement on; m_pressedKeys stops
    // it from triggering the key's one-time action again.
    state->set_pressed(action == GLFW_PRESS || action == GLFW_REPEAT);
    FillModifiers(mods, state->mutable_key_mod());
    // The mutex is not recursive, so the variant that expects the lock is called below;
    // ProcessKeyInput would lock it a second time on this thread.
    std::lock_guard<std::mutex> lock(m_inputMutex);
    m_lastModifiers = mods;
    ProcessKeyInputLocked(input);
}

// Entry for key messages that do not come from the window. The shortcuts of KeyCallback are not
// run, so an Escape arriving here cancels a drag but never requests a stop, and the active camera
// is not checked.
void DorvaleServer::ProcessKeyInput(const sd::KeyInput& input) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    ProcessKeyInputLocked(input);
}

// The caller holds m_inputMutex. States are applied in message order, each with its own modifiers,
// so a press and a release in one message both take effect.
void DorvaleServer::ProcessKeyInputLocked(const sd::KeyInput& input) {
    CameraMovementInput& movement = m_cameraMovementInput;
    for (const sd::KeyInputState& state : input.state()) {
        CopyModifiers(state.key_mod(), movement);
        // A release restarts the idle time just as a press does.
        m_keyIdleTimeMs = 0;
        // The protocol's key codes are compared directly with GLFW's constants, so the two
        // numberings have to stay equal.
        const int key = state.key_code();
        const bool pressed = state.pressed();

        // W, S, A, D, Q, E move (or, with alt, turn) only in fly mode; a
        // release clears both of a key's fields whatever the mode.
        bool* plain = nullptr;
        // The pair names the two fields a key can drive. For Q, plain is down and turning is
        // rollPositive; alt picks between them further down.
        bool* turning = nullptr;
        switch (key) {
        case GLFW_KEY_W:
            plain = &movement.forward;
            turning = &movement.pitchUp;
            break;
        case GLFW_KEY_S:
            plain = &movement.backward;
            turning = &movement.pitchDown;
            break;
        case GLFW_KEY_A:
            plain = &movement.left;
            turning = &movement.yawLeft;
            break;
        case GLFW_KEY_D:
            plain = &movement.right;
            turning = &movement.yawRight;
            break;
        case GLFW_KEY_Q:
            plain = &movement.down;
            turning = &movement.rollPositive;
            break;
        case GLFW_KEY_E:
            plain = &movement.up;
            turning = &movement.rollNegative;
            break;
        case GLFW_KEY_UP:
            // The arrows write the movement fields directly and need neither fly mode nor the
            // absence of alt.
            movement.forward = pressed;
            break;
        case GLFW_KEY_DOWN:
            movement.backward = pressed;
            break;
        case GLFW_KEY_LEFT:
            movement.left = pressed;
            break;
        case GLFW_KEY_RIGHT:
            movement.right = pressed;
            break;
        case GLFW_KEY_ESCAPE:
            // Runs on press and on release, and without checking for a drag, so CancelDrag has to
            // accept being called when nothing is dragged.
            if (std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager()) {
                selection->CancelDrag();
            }
            break;
        default:
            break;
        }
        // Clearing both fields first matters when alt changes while the key is down. Alt+W sets
        // pitchUp; if alt is let go before W, the release of W arrives without alt and would clear
        // only forward, leaving the camera turning.
        if (plain != nullptr) {
            *plain = false;
            *turning = false;
            if (movement.flyMode) {
                *(movement.alt ? turning : plain) = pressed;
            }
        }

        if (pressed) {
            // insert reports true only if the key was not yet in the set, so KeyDownLocked runs
            // once per press however many repeats follow. The erase on release arms the key again.
            if (m_pressedKeys.insert(key).second) {
                KeyDownLocked(key, movement.alt, movement.control);
            }
        } else {
            m_pressedKeys.erase(key);
        }
    }
    RequestRefresh();
}

// One-time actions of a key, as opposed to the held movement above. The caller holds m_inputMutex.
// Delete is handled before the modifier test and so works with alt or control down; the other keys
// do nothing then, while shift and super do not block them.
void DorvaleServer::KeyDownLocked(int keyCode, bool alt, bool control) {
    std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager();
    if (keyCode == GLFW_KEY_DELETE) {
        if (selection) {
            selection->DeleteSelectedNodes();
        }
        return;
    }
    if (alt || control) {
        return;
    }
    // In fly mode Q, W and E steer the camera, so they must not change the manipulation mode as
    // well; R is held back with them.
    const bool flyMode = m_cameraMovementInput.flyMode;
    const bool haveSelection = selection && !selection->GetSelectedNodes()->empty();
    std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera();
    switch (keyCode) {
    case GLFW_KEY_Q:
    case GLFW_KEY_W:
    case GLFW_KEY_E:
    case GLFW_KEY_R:
        if (!flyMode && selection) {
            // Q, W, E and R select modes 0, 1, 2 and 3.
            const int mode = keyCode == GLFW_KEY_Q ? 0 : keyCode == GLFW_KEY_W ? 1 : keyCode == GLFW_KEY_E ? 2 : 3;
            selection->SetManipulationMode(mode);
        }
        break;
    case GLFW_KEY_2:
    case GLFW_KEY_C:
        ToggleSceneViewCameraMode();
        break;
    case GLFW_KEY_F:
        if (haveSelection && camera) {
            // Keeps the rotation and moves the camera so that the selection lies at the pivot
            // distance straight ahead. With the selection at the origin, forward (0, 0, -1) and an
            // offset of 5, the camera goes to (0, 0, 5).
            camera->SetWorldPosition(selection->GetWorldPosition() - camera->GetForward() * camera->GetPivotOffset());
        }
        break;
    // Unlike F, this keeps the camera where it is if it can and turns it towards the selection,
    // with the distance between them as the new pivot offset.
    case GLFW_KEY_G:
        if (haveSelection && camera) {
            const glm::vec3 target = selection->GetWorldPosition();
            glm::vec3 eye = camera->GetWorldPosition();
            float distance = glm::length(eye - target);
            const float minimum = m_scene.GetPivotPointSettings().GetMinPivotPointOffset();
            // Keeps the pivot offset from falling below the configured minimum. With a minimum of
            // 0.5, the selection at the origin and the camera at (0, 0, 0.25), away is (0, 0, 1)
            // and the camera moves to (0, 0, 0.5). The zero-distance case is split off because it
            // would divide by zero.
            if (distance < minimum) {
                // Back off along the line from the selection through the
                // camera; straight back when the camera sits on it.
                const glm::vec3 away = distance > 0.0f ? (eye - target) / distance : -camera->GetForward();
                eye = target + away * minimum;
                camera->SetWorldPosition(eye);
                distance = minimum;
            }
            camera->SetPivotOffset(distance);
            // Uses the eye after any backing off, so position, offset and rotation agree.
            camera->SetWorldRotation(glm::quat_cast(MakeLookAtRotation(target, eye, glm::vec3(0.0f, 1.0f, 0.0f))));
        }
        break;
    case GLFW_KEY_X:
        if (selection) {
            selection->SetReferenceMode(selection->GetReferenceMode() != 0 ? 0 : 1);
        }
        break;
    case GLFW_KEY_Z:
        if (selection) {
            selection->SetAnchorMode(selection->GetAnchorMode() != 0 ? 0 : 1);
        }
        break;
    default:
        break;
    }
}

// GLFW numbers its buttons 0 to 7; others are refused before the cast to the protocol's enum.
void DorvaleServer::MouseButtonCallback(GLFWwindow*, int button, int action, int mods) {
    if (m_activeCamera.load() != 1 || button < 0 || button > 7) {
        return;
    }
    sd::MouseButtonInput input;
    sd::MouseButtonState* state = input.add_state();
    state->set_button(static_cast<sd::MouseButton>(button));
    state->set_pressed(action == GLFW_PRESS);
    FillModifiers(mods, state->mutable_key_mod());
    {
        // The lock ends with this block because ProcessMouseButtonInput takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_lastModifiers = mods;
    }
    ProcessMouseButtonInput(input);
}

// Acts on changes only: a repeated press or release of a button finds its flag already set that
// way and does nothing. The selection calls run with m_inputMutex held, so they must not call back
// into methods here that lock it, such as GetCameraMovementInput.
void DorvaleServer::ProcessMouseButtonInput(const sd::MouseButtonInput& input) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    CameraMovementInput& movement = m_cameraMovementInput;
    std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager();
    std::shared_ptr<Camera> camera = GetSceneViewCamera();
    for (const sd::MouseButtonState& state : input.state()) {
        CopyModifiers(state.key_mod(), movement);
        const bool pressed = state.pressed();
        switch (state.button()) {
        case 1:  // right: fly mode
            if (movement.flyMode != pressed) {
                movement.flyMode = pressed;
                RequestRefresh();
            }
            break;
        case 0:  // left: selection
            if (pressed && !movement.dragging) {
                movement.dragging = true;
                if (selection) {
                    // Button messages carry no position, so the ray goes through the cursor
                    // position stored by the last accepted move. A client has to send the move
                    // before the press.
                    selection->RaycastPress(camera, ToPixel(m_cursorX), ToPixel(m_cursorY));
                }
                RequestRefresh();
            } else if (!pressed && movement.dragging) {
                movement.dragging = false;
                // The modifiers are those of the release, not of the press. Holding any one of the
                // four, control for example, makes this false.
                const bool replace = !movement.control && !movement.alt && !movement.shift && !movement.super;
                if (selection) {
                    selection->RaycastRelease(camera, ToPixel(m_cursorX), ToPixel(m_cursorY), replace);
                }
                RequestRefresh();
            }
            break;
        case 2:  // middle
            if (movement.middleButton != pressed) {
                movement.middleButton = pressed;
                RequestRefresh();
            }
            break;
        default:
            break;
        }
    }
}

// The narrowing to float loses no whole pixel: a float is exact for integers up to 16777216,
// beyond the largest coordinate accepted. Unusable values are rejected in ProcessMouseMoveInput.
void DorvaleServer::CursorPositionCallback(GLFWwindow*, double x, double y, int mods) {
    if (m_activeCamera.load() != 1) {
        return;
    }
    sd::MouseMoveInput input;
    input.set_pos_x(static_cast<float>(x));
    input.set_pos_y(static_cast<float>(y));
    FillModifiers(mods, input.mutable_key_mod());
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_lastModifiers = mods;
    }
    ProcessMouseMoveInput(input);
}

void DorvaleServer::ProcessMouseMoveInput(const sd::MouseMoveInput& input) {
    const double x = input.pos_x();
    const double y = input.pos_y();
    // A NaN, infinite or absurd position has no pixel; it is dropped whole.
    if (!IsUsableCoordinate(x) || !IsUsableCoordinate(y)) {
        LOG_WARNING("Ignoring mouse position (%f, %f)", x, y);
        return;
    }
    bool moved;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        CameraMovementInput& movement = m_cameraMovementInput;
        CopyModifiers(input.key_mod(), movement);
        // Taken against the stored position, so this has to come before m_cursorX and m_cursorY
        // are overwritten below.
        const double dx = x - m_cursorX;
        const double dy = y - m_cursorY;
        moved = dx != 0.0 || dy != 0.0;
        std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera();
        // While the cursor is not known, the move only sets a new reference point. If the cursor
        // was last seen at x 100 and comes back at x 900 after a focus change, the camera would
        // otherwise jump by 800 pixels.
        if (m_cursorKnown && moved && camera && camera->ProcessMouseMovement(movement, dx, dy)) {
            RequestRefresh();
        }
        if (std::shared_ptr<SelectionManager> selection = m_sensing->GetSelectionManager()) {
            // The ray is cast even when the position is unchanged, so a message with only new
            // modifiers still updates hover or drag.
            if (movement.dragging) {
                selection->RaycastDrag(camera, ToPixel(x), ToPixel(y));
            } else {
                selection->RaycastHover(camera, ToPixel(x), ToPixel(y));
            }
            selection->SetSnapping(movement.shift);
        }
        RequestRefresh();
        // Only positions that passed the check above are stored, which is what lets the button
        // handler call ToPixel on them.
        m_cursorX = x;
        m_cursorY = y;
        m_cursorKnown = true;
    }
    // Window calls belong to the main thread, which owns the viewport.
    if (moved && std::this_thread::get_id() == m_mainThreadId && m_cliProcessor.GetOptions().renderViewport &&
        m_viewportRender) {
        // The input lock is already released here. WindowFocusCallback takes the same mutex and
        // would deadlock if the focus call ran it at once.
        if (GLFWwindow* window = m_viewportRender->GetWindow()) {
            glfwFocusWindow(window);
        }
        RequestRefresh();
    }
}

// GLFW reports no modifiers with a scroll, so the ones remembered from the last key, button or
// move event of the window are used.
void DorvaleServer::ScrollCallback(GLFWwindow*, double xOffset, double yOffset) {
    if (m_activeCamera.load() != 1) {
        return;
    }
    sd::MouseScrollInput input;
    input.set_delta_x(static_cast<float>(xOffset));
    input.set_delta_y(static_cast<float>(yOffset));
    int mods;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        mods = m_lastModifiers;
    }
    FillModifiers(mods, input.mutable_key_mod());
    ProcessMouseScrollInput(input);
}

// Stores one scroll amount for the camera. A later message replaces it and does not add to it.
void DorvaleServer::ProcessMouseScrollInput(const sd::MouseScrollInput& input) {
    const float dx = input.delta_x();
    const float dy = input.delta_y();
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
        LOG_WARNING("Ignoring mouse scroll (%f, %f)", dx, dy);
        return;
    }
    float amount;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        CameraMovementInput& movement = m_cameraMovementInput;
        CopyModifiers(input.key_mod(), movement);
        // A sideways amount above 0.3 wins over the vertical one. With dx 0.5 and dy 2 the scroll
        // is 0.5 with shift on; with dx 0.2 and dy 1 it is 1. The forced shift lasts until the
        // next input message copies its own modifiers.
        if (std::fabs(dx) > 0.3f) {
            movement.scroll = dx;
            movement.shift = true;  // horizontal scrolling zooms faster
        } else {
            movement.scroll = dy;
        }
        amount = movement.scroll;
    }
    // A zero amount is still stored above, but it is no reason to draw a frame.
    if (amount != 0.0f) {
        RequestRefresh();
    }
}

// Moving the window to another monitor can change its framebuffer scale. The position is ignored,
// and a frame is requested only for a camera whose SetRenderScale returns true.
void DorvaleServer::WindowMoveCallback(GLFWwindow* window, int, int, GLFWmonitor*) {
    const float scale = ViewportRender::GetFramebufferScale(window);
    if (std::shared_ptr<SceneViewCamera> camera = GetSceneViewCamera(); camera && camera->SetRenderScale(scale)) {
        LOG_VERBOSE("Updated scene view scale to %f", scale);
        RequestRefresh();
    }
    if (std::shared_ptr<Camera> camera = GetDeviceViewCamera(); camera && camera->SetRenderScale(scale)) {
        LOG_VERBOSE("Updated device view scale to %f", scale);
        RequestRefresh();
    }
}

void DorvaleServer::WindowSizeCallback(GLFWwindow*, int width, int height) {
    // Both cameras follow the window, not just the active one, so a switch finds the other at the
    // right size.
    for (std::shared_ptr<Camera> camera : {std::shared_ptr<Camera>(GetSceneViewCamera()), GetDeviceViewCamera()}) {
        if (!camera) {
            continue;
        }
        // A window can report a size of zero, for instance when minimised; that must not reach
        // SetSize as a render size.
        if (width <= 0 || height <= 0) {
            camera->ResetSize();
        } else {
            camera->SetSize(width, height);
        }
        RequestRefresh();
    }
}

// Gaining and losing focus are treated alike: the next move sets the reference point and does not
// move the camera.
void DorvaleServer::WindowFocusCallback(GLFWwindow*, int) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    m_cursorKnown = false;
}

// Returns a copy, so the caller reads one consistent state without holding the lock. It must not
// be called by code that already holds m_inputMutex.
CameraMovementInput DorvaleServer::GetCameraMovementInput() {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    return m_cameraMovementInput;
}

// Reflects window and client keys together, since both pass through ProcessKeyInputLocked. The
// code is a GLFW key number, with letters in upper case.
bool DorvaleServer::IsKeyPressed(int keyCode) {
    std::lock_guard<std::mutex> lock(m_inputMutex);
    return m_pressedKeys.count(keyCode) != 0;
}

}  // namespace qv
