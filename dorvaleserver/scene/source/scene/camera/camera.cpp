// Camera: pose, projection, eye data, graphics contract and child gizmos.
#include <dorvalescene/camera/camera.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <glm/trigonometric.hpp>

#include <channels.pb.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/viewmemorybudget.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <logging/logger.h>
#include <utils/constants.h>
#include <protoutils/protoutils.h>

namespace qv {

namespace {

// Half the distance between the eyes when they follow the camera's own pose.
constexpr float kDefaultEyeSeparation = 0.03f;
// The far plane a contract asks to be made finite gets.
constexpr float kFiniteFarPlane = 100.0f;

// Ids are drawn by an atomic increment, so cameras built at the same time on different threads get
// different ones. The first camera gets 1.
std::atomic<uint64_t> g_nextCameraId{1};

// The product turns a point about the camera's origin first and moves it afterwards. With position
// (1, 2, 3) and no rotation, the local point (0, 0, -1) lands at (1, 2, 2).
glm::mat4 PoseMatrix(const glm::vec3& position, const glm::quat& rotation) {
    return glm::translate(IdentityMatrix, position) * glm::mat4_cast(rotation);
}

}  // namespace

// Both eye viewports start at the full width, side by side: at 1920 x 1080 the right eye starts at
// x = 1920. The first viewport update without a contract size replaces them with halves of the
// width. A null scene gives a pivot offset of 0 instead of the scene's minimum.
Camera::Camera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees,
               float nearPlane, float farPlane)
    : m_scene(scene),
      m_id(g_nextCameraId.fetch_add(1)),
      m_name(name),
      m_defaultWidth(width),
      m_defaultHeight(height),
      m_fieldOfViewDegrees(fieldOfViewDegrees),
      m_width(width),
      m_height(height),
      m_nearPlane(nearPlane),
      m_farPlane(farPlane),
      m_viewport(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)),
      m_eyeViewports{glm::vec4(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)),
                     glm::vec4(static_cast<float>(width), 0.0f, static_cast<float>(width),
                               static_cast<float>(height))},
      m_pivotOffset(scene != nullptr ? scene->GetPivotPointSettings().GetMinPivotPointOffset() : 0.0f),
      m_viewFrustum(std::make_shared<Frustum>(scene, name + "ViewFrustum")),
      m_pivotPoint(std::make_shared<PivotPoint>(scene, name + "PivotPoint")) {
    // The gizmos exist from here on but are not yet tied to the camera: no shared pointer to it
    // can be had inside its constructor, so InitChildren does that on first use.
    m_viewFrustum->SetEnabled(false);
    m_pivotPoint->SetEnabled(false);
}

Camera::~Camera() {
    // The budget keeps this view's bytes under the camera's address, so the entry is withdrawn
    // before that address can belong to another object.
    if (m_viewMemory) {
        m_viewMemory->Forget(this);
    }
}

// Pose.

void Camera::PoseChangedLocked() {
    // The caller holds m_mutex. The matrices are only marked here and rebuilt by the next getter
    // that needs them, so several moves between two reads cost one rebuild. The projection does
    // not depend on the pose and keeps its flag.
    m_worldMatrixStale.store(true);
    m_viewStale.store(true);
    m_viewProjectionStale.store(true);
    // Once a contract id has been taken, the eye poses come from the contract, and moving the
    // camera must not overwrite them.
    if (m_graphicsContractId == 0) {
        UpdateEyeViewsLocked();
    }
}

void Camera::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    std::lock_guard lock(m_mutex);
    m_position = position;
    m_rotation = rotation;
    PoseChangedLocked();
}

glm::mat4 Camera::GetWorldTransform() {
    std::lock_guard lock(m_mutex);
    return WorldMatrixLocked();
}

void Camera::SetWorldPosition(const glm::vec3& position) {
    std::lock_guard lock(m_mutex);
    m_position = position;
    PoseChangedLocked();
}

