// MeshingCamera: the meshing frustum, the mode event and the device-view
// settings.
#include <dorvalescene/camera/meshingcamera.h>

#include <functional>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <logging/logger.h>
#include <sparsedeviceevents.pb.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

namespace {

// Keeps a second set of perspective values next to an ordinary camera, draws them as a red frustum
// gizmo, and ties three display options to the scene's configuration state. The meshing setters
// write one value under m_meshingMutex, then push the whole set to the gizmo once the lock is
// released. The display setters store a value and write it to the configuration; the listeners
// from RegisterSettings read it back and apply it to the frustums or the clear color.
// RegisterSettings therefore has to run once the camera is held by a shared pointer.
constexpr const char* kClearColorKey = "DeviceViewClearColor";
constexpr const char* kShowViewFrustumKey = "DeviceViewCameraShowViewFrustum";
constexpr const char* kShowMeshingFrustumKey = "DeviceViewCameraShowMeshingFrustum";

const glm::vec4 kMeshingFrustumColor(1.0f, 0.0f, 0.0f, 1.0f);

}  // namespace

MeshingCamera::MeshingCamera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees,
                             float nearPlane, float farPlane, int32_t meshingWidth, int32_t meshingHeight,
                             float meshingFieldOfViewDegrees, float meshingNear, float meshingFar)
    : Camera(scene, name, width, height, fieldOfViewDegrees, nearPlane, farPlane),
      m_meshingFieldOfView(meshingFieldOfViewDegrees),
      m_meshingWidth(meshingWidth),
      m_meshingHeight(meshingHeight),
      m_meshingNear(meshingNear),
      m_meshingFar(meshingFar),
      m_meshingFrustum(std::make_shared<Frustum>(scene, name + "MeshingFrustum")) {}

MeshingCamera::~MeshingCamera() = default;

void MeshingCamera::SetCameraMode(int mode) {
    // The base class goes first because the event reports GetCameraMode(), the mode actually in
    // force, and not the argument. Nonzero modes count as stereo, and the event is sent even when
    // the mode did not change.
    Camera::SetCameraMode(mode);
    if (GetScene() == nullptr) {
        return;
    }
    if (std::shared_ptr<sd::IEventSender> sender = GetScene()->GetEventSender()) {
        sd::DeviceViewCameraModeChangedEvent event;
        event.set_stereo(GetCameraMode() != 0);
        sender->Send(event);
    }
}

glm::mat4 MeshingCamera::GetViewProjectionMatrix() {
    // Uses the first eye view only, also in stereo. The product is formed before the lock, so the
    // base class getters do not run under m_meshingMutex.
    const glm::mat4 viewProjection = GetProjectionMatrix() * GetEyeViews()[0];
    std::lock_guard lock(m_meshingMutex);
    m_viewProjection = viewProjection;
    return viewProjection;
}

void MeshingCamera::InitChildren() {
    std::lock_guard childrenLock(ChildrenMutex());
    if (!AreChildrenInitialized()) {
        // weak_from_this() is empty while no shared pointer holds the camera, as during
        // construction. The gizmo then gets its color and shape but follows nothing.
        if (std::shared_ptr<Camera> self = weak_from_this().lock()) {
            m_meshingFrustum->SetTracker(self);
        }
        m_meshingFrustum->SetColor(kMeshingFrustumColor);
        UpdateMeshingFrustum();
    }
    Camera::InitChildren();
}

std::shared_ptr<Frustum> MeshingCamera::GetMeshingFrustum() {
    // This test without the lock is a shortcut; InitChildren tests again under the children mutex
    // before it configures the gizmo. The frustum object itself exists from construction, so only
    // its setup is lazy.
    if (!AreChildrenInitialized()) {
        InitChildren();
    }
    return m_meshingFrustum;
}

void MeshingCamera::UpdateMeshingFrustum() {
    float fieldOfView = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    {
        // One lock covers the five reads, so the gizmo gets values that belong together.
        // SetPerspective runs after the lock is gone, which keeps the gizmo's code out of this
        // critical section.
        std::lock_guard lock(m_meshingMutex);
        fieldOfView = m_meshingFieldOfView;
        width = static_cast<float>(m_meshingWidth);
        height = static_cast<float>(m_meshingHeight);
        nearPlane = m_meshingNear;
        farPlane = m_meshingFar;
    }
    m_meshingFrustum->SetPerspective(nearPlane, farPlane, fieldOfView, width, height);
}

template <typename T>
void MeshingCamera::SetMeshingValue(T MeshingCamera::*member, T value) {
    {
        // The inner block must end before UpdateMeshingFrustum, which locks the same mutex; a
        // plain mutex would deadlock otherwise. SetMeshingWidth(640) stores 640 here, and the
        // gizmo then gets 640.0 together with the four other current values.
        std::lock_guard lock(m_meshingMutex);
        this->*member = value;
    }
    UpdateMeshingFrustum();
}

