// CameraMovementInput: the keys, modifiers, buttons and scroll that steer the
// scene-view camera.
#pragma once

namespace qv {

// Filled by the server's window input on the main thread and read there by
// the scene-view camera every frame and on every cursor move.
struct CameraMovementInput {
    // Movement keys (W, S, A, D, E, Q while the right button is held, or the
    // arrow keys).
    bool forward = false;
    bool backward = false;
    bool left = false;
    bool right = false;
    bool up = false;    // E
    bool down = false;  // Q
    // Turning keys: W, S, A, D, Q, E with Alt while the right button is held.
    bool pitchUp = false;
    bool pitchDown = false;
    bool yawLeft = false;
    bool yawRight = false;
    bool rollPositive = false;
    bool rollNegative = false;
    // Modifiers of the last input; shift accelerates.
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    // Right button held (fly mode), middle button held, left button held
    // after a selection press (dragging).
    bool flyMode = false;
    bool middleButton = false;
    bool dragging = false;
    // Scroll amount of the last scroll input; cleared after each frame's
    // movement step.
    float scroll = 0.0f;

    bool AnyTurningKey() const {
        return pitchUp || pitchDown || yawLeft || yawRight || rollPositive || rollNegative;
    }
};

}  // namespace qv