glm::vec3 Camera::GetWorldPosition() {
    std::lock_guard lock(m_mutex);
    return m_position;
}

void Camera::SetWorldRotation(const glm::quat& rotation) {
    std::lock_guard lock(m_mutex);
    m_rotation = rotation;
    PoseChangedLocked();
}

glm::quat Camera::GetWorldRotation() {
    std::lock_guard lock(m_mutex);
    return m_rotation;
}

glm::vec3 Camera::GetForward() {
    // The camera looks along its local -Z axis, as OpenGL view space does, so the unrotated
    // forward vector is (0, 0, -1).
    return GetWorldRotation() * glm::vec3(0.0f, 0.0f, -1.0f);
}

glm::vec3 Camera::GetRight() {
    return GetWorldRotation() * glm::vec3(1.0f, 0.0f, 0.0f);
}

glm::vec3 Camera::GetUp() {
    return GetWorldRotation() * glm::vec3(0.0f, 1.0f, 0.0f);
}

// Matrices.

const glm::mat4& Camera::WorldMatrixLocked() {
    // The exchange tests and clears the flag in one step. The caller holds m_mutex, which also
    // protects the matrix behind the returned reference, so callers outside the lock must be given
    // a copy.
    if (m_worldMatrixStale.exchange(false)) {
        m_worldMatrix = PoseMatrix(m_position, m_rotation);
    }
    return m_worldMatrix;
}

int Camera::ProjectionWidthLocked() const {
    // A stereo camera one pixel wide would give an eye of width 0, which no
    // projection can use.
    return m_cameraMode != 0 ? std::max(m_width / 2, 1) : m_width;
}

const glm::mat4& Camera::ProjectionLocked() {
    if (m_projectionStale.exchange(false)) {
        // The angle is the vertical field of view; the width only sets the aspect ratio. A stereo
        // camera of 1920 x 1080 projects each eye with 960 / 1080, about 0.89. Depth runs from -1
        // to 1.
        m_projection = glm::perspectiveFovRH_NO(glm::radians(m_fieldOfViewDegrees),
                                                static_cast<float>(ProjectionWidthLocked()),
                                                static_cast<float>(m_height), m_nearPlane, m_farPlane);
    }
    return m_projection;
}

const glm::mat4& Camera::ViewLocked() {
    if (m_viewStale.exchange(false)) {
        m_view = glm::inverse(PoseMatrix(m_position, m_rotation));
    }
    return m_view;
}

glm::mat4 Camera::GetProjectionMatrix() {
    std::lock_guard lock(m_mutex);
    return ProjectionLocked();
}

glm::mat4 Camera::GetViewMatrix() {
    std::lock_guard lock(m_mutex);
    return ViewLocked();
}

glm::mat4 Camera::GetViewProjectionMatrix() {
    std::lock_guard lock(m_mutex);
    if (m_viewProjectionStale.exchange(false)) {
        // Each of the two calls refreshes its own matrix if stale, so this product is right
        // whichever of pose or projection changed. Whoever marks one of those stale must mark this
        // one as well.
        m_viewProjection = ProjectionLocked() * ViewLocked();
    }
    return m_viewProjection;
}

// Mode, size and clip planes.

void Camera::SetCameraMode(int mode) {
    {
        std::lock_guard lock(m_mutex);
        m_cameraMode = static_cast<uint8_t>(mode);
        // The mode decides whether the projection uses the whole width or half of it, so a switch
        // makes the projection and its product with the view stale.
        m_projectionStale.store(true);
        m_viewProjectionStale.store(true);
    }
    m_renderTargetStale.store(true);
}

