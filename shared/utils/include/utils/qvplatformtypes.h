// The device platform's plain value records, as an application of the platform
// sees them, and the input device's own controller and keyboard records. The
// protocol conversions (protoutils/protoutils.h) turn them into messages and back.
#pragma once

#include <cstdint>
#include <string>

// The platform's records are C structures in the global namespace. Fields
// that hold an enumeration are 32-bit integers holding a value of the protocol
// enumeration named beside them; the conversions pass them to the generated
// setters, which assert that the value is valid.

struct QVVec3f {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// A value-initialised quaternion is the identity rotation.
struct QVQuaternionf {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;
};

// A rigid pose: rotation first, then position.
struct QVTransform {
    QVQuaternionf rotation;
    QVVec3f position;
};

struct QVCoordinateFrameUID {
    uint64_t data[2] = {0, 0};
};

// Column-major, glm's memory order: value i is column i / 4, row i % 4.
struct QVMat4f {
    float matrix_colmajor[16] = {};
};

// Values 0 to 7 are those of qv::sd::SurfaceFormat; the last enumerator only
// makes the enumeration 32 bits wide.
enum QVSurfaceFormat : int32_t {
    QVSurfaceFormat_Ensure32Bits = 0x7FFFFFFF,
};

// --- Controllers --------------------------------------------------------

struct QVControllerStream {
    bool is_active = false;
    int32_t mode = 0;  // qv::sd::QVControllerMode
};

struct QVControllerState {
    uint8_t controller_id = 0;
    QVControllerStream stream[3];
    int32_t calib_accuracy = 0;  // qv::sd::QVControllerCalibAccuracy
};

struct QVControllerSystemState {
    QVControllerState controller_state[2];
    int32_t calib_accuracy = 0;  // qv::sd::QVControllerCalibAccuracy
};

// --- Hand tracking ------------------------------------------------------

struct QVHandTrackingHandState {
    int32_t keypose = 0;  // qv::sd::QVHandTrackingKeyPose
    float hand_confidence = 0.0f;
    float keypose_confidence[10] = {};
    float keypose_confidence_filtered[10] = {};
    bool keypoints_mask[24] = {};
    QVVec3f hand_center_normalized;
};

struct QVHandTrackingData {
    QVHandTrackingHandState left_hand_state;
    QVHandTrackingHandState right_hand_state;
};

struct QVHandTrackingConfiguration {
    bool keypose_flags[9] = {};
    bool tracking_enabled = false;
    int32_t keypoints_filter_level = 0;  // qv::sd::QVKeypointFilterLevel
    int32_t pose_filter_level = 0;       // qv::sd::QVPoseFilterLevel
};

// --- Queries and results of planes, raycast and meshing -----------------

struct QVPlanesQuery {
    uint32_t flags = 0;
    QVVec3f bounds_center;
    QVQuaternionf bounds_rotation;
    QVVec3f bounds_extents;
    uint32_t max_results = 0;
    float min_hole_size = 0.0f;
    float min_plane_area = 0.0f;
};

struct QVRaycastQuery {
    QVVec3f origin;
    QVVec3f direction;
    QVVec3f up_vector;
    uint32_t columns = 0;
    uint32_t rows = 0;
    float horizontal_fov_degrees = 0.0f;
    bool reserved_flag = false;
};

struct QVRaycastResult {
    QVVec3f hit_point;
    QVVec3f normal;
    float confidence = 0.0f;
    int32_t state = 0;  // qv::sd::QVRaycastResult::QVRaycastResultState
};

struct QVMeshingExtents {
    QVVec3f center;
    QVQuaternionf rotation;
    QVVec3f extents;
};

// --- Image tracking and identity ----------------------------------------

struct QVImageTrackerSettings {
    uint32_t option_1 = 0;
    bool option_2 = false;
};

// The status of an image target is a plain int32_t holding a
// qv::sd::QVImageTrackerTargetStatus.

// Owns its name, so it stays valid after the message it came from is gone.
struct QVImageTrackerTargetSettings {
    std::string name;
    float longer_dimension = 0.0f;
    bool option_3 = false;
    bool option_4 = false;
};

// name and value are NUL-terminated texts owned by the caller; neither may be
// null when the record is converted.
struct QVIdentityAttribute {
    int32_t key = 0;  // qv::sd::QVIdentityAttributeKey
    const char* name = "";
    const char* value = "";
    bool first_flag = false;
    bool second_flag = false;
};

// --- Graphics -----------------------------------------------------------

struct QVClipExtentsInfo {
    uint32_t camera_name = 0;
    QVMat4f projection;
    QVTransform transform;
};

// One virtual camera per eye.
constexpr uint32_t QVGraphics_MaxVirtualCameras = 2;

// num_virtual_cameras counts the valid entries of virtual_camera_extents and
// never exceeds QVGraphics_MaxVirtualCameras after a conversion from a message.
struct QVClipExtentsInfoArray {
    uint32_t version = 0;  // not carried by the message
    uint32_t num_virtual_cameras = 0;
    QVClipExtentsInfo full_extents;
    QVClipExtentsInfo virtual_camera_extents[QVGraphics_MaxVirtualCameras];
};

// Fields are named after the qv::sd::FrameParams field each one travels in.
struct QVFrameParams {
    int32_t param7 = 0;
    float param1 = 0.0f;
    float param2 = 0.0f;
    float param3 = 0.0f;
    float param8 = 0.0f;
    float param5 = 0.0f;
    bool param9 = false;
    bool param6 = false;
    int32_t param4 = 0;
};

namespace qv {

// --- The input device's records -----------------------------------------

struct InputControllerTouchpadGesture {
    QVVec3f posAndForce;   // x, y and force
    int32_t type = 0;      // qv::sd::QVInputControllerTouchpadGestureType
    int32_t direction = 0;  // qv::sd::QVInputControllerTouchpadGestureDirection
    float speed = 0.0f;
    float distance = 0.0f;
    float fingerGap = 0.0f;
    float radius = 0.0f;
    float angle = 0.0f;
};

// The simulated state of one input controller. The enumeration defaults are
// those of a default qv::sd::QVInputControllerState.Controller message.
struct InputControllerState {
    QVQuaternionf orientation;
    QVVec3f position;
    // Touch 0 and touch 1: x and y on the touchpad (-1 to 1) and the force
    // (0 to 1) in z; force 0 means the touch is not down.
    QVVec3f touches[2];
    float trigger = 0.0f;  // 0 released to 1 fully pulled
    // Indexed by qv::sd::QVInputControllerButton: 1 Move, 2 App, 3 Bumper,
    // 4 HomeTap; index 0 is not published.
    bool buttons[5] = {};
    bool touchActive[2] = {};
    bool connected = false;
    InputControllerTouchpadGesture gesture;
    int32_t gestureState = 0;    // qv::sd::QVInputControllerTouchpadGestureState
    int32_t controllerType = 1;  // qv::sd::QVInputControllerType
    int32_t dof = 2;             // qv::sd::QVInputControllerDof
    uint8_t hardwareIndex = 0;
};

enum KeyboardInputKind : int32_t {
    kKeyboardInputCharacter = 1,
    kKeyboardInputKeyUpDown = 2,
};

// One keyboard event of the input device: a typed character (kind 1) or a key
// going down or up (kind 2).
struct KeyboardInputEvent {
    int32_t keyCode = 0;  // qv::sd::QVKeyCode, 0 to 280
    uint32_t character = 0;
    bool pressed = false;
    uint32_t modifiers = 0;
    int32_t kind = 0;  // KeyboardInputKind
};

}  // namespace qv