template <typename T>
T MeshingCamera::GetMeshingValue(T MeshingCamera::*member) const {
    std::lock_guard lock(m_meshingMutex);
    return this->*member;
}

void MeshingCamera::SetMeshingFov(float fieldOfViewDegrees) {
    SetMeshingValue(&MeshingCamera::m_meshingFieldOfView, fieldOfViewDegrees);
}
void MeshingCamera::SetMeshingWidth(int32_t width) { SetMeshingValue(&MeshingCamera::m_meshingWidth, width); }
void MeshingCamera::SetMeshingHeight(int32_t height) { SetMeshingValue(&MeshingCamera::m_meshingHeight, height); }
void MeshingCamera::SetMeshingNear(float nearPlane) { SetMeshingValue(&MeshingCamera::m_meshingNear, nearPlane); }
void MeshingCamera::SetMeshingFar(float farPlane) { SetMeshingValue(&MeshingCamera::m_meshingFar, farPlane); }

float MeshingCamera::GetMeshingFov() const { return GetMeshingValue(&MeshingCamera::m_meshingFieldOfView); }
int32_t MeshingCamera::GetMeshingWidth() const { return GetMeshingValue(&MeshingCamera::m_meshingWidth); }
int32_t MeshingCamera::GetMeshingHeight() const { return GetMeshingValue(&MeshingCamera::m_meshingHeight); }
float MeshingCamera::GetMeshingNear() const { return GetMeshingValue(&MeshingCamera::m_meshingNear); }
float MeshingCamera::GetMeshingFar() const { return GetMeshingValue(&MeshingCamera::m_meshingFar); }

// Settings.

void MeshingCamera::RegisterSettings() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    // Without an owner no listener could hold a weak reference to the camera, so nothing is
    // registered at all.
    if (weak_from_this().expired()) {
        LOG_ERROR("RegisterSettings failed, camera %s is not held by a shared pointer", GetName().c_str());
        return;
    }
    state->AddSettingListener(kClearColorKey, WeakListener(&MeshingCamera::OnClearColorChanged));
    state->AddSettingListener(kShowViewFrustumKey, WeakListener(&MeshingCamera::OnShowViewFrustumChanged));
    state->AddSettingListener(kShowMeshingFrustumKey, WeakListener(&MeshingCamera::OnShowMeshingFrustumChanged));
}

void MeshingCamera::OnClearColorChanged() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    glm::vec3 color;
    {
        std::lock_guard lock(m_meshingMutex);
        // Starts from the stored color, so that a failed conversion writes the same color back.
        color = m_clearColor;
    }
    // A value that is no vector of three is logged and changes nothing.
    ProtoUtils::ConvertTo(state->GetValueOrDefault(kClearColorKey), &color);
    {
        std::lock_guard lock(m_meshingMutex);
        m_clearColor = color;
    }
    // Calls the base class by name: this class's own SetClearColor writes the setting, which would
    // feed the change back into the setting being handled. The alpha is fixed at 1.
    Camera::SetClearColor(glm::vec4(color, 1.0f));
}

void MeshingCamera::OnShowViewFrustumChanged() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    const bool show = ReadBoolSetting(*state, kShowViewFrustumKey);
    m_showViewFrustum.store(show);
    GetFrustum()->SetEnabled(show);
}

void MeshingCamera::OnShowMeshingFrustumChanged() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    const bool show = ReadBoolSetting(*state, kShowMeshingFrustumKey);
    m_showMeshingFrustum.store(show);
    // Goes through the getter and not the member, so the gizmo is configured before it is first
    // shown.
    GetMeshingFrustum()->SetEnabled(show);
}

void MeshingCamera::SetShowMeshingFrustum(bool show) {
    // Only the flag and the setting change here; enabling the gizmo is left to
    // OnShowMeshingFrustumChanged. Without a configuration state just the flag changes.
    m_showMeshingFrustum.store(show);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kShowMeshingFrustumKey, show);
    }
}

void MeshingCamera::SetShowViewFrustum(bool show) {
    m_showViewFrustum.store(show);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kShowViewFrustumKey, show);
    }
}

void MeshingCamera::SetClearColor(const glm::vec3& color) {
    {
        // The lock ends before the setting is written, because OnClearColorChanged takes the same
        // mutex and may be run by that write.
        std::lock_guard lock(m_meshingMutex);
        m_clearColor = color;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kClearColorKey, {color.x, color.y, color.z});
    }
}

}  // namespace qv