// Recomputes the viewports from the contract's size or the camera's own and tells whether they
// differ from before, which lets callers leave the render target alone when nothing moved. The
// caller holds m_mutex.
bool Camera::UpdateViewportsLocked() {
    const glm::vec4 viewport = m_viewport;
    const std::array<glm::vec4, 2> eyeViewports = m_eyeViewports;
    if (!m_sizeOverridden && m_contractViewport) {
        // The contract's size is each eye's: the eyes lie side by side.
        const float width = m_contractViewport->x;
        const float height = m_contractViewport->y;
        // The general viewport covers one eye image, not both. A contract size of 1000 x 900 gives
        // a viewport 1000 wide and a right eye starting at x = 1000, so the pair spans 2000.
        m_viewport = glm::vec4(0.0f, 0.0f, width, height);
        m_eyeViewports[0] = glm::vec4(0.0f, 0.0f, width, height);
        m_eyeViewports[1] = glm::vec4(width, 0.0f, width, height);
    } else {
        const float width = static_cast<float>(m_width);
        const float height = static_cast<float>(m_height);
        // Integer division keeps the eyes on whole pixels: a width of 1921 gives two eyes of 960,
        // and the last column belongs to neither.
        const float eyeWidth = static_cast<float>(m_width / 2);
        m_viewport = glm::vec4(0.0f, 0.0f, width, height);
        m_eyeViewports[0] = glm::vec4(0.0f, 0.0f, eyeWidth, height);
        m_eyeViewports[1] = glm::vec4(eyeWidth, 0.0f, eyeWidth, height);
    }
    return m_viewport != viewport || m_eyeViewports != eyeViewports;
}

// The caller holds m_mutex. Without a contract the eye projections are copies of the camera's own,
// so they are refreshed at once; with one they stay the contract's.
void Camera::ProjectionChangedLocked() {
    m_projectionStale.store(true);
    m_viewProjectionStale.store(true);
    if (m_graphicsContractId == 0) {
        UpdateEyeViewsLocked();
    }
}

void Camera::ApplySizeChangeLocked() {
    // Needed although the eye update below may do it too: that one skips the viewports when the
    // size is overridden and does not run at all while a contract id is set.
    UpdateViewportsLocked();
    ProjectionChangedLocked();
}

void Camera::SetSize(int width, int height) {
    {
        std::lock_guard lock(m_mutex);
        // Set before the size is applied, because the viewport update reads it to prefer this size
        // over a contract's.
        m_sizeOverridden = true;
        // At least one pixel each way, since the projection divides by the width and a target
        // needs an area. A request for 0 x -5 becomes 1 x 1.
        m_width = std::max(width, 1);
        m_height = std::max(height, 1);
        ApplySizeChangeLocked();
    }
    m_renderTargetStale.store(true);
    // UpdateFrustum locks m_mutex itself, so it is called after the block above has released it.
    UpdateFrustum();
}

void Camera::ResetSize() {
    {
        std::lock_guard lock(m_mutex);
        m_width = m_defaultWidth;
        m_height = m_defaultHeight;
        // Back at the constructor's size, the camera follows contracts again: if a contract
        // viewport is held, applying the change below uses it for the viewports instead of the
        // default size.
        m_sizeOverridden = false;
        ApplySizeChangeLocked();
    }
    m_renderTargetStale.store(true);
    UpdateFrustum();
}

void Camera::SetNearPlane(float nearPlane) {
    {
        std::lock_guard lock(m_mutex);
        m_nearPlane = nearPlane;
        ProjectionChangedLocked();
    }
    UpdateFrustum();
}

void Camera::SetFarPlane(float farPlane) {
    {
        std::lock_guard lock(m_mutex);
        m_farPlane = farPlane;
        ProjectionChangedLocked();
    }
    UpdateFrustum();
}

void Camera::SetFieldOfView(float fieldOfViewDegrees) {
    {
        std::lock_guard lock(m_mutex);
        m_fieldOfViewDegrees = fieldOfViewDegrees;
        m_projectionStale.store(true);
        m_viewProjectionStale.store(true);
    }
    UpdateFrustum();
}

// Plain getters.

float Camera::GetFieldOfView() const {
    std::lock_guard lock(m_mutex);
    return m_fieldOfViewDegrees;
}

int Camera::GetWidth() const {
    std::lock_guard lock(m_mutex);
    return m_width;
}

int Camera::GetHeight() const {
    std::lock_guard lock(m_mutex);
    return m_height;
}

float Camera::GetNearPlane() const {
    std::lock_guard lock(m_mutex);
    return m_nearPlane;
}

float Camera::GetFarPlane() const {
    std::lock_guard lock(m_mutex);
    return m_farPlane;
}

int Camera::GetCameraMode() const {
    std::lock_guard lock(m_mutex);
    return m_cameraMode;
}

glm::vec4 Camera::GetViewport() const {
    std::lock_guard lock(m_mutex);
    return m_viewport;
}

std::array<glm::vec4, 2> Camera::GetEyeViewports() const {
    // The pair is copied under one lock, so both eyes come from the same update. Two different eye
    // getters lock separately and may straddle an update.
    std::lock_guard lock(m_mutex);
    return m_eyeViewports;
}

std::array<glm::vec3, 2> Camera::GetEyePositions() const {
    std::lock_guard lock(m_mutex);
    return m_eyePositions;
}

std::array<glm::quat, 2> Camera::GetEyeRotations() const {
    std::lock_guard lock(m_mutex);
    return m_eyeRotations;
}

std::array<glm::mat4, 2> Camera::GetEyeViews() const {
    std::lock_guard lock(m_mutex);
    return m_eyeViews;
}

std::array<glm::mat4, 2> Camera::GetEyeProjections() const {
    std::lock_guard lock(m_mutex);
    return m_eyeProjections;
}

std::array<glm::mat4, 2> Camera::GetEyeViewProjections() const {
    std::lock_guard lock(m_mutex);
    return m_eyeViewProjections;
}

float Camera::GetEyeSeparation() const {
    std::lock_guard lock(m_mutex);
    return m_eyeSeparation;
}

glm::vec4 Camera::GetClearColor() const {
    std::lock_guard lock(m_mutex);
    return m_clearColor;
}

void Camera::SetClearColor(const glm::vec4& color) {
    std::lock_guard lock(m_mutex);
    m_clearColor = color;
}

bool Camera::IsSizeOverridden() const {
    std::lock_guard lock(m_mutex);
    return m_sizeOverridden;
}

uint64_t Camera::GetGraphicsContractID() const {
    std::lock_guard lock(m_mutex);
    return m_graphicsContractId;
}

// Eye data.

bool Camera::UpdateEyeViewsLocked() {
    bool viewportsChanged = false;
    // An overridden size had its viewports set when it was applied, and nothing here can change
    // them.
    if (!m_sizeOverridden) {
        viewportsChanged = UpdateViewportsLocked();
    }
    m_eyeSeparation = kDefaultEyeSeparation;
    // The eyes sit on either side of the pose along the camera's own right axis. At the origin
    // without rotation they are at x = -0.03 and x = 0.03, which is 0.06 apart.
    m_eyePositions[0] = m_position + m_rotation * glm::vec3(-kDefaultEyeSeparation, 0.0f, 0.0f);
    m_eyePositions[1] = m_position + m_rotation * glm::vec3(m_eyeSeparation, 0.0f, 0.0f);
    m_eyeRotations[0] = m_rotation;
    m_eyeRotations[1] = m_rotation;
    const glm::mat4& projection = ProjectionLocked();
    for (size_t eye = 0; eye < 2; ++eye) {
        m_eyeProjections[eye] = projection;
        m_eyeViews[eye] = glm::inverse(PoseMatrix(m_eyePositions[eye], m_eyeRotations[eye]));
        m_eyeViewProjections[eye] = m_eyeProjections[eye] * m_eyeViews[eye];
    }
    return viewportsChanged;
}

void Camera::UpdateEyeViews() {
    std::lock_guard lock(m_mutex);
    // The contract fell silent: its eye image size goes with it, and so do
    // the sizes refused while it was asked.
    m_contractViewport.reset();
    m_refusedContractViewports.clear();
    // With the contract size gone the viewports fall back to the camera's own size. The target is
    // marked only if that changed them, so calling this repeatedly does not cause rebuilds.
    if (UpdateEyeViewsLocked()) {
        m_renderTargetStale.store(true);
    }
}

// Returns true only when the eye data were replaced from the sample. A null sample, a repeated id
// and a refused contract all give false.
bool Camera::SetGraphicsContract(const std::shared_ptr<const ch::GraphicsContractChannelDataEvent>& sample) {
    if (!sample) {
        LOG_WARNING("Graphics Contract Data is null");
        return false;
    }
    std::lock_guard lock(m_mutex);
    const uint64_t contractId = sample->contract_id();
    if (contractId == m_graphicsContractId) {
        return false;
    }
    // Recorded before the checks, so a refused contract that arrives again with the same id is
    // dropped by the comparison above instead of being read and logged each time.
    m_graphicsContractId = contractId;
    LOG_VERBOSE("Reading Graphics Contract Data [%llu]", static_cast<unsigned long long>(contractId));

    const sd::VirtualCameraInfoArray& info = sample->virtual_camera_info();
    // Both eyes are needed; a contract of one camera counts as none.
    if (info.virtual_cameras_size() < 2) {
        LOG_WARNING("Graphics Contract Data has no cameras");
        return false;
    }
    // Everything is read before anything changes, so a refused contract
    // leaves the eye data as they were.
    std::array<glm::mat4, 2> projections;
    for (int eye = 0; eye < 2; ++eye) {
        if (!ProtoUtilsDetail::ConvertToChecked(info.virtual_cameras(eye).projection(), projections[eye])) {
            return false;
        }
    }

    // A viewport that no render target can be (not a number, below a pixel,
    // past what an int holds) is the client's error: the contract is refused.
    const float width = info.viewport().width();
    const float height = info.viewport().height();
    constexpr float kLargestSide = 16777216.0f;  // 2^24: every smaller whole number is a float
    // Written as positive comparisons because every comparison with NaN is false, which makes NaN
    // invalid; infinity fails the upper bound and 0.5 the lower.
    const bool valid = width >= 1.0f && width <= kLargestSide && height >= 1.0f && height <= kLargestSide;
    // An explicit size makes the contract's viewport irrelevant, so a bad one does not cost the
    // client its eye poses. The valid test further down keeps it from being stored.
    if (!m_sizeOverridden && !valid) {
        LOG_WARNING("Graphics Contract Data has the viewport %g x %g", static_cast<double>(width),
                    static_cast<double>(height));
        return false;
    }

    // The eye image size the GL could not build a target for is not tried
    // again while contracts keep asking it: the viewports stay as they are.
    const glm::vec2 asked(width, height);
    if (valid && std::find(m_refusedContractViewports.begin(), m_refusedContractViewports.end(), asked) ==
                     m_refusedContractViewports.end()) {
        // Stored even while an explicit size hides it, so that ResetSize can fall back to it.
        m_contractViewport = asked;
    }
    // An explicit size keeps the viewports at it; the target follows a
    // change of them at its next update.
    if (UpdateViewportsLocked()) {
        m_renderTargetStale.store(true);
    }

    for (int eye = 0; eye < 2; ++eye) {
        const math::QVTransform& pose = info.virtual_cameras(eye).transform();
        ProtoUtils::ConvertTo(pose.position(), &m_eyePositions[eye]);
        ProtoUtils::ConvertTo(pose.rotation(), &m_eyeRotations[eye]);
        m_eyeProjections[eye] = projections[eye];
    }

    if (sample->has_override_far_plane() && sample->override_far_plane()) {
        // GLM indexes by column, so this is row 2 of the last column, taken as the near distance.
        // It is read from the first eye and the result is written to both, which gives them the
        // same depth mapping.
        const float n = m_eyeProjections[0][3][2];
        const float k = -((n + kFiniteFarPlane) / (kFiniteFarPlane - n));
        const float j = -(n * 2.0f * kFiniteFarPlane / (kFiniteFarPlane - n));
        LOG_VERBOSE("Near plane %f, far plane %f, k %f, j %f", n, kFiniteFarPlane, k, j);
        for (glm::mat4& projection : m_eyeProjections) {
            // These two terms map the near plane to depth -1 and the far plane to 1. For n = 0.1,
            // k is about -1.002 and j about -0.2002: at z = -0.1 the sum k * z + j is -0.1, at z =
            // -100 it is 100, and dividing by -z gives -1 and 1.
            projection[2][2] = k;
            projection[3][2] = j;
        }
    }

    // Half the distance, to match the default's meaning: eyes 0.064 apart give 0.032.
    m_eyeSeparation = glm::distance(m_eyePositions[0], m_eyePositions[1]) * 0.5f;
    for (size_t eye = 0; eye < 2; ++eye) {
        // Done after the far plane was replaced, so that the combined matrices include it.
        m_eyeViews[eye] = glm::inverse(PoseMatrix(m_eyePositions[eye], m_eyeRotations[eye]));
        m_eyeViewProjections[eye] = m_eyeProjections[eye] * m_eyeViews[eye];
    }
    return true;
}

// Render target.

void Camera::SetViewMemoryBudget(std::shared_ptr<ViewMemoryBudget> budget) {
    // The old budget gives up this view's bytes before it is let go. The new one learns of them at
    // the next build, and a null budget turns the accounting off.
    if (m_viewMemory) {
        m_viewMemory->Forget(this);
    }
    m_viewMemory = std::move(budget);
}

void Camera::InitRenderTarget() {
    m_renderTarget = std::make_shared<RenderTarget>();
    m_renderTargetStale.store(false);
    BuildRenderTarget(true);
}

std::shared_ptr<RenderTarget> Camera::UpdateRenderTarget() {
    bool failed = false;
    // The flag is cleared before the build, not after, so a size change that arrives during the
    // build sets it again and is picked up by the next call.
    if (m_renderTarget && m_renderTargetStale.exchange(false)) {
        failed = !BuildRenderTarget(false);
    }
    if (!m_renderTargetWaiters.empty()) {
        const bool built = !failed && m_renderTarget && m_renderTarget->IsComplete();
        // The list is emptied before the callbacks run, so one that registers another waiter does
        // not disturb the loop; the new waiter is answered at the next update.
        for (const std::function<void(bool)>& done : std::exchange(m_renderTargetWaiters, {})) {
            done(built);
        }
    }
    return m_renderTarget;
}

// Brings the target to the size the camera asks for and returns whether it has it. On failure the
// asked size is recorded and logged, and the camera returns to the last size built if the target
// is still usable.
bool Camera::BuildRenderTarget(bool first) {
    RenderTarget& target = *m_renderTarget;
    int width = 0;
    int height = 0;
    std::string why;
    bool built = false;
    bool pastBudget = false;
    if (!RenderTarget::SizeFor(*this, width, height)) {
        // The target says why.
        built = first ? target.Init(this) : target.Update(this);
        why = target.GetFailure();
    } else if (target.IsComplete() && width == target.GetWidth() && height == target.GetHeight()) {
        // The target already has the asked size, so neither the budget nor the GL is troubled.
        built = true;
    } else {
        // What the views may hold: the size asked beside the other views,
        // and, while it is built, beside this view's objects as well (they
        // go first where both would not fit).
        bool releaseFirst = false;
        if (m_viewMemory) {
            const int64_t limit = m_viewMemory->GetLimitBytes();
            const int64_t bytes = m_viewMemory->BytesFor(width, height);
            const int64_t others = m_viewMemory->OthersBytes(this);
            const int64_t held = m_viewMemory->GetHeld(this);
            // Compared by subtraction, after others is known to be within the limit, so that no
            // sum can overflow. With a limit of 100 and others at 30, a size of 50 passes and one
            // of 71 is refused.
            if (others > limit || bytes > limit - others) {
                why = m_viewMemory->Refusal(bytes, others);
                pastBudget = true;
            } else {
                // Tells whether old and new objects would fit side by side. With limit 100, others
                // 30 and bytes 50, 20 remain: a view holding 40 must release first, one holding 20
                // need not.
                releaseFirst = held > limit - others - bytes;
            }
        }
        if (why.empty()) {
            built = first ? target.Init(this) : target.Update(this, releaseFirst);
            why = target.GetFailure();
        }
    }
    if (m_viewMemory) {
        // Reported after success and failure alike, from what the target now holds: a failed build
        // may have kept the old objects or lost them, and an incomplete target counts as 0.
        m_viewMemory->SetHeld(this, target.IsComplete()
                                        ? m_viewMemory->BytesFor(target.GetWidth(), target.GetHeight())
                                        : 0);
    }
    if (built) {
        KeepBuiltSize();
        return true;
    }
    // Must come before the restore: it reads the override flag and the contract viewport that were
    // asked for, and RestoreBuiltSize overwrites both.
    RefuseAskedSize(width, height, why, pastBudget);
    if (target.IsComplete()) {
        RestoreBuiltSize();
    }
    return false;
}

void Camera::WhenRenderTargetUpdated(std::function<void(bool built)> done) {
    // No lock guards this list, so it must be used on the thread that calls UpdateRenderTarget,
    // which is also where the callback runs.
    m_renderTargetWaiters.push_back(std::move(done));
}

bool Camera::IsSizeRefused(int width, int height) const {
    // Covers explicit sizes the GL could not build. Sizes refused for the budget or asked by a
    // contract are not in this list.
    std::lock_guard lock(m_mutex);
    return std::find(m_refusedSizes.begin(), m_refusedSizes.end(), glm::ivec2(width, height)) !=
           m_refusedSizes.end();
}

void Camera::KeepBuiltSize() {
    std::lock_guard lock(m_mutex);
    // Keeps where the size came from as well as the numbers, so that a restore also brings back
    // whether it was explicit or a contract's.
    m_builtSize = BuiltSize{m_width, m_height, m_sizeOverridden, m_contractViewport};
}

namespace {

// Adds size to a list of refused sizes of at most kMaxRefusedSizes, the
// oldest going first.
template <typename Size>
void Remember(std::vector<Size>& refused, const Size& size) {
    // A client that asks ever new sizes keeps the list (and so what it costs
    // to look a size up) small; a size forgotten is tried, and refused,
    // once more.
    constexpr size_t kMaxRefusedSizes = 32;
    // A size already listed keeps its place, so its age counts from its first refusal.
    if (std::find(refused.begin(), refused.end(), size) != refused.end()) {
        return;
    }
    if (refused.size() >= kMaxRefusedSizes) {
        refused.erase(refused.begin());
    }
    refused.push_back(size);
}

}  // namespace

void Camera::RefuseAskedSize(int width, int height, const std::string& why, bool pastBudget) {
    std::string source;
    {
        std::lock_guard lock(m_mutex);
        // A contract's viewport is remembered whatever the reason for the refusal. When neither a
        // contract nor an explicit size asked, the camera's default size failed, and that is
        // logged but not remembered.
        if (!m_sizeOverridden && m_contractViewport) {
            // Not tried again while contracts keep asking it.
            Remember(m_refusedContractViewports, *m_contractViewport);
            source = " of graphics contract " + std::to_string(m_graphicsContractId);
        } else if (m_sizeOverridden) {
            // A size the GL cannot build is not asked of it again; one past
            // what the views may hold is refused by each request that asks
            // it (the other view may hold less by then).
            if (!pastBudget) {
                Remember(m_refusedSizes, glm::ivec2(width, height));
            }
        }
    }
    // Without a usable target the message gives 0 x 0 as the size kept.
    const bool kept = m_renderTarget && m_renderTarget->IsComplete();
    LOG_ERROR("%s cannot be drawn at %d x %d%s, it stays at %d x %d: %s", m_name.c_str(), width, height,
              source.c_str(), kept ? m_renderTarget->GetWidth() : 0, kept ? m_renderTarget->GetHeight() : 0,
              why.c_str());
}

void Camera::RestoreBuiltSize() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_builtSize) {
            return;
        }
        const BuiltSize built = *m_builtSize;
        m_width = built.width;
        m_height = built.height;
        m_sizeOverridden = built.overridden;
        m_contractViewport = built.contractViewport;
        // The target is not marked stale here, unlike in SetSize: it still has this size, and a
        // mark would only start another build attempt.
        ApplySizeChangeLocked();
    }
    UpdateFrustum();
}

bool Camera::SetRenderScale(float scale) {
    // Not rebuilt here: a window callback may call it while the last frame
    // is still copied out of the target.
    std::shared_ptr<RenderTarget> target = GetRenderTarget();
    if (!target) {
        return false;
    }
    const float current = target->GetFramebufferScale();
    // A NaN on either side counts as a change and is passed on to the target.
    if (current == scale && !std::isnan(current) && !std::isnan(scale)) {
        return false;
    }
    target->SetFramebufferScale(scale);
    m_renderTargetStale.store(true);
    return true;
}

// Child gizmos.

void Camera::InitChildren() {
    std::lock_guard childrenLock(m_childrenMutex);
    // Checked again under the lock, since two threads may both have seen false in a getter and
    // only the first should do the work.
    if (m_childrenInitialized.load()) {
        return;
    }
    std::shared_ptr<Camera> self = weak_from_this().lock();
    // The flag stays false on this path, so a later getter tries again once a shared pointer holds
    // the camera.
    if (!self) {
        LOG_ERROR("InitChildren failed, camera %s is not held by a shared pointer", m_name.c_str());
        return;
    }
    m_viewFrustum->SetTracker(self);
    // This takes m_mutex while m_childrenMutex is held. Code that already holds m_mutex must
    // therefore not call InitChildren, or the two locks could be taken in opposite orders.
    UpdateFrustum();
    m_pivotPoint->InitGizmo(self);
    // Set last, so a getter that reads true without the lock finds both gizmos fully connected.
    m_childrenInitialized.store(true);
}

std::shared_ptr<Frustum> Camera::GetFrustum() {
    if (!m_childrenInitialized.load()) {
        InitChildren();
    }
    return m_viewFrustum;
}

std::shared_ptr<PivotPoint> Camera::GetPivotPoint() {
    if (!m_childrenInitialized.load()) {
        InitChildren();
    }
    return m_pivotPoint;
}

void Camera::UpdateFrustum() {
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    float fieldOfView = 0.0f;
    int width = 0;
    int height = 0;
    {
        // The values are copied as one consistent set and the lock is released before the gizmo is
        // called, so no gizmo code runs under m_mutex.
        std::lock_guard lock(m_mutex);
        nearPlane = m_nearPlane;
        farPlane = m_farPlane;
        fieldOfView = m_fieldOfViewDegrees;
        width = m_cameraMode != 0 ? m_width / 2 : m_width;
        height = m_height;
    }
    m_viewFrustum->SetPerspective(nearPlane, farPlane, fieldOfView, static_cast<float>(width),
                                  static_cast<float>(height));
}

float Camera::GetPivotOffset() const {
    std::lock_guard lock(m_mutex);
    return m_pivotOffset;
}

void Camera::SetPivotOffset(float offset) {
    // The minimum is read from the scene at each call, so a changed setting applies from the next
    // call on. With a minimum of 0.5, an offset of 0.2 is stored as 0.5.
    const float minimum = m_scene != nullptr ? m_scene->GetPivotPointSettings().GetMinPivotPointOffset() : 0.0f;
    std::lock_guard lock(m_mutex);
    m_pivotOffset = std::max(offset, minimum);
}

}  // namespace qv
