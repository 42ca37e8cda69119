// ImageTargetGizmo: the image or no-image look, its colours and scale, the
// starting pose and the moves that go to the target's dispatcher.
#include <dorvalesensing/gizmos/imagetargetgizmo.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <channels/transformdispatcher.h>
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <logging/logger.h>
#include <utils/mathutils.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/imagetargetprovider.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/quad.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <dorvalesensing/trackers/imagetracker.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

namespace {

constexpr const char* kImageTargetEnabledKey = "ImageTargetGizmoEnabled";
constexpr const char* kNoImageSizeKey = "ImageTargetGizmoNoImageSize";
constexpr const char* kNoImageTrackedColorKey = "ImageTargetGizmoNoImageTrackedColor";
constexpr const char* kNoImageUntrackedColorKey = "ImageTargetGizmoNoImageUntrackedColor";
constexpr const char* kTrackedColorKey = "ImageTargetGizmoTrackedColor";
constexpr const char* kUntrackedColorKey = "ImageTargetGizmoUntrackedColor";
constexpr const char* kImageTargetStartingPositionKey = "ImageTargetStartingPosition";
constexpr const char* kImageTargetStartingRotationKey = "ImageTargetStartingRotation";
constexpr const char* kHeadposeFollowKey = "ImageTargetHeadposeFollow";

// A colour setting of three or four numbers; false when it holds none.
bool ReadColorSetting(cfg::ConfigurationState& state, const char* key, glm::vec4& out) {
    // NaN marks "nothing was read", since no real colour holds it. Starting from 0 would make a
    // missing setting look the same as black.
    glm::vec4 value(std::numeric_limits<float>::quiet_NaN());
    ProtoUtils::ConvertTo(state.GetValueOrDefault(key), &value);
    // Only x is tested. If the conversion wrote nothing, x is still NaN, and out keeps the value
    // it had, so a listener that ignores the result leaves the stored colour as it was.
    if (std::isnan(value.x)) {
        return false;
    }
    out = value;
    return true;
}

// Exact comparison, with no tolerance: a move of any size counts. Written as a negated equality so
// that a NaN component, which equals nothing, makes the result true.
bool ImageTargetDiffers(const glm::vec3& a, const glm::vec3& b) {
    return !(a.x == b.x && a.y == b.y && a.z == b.z);
}

// Compares components, not rotations: q and -q turn a node the same way but count as different
// here. DeltaRotation then yields (-1, 0, 0, 0), which turns nothing.
bool ImageTargetDiffers(const glm::quat& a, const glm::quat& b) {
    return !(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w);
}

}  // namespace

// Only flags are set here. Meshes, shaders, listeners and the image node wait for InitGizmo,
// because BindSettings needs weak_from_this, which is still empty while the constructor runs.
ImageTargetGizmo::ImageTargetGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "ImageTargetGizmo", id) {
    SetNodeType(NodeType::ImageTargetGizmo);
    SetRenderInDeviceView(true);
    SetUseLighting(true);
    SetDeletable(true);
}

ImageTargetGizmo::~ImageTargetGizmo() {
    // The scene releases a removed gizmo outside its lock, so the provider
    // may take its own locks here.
    if (std::shared_ptr<ImageTracker> tracker = GetImageTracker()) {
        tracker->RemoveTarget();
    }
}

// InitGizmo accepts any ITransform as the tracker, so the cast is checked at run time. The result
// is null when there is no tracker or it is of another type, and callers must test it.
std::shared_ptr<ImageTracker> ImageTargetGizmo::GetImageTracker() const {
    return std::dynamic_pointer_cast<ImageTracker>(LockTracker());
}

// kNoHandle stands for "no image tracker". GetTargetDispatcher and SetTargetState test for it
// before they ask the device about a target.
uint64_t ImageTargetGizmo::GetTrackerHandle() const {
    std::shared_ptr<ImageTracker> tracker = GetImageTracker();
    return tracker ? tracker->GetHandle() : kNoHandle;
}

// Returns a copy taken under the mutex. Code that needs several members, such as
// PlaceRelativeToHead, should read them from one copy: two getter calls could fall on either side
// of a write and mix old and new values.
ImageTargetGizmo::Settings ImageTargetGizmo::ReadSettings() const {
    std::lock_guard lock(m_settingsMutex);
    return m_settings;
}

bool ImageTargetGizmo::IsGizmoEnabled() const {
    return ReadSettings().enabled;
}
float ImageTargetGizmo::GetNoImageSize() const {
    return ReadSettings().noImageSize;
}
glm::vec4 ImageTargetGizmo::GetTrackedColor() const {
    return ReadSettings().trackedColor;
}
glm::vec4 ImageTargetGizmo::GetUntrackedColor() const {
    return ReadSettings().untrackedColor;
}
glm::vec4 ImageTargetGizmo::GetNoImageTrackedColor() const {
    return ReadSettings().noImageTrackedColor;
}
glm::vec4 ImageTargetGizmo::GetNoImageUntrackedColor() const {
    return ReadSettings().noImageUntrackedColor;
}

glm::vec3 ImageTargetGizmo::GetStartingPosition() const {
    return ReadSettings().startingPosition;
}
glm::quat ImageTargetGizmo::GetStartingRotation() const {
    return ReadSettings().startingRotation;
}

bool ImageTargetGizmo::GetHeadposeFollow() {
    return ReadSettings().headposeFollow;
}

template <typename T>
void ImageTargetGizmo::Store(T Settings::*member, const T& value) {
    std::lock_guard lock(m_settingsMutex);
    m_settings.*member = value;
}

// Each setter stores the member, then writes the setting (never under the
// settings mutex: the write runs the gizmo's own listener, which reads the
// value back).
void ImageTargetGizmo::SetHeadposeFollow(bool follow) {
    Store(&Settings::headposeFollow, follow);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kHeadposeFollowKey, follow);
    }
}

void ImageTargetGizmo::SetGizmoEnabled(bool enabled) {
    Store(&Settings::enabled, enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kImageTargetEnabledKey, enabled);
    }
}

void ImageTargetGizmo::SetNoImageSize(float size) {
    Store(&Settings::noImageSize, size);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloat(kNoImageSizeKey, size);
    }
}

// The member and key must be the same pair that BindSettings ties together. With a mismatched
// pair, the listener for that key would load the colour into a different member from the one
// stored here.
void ImageTargetGizmo::SetColor(glm::vec4 Settings::*member, const char* key, const glm::vec4& color) {
    Store(member, color);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(key, {color.r, color.g, color.b, color.a});
    }
}

void ImageTargetGizmo::SetNoImageTrackedColor(const glm::vec4& color) {
    SetColor(&Settings::noImageTrackedColor, kNoImageTrackedColorKey, color);
}
void ImageTargetGizmo::SetNoImageUntrackedColor(const glm::vec4& color) {
    SetColor(&Settings::noImageUntrackedColor, kNoImageUntrackedColorKey, color);
}
void ImageTargetGizmo::SetTrackedColor(const glm::vec4& color) {
    SetColor(&Settings::trackedColor, kTrackedColorKey, color);
}
void ImageTargetGizmo::SetUntrackedColor(const glm::vec4& color) {
    SetColor(&Settings::untrackedColor, kUntrackedColorKey, color);
}

void ImageTargetGizmo::SetStartingPosition(const glm::vec3& position) {
    Store(&Settings::startingPosition, position);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kImageTargetStartingPositionKey, {position.x, position.y, position.z});
    }
}

// Both arguments must describe the same rotation. The quaternion is stored for placement, while
// the setting holds degrees. The listener then rebuilds the quaternion from those degrees, so the
// value finally kept is the one that the degrees give.
void ImageTargetGizmo::SetStartingRotation(const glm::quat& rotation, const glm::vec3& degrees) {
    Store(&Settings::startingRotation, rotation);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList(kImageTargetStartingRotationKey, {degrees.x, degrees.y, degrees.z});
    }
}

void ImageTargetGizmo::SetStartingRotation(const glm::quat& rotation) {
    SetStartingRotation(rotation, QuatToEulerDegrees(rotation));
}

// The degrees are passed on as given instead of being derived back from the quaternion. An entry
// of (0, 270, 0) therefore stays that way in the setting and is not rewritten as an equivalent set
// of angles.
void ImageTargetGizmo::SetStartingRotation(const glm::vec3& degrees) {
    SetStartingRotation(QuatFromEulerDegrees(degrees), degrees);
}

// Needs the gizmo to be owned by a shared_ptr already, otherwise the weak pointers below are empty
// and the listeners do nothing. Without a configuration state no listener is added and the members
// change only through the setters.
void ImageTargetGizmo::BindSettings() {
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    // Each listener holds the gizmo weakly: the settings outlive it.
    auto bind = [this, state](const char* key, void (*apply)(cfg::ConfigurationState&, const char*, Settings&)) {
        std::weak_ptr<NodeBase> weak = weak_from_this();
        state->AddSettingListener(key, [weak, state, key, apply] {
            // The lock gives a strong pointer, which keeps the gizmo alive until apply has
            // finished, even if the scene drops it meanwhile.
            auto self = std::static_pointer_cast<ImageTargetGizmo>(weak.lock());
            if (!self) {
                return;
            }
            std::lock_guard lock(self->m_settingsMutex);
            apply(*state, key, self->m_settings);
        });
    };
    bind(kImageTargetEnabledKey, [](cfg::ConfigurationState& s, const char* k, Settings& out) { out.enabled = ReadBoolSetting(s, k); });
    bind(kNoImageSizeKey,
         [](cfg::ConfigurationState& s, const char* k, Settings& out) { out.noImageSize = ReadFloatSetting(s, k); });
    // The result of ReadColorSetting is ignored on purpose in the colour listeners: when the
    // setting holds no colour, the last stored one stays in force.
    bind(kNoImageTrackedColorKey, [](cfg::ConfigurationState& s, const char* k, Settings& out) {
        ReadColorSetting(s, k, out.noImageTrackedColor);
    });
    bind(kNoImageUntrackedColorKey, [](cfg::ConfigurationState& s, const char* k, Settings& out) {
        ReadColorSetting(s, k, out.noImageUntrackedColor);
    });
    bind(kTrackedColorKey,
         [](cfg::ConfigurationState& s, const char* k, Settings& out) { ReadColorSetting(s, k, out.trackedColor); });
    bind(kUntrackedColorKey,
         [](cfg::ConfigurationState& s, const char* k, Settings& out) { ReadColorSetting(s, k, out.untrackedColor); });
    bind(kImageTargetStartingPositionKey, [](cfg::ConfigurationState& s, const char* k, Settings& out) {
        ReadVec3Setting(s, k, out.startingPosition);
    });
    // The setting is in degrees while the member is a quaternion, so it is converted here. When
    // the read fails, the old rotation is kept and the uninitialised degrees are never used.
    bind(kImageTargetStartingRotationKey, [](cfg::ConfigurationState& s, const char* k, Settings& out) {
        glm::vec3 degrees;
        if (ReadVec3Setting(s, k, degrees)) {
            out.startingRotation = QuatFromEulerDegrees(degrees);
        }
    });
    bind(kHeadposeFollowKey,
         [](cfg::ConfigurationState& s, const char* k, Settings& out) { out.headposeFollow = ReadBoolSetting(s, k); });
}

// Must run once the gizmo is held by a shared_ptr, and before SetImage, which does nothing until
// this has succeeded. It returns false only when a shader is missing and the shader manager counts
// that as a fault; the gizmo then stays uninitialised and CheckRender refuses it.
bool ImageTargetGizmo::InitGizmo(std::shared_ptr<ITransform> tracker, IImageTargetProvider* provider) {
    // The tracker goes in first because the handle read below comes from it, and that handle ends
    // up in both the gizmo's name and the material's name.
    SetTracker(std::move(tracker));
    // The gizmo does not own the provider. The pointer is used later with nothing but a null
    // check, so the provider must outlive those calls.
    m_provider = provider;
    BindSettings();
    const std::string handle = std::to_string(GetTrackerHandle());
    SetName("ImageTargetGizmo" + handle);
    Scene* scene = GetScene();
    m_quadMesh = Quad::GetMesh(scene);
    m_cubeMesh = Cube::GetMesh(scene);

    const std::string materialName = "Image Target " + handle + " Material";
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    // The handle in the name gives targets with different handles different materials, so tinting
    // one does not recolour another. A material already registered under the name is reused and
    // keeps its present colour.
    m_material = resources ? resources->GetMaterialByName(materialName) : nullptr;
    if (!m_material) {
        m_material = std::make_shared<Material>(materialName);
        if (resources) {
            // The pointer that the manager returns replaces the local one, so the gizmo tints the
            // instance the manager handed back.
            m_material = resources->AddMaterial(m_material);
        }
        m_material->SetDiffuse(GetUntrackedColor());
    }
    // Without graphics there are no shaders: the target is made all the same
    // (its device, tracker and pose work; its node is never drawn).
    m_textureShader = ShaderManager::GetSceneShader(scene, "LitVertTexture");
    if (!m_textureShader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_ERROR("Failed to retrieve shader for image target");
        return false;
    }
    m_colorShader = ShaderManager::GetSceneShader(scene, "LitVertColor");
    if (!m_colorShader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_ERROR("Failed to retrieve shader for no target");
        return false;
    }
    // The node begins in the no-image look, a cube with the colour shader. SetImage swaps the mesh
    // and shader later, while the node and its material stay the same.
    m_imageNode = std::make_shared<MeshNode>(scene, "Image", m_cubeMesh,
                                             std::vector<std::shared_ptr<Material>>{m_material},
                                             std::vector<std::shared_ptr<Shader>>{m_colorShader}, Uuid());
    AddChild(m_imageNode, false);
    GizmoUtils::ConfigureSubComponent(scene, GetName(), "Image", m_imageNode, NodeType::ImageTargetGizmo,
                                      GizmoUtils::ShadingOf(*this, false), false, true);
    // Raised only now that the node, meshes and shaders are in place, because SetImage,
    // UpdateGizmo and CheckRender use them as soon as they see the flag.
    m_initialized.store(true);
    PlaceAtStartingPose();
    return true;
}

// Null when there is no provider, no device or no image tracker, or when the device does not hold
// this target. The dispatcher is looked up afresh on each call, and callers drop the move when it
// is null.
std::shared_ptr<TransformDispatcher> ImageTargetGizmo::GetTargetDispatcher() const {
    if (m_provider == nullptr) {
        return nullptr;
    }
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = m_provider->GetImageTrackingSparseDevice();
    const uint64_t handle = GetTrackerHandle();
    if (!device || handle == kNoHandle || !device->HasTarget(handle)) {
        return nullptr;
    }
    return device->GetTargetTransformDispatcher(handle);
}

void ImageTargetGizmo::PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) {
    // The gizmo follows the dispatcher through its tracker.
    const Settings settings = ReadSettings();
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTargetDispatcher()) {
        // The starting pose is given in the head's frame. With the head at (0, 1.5, 0) turned 90
        // degrees about Y, a start of (0, 0, -1) becomes (-1, 0, 0) and lands at (-1, 1.5, 0). The
        // order of the product matters: the starting rotation applies first, then the head's.
        dispatcher->SetTransform(headPosition + headRotation * settings.startingPosition,
                                 headRotation * settings.startingRotation);
    }
}

// A null texture returns the node to the cube look. The texture, mesh, shader and m_hasImage must
// change together, since UpdateGizmo and SetTargetState choose their scale and colours by that
// flag.
void ImageTargetGizmo::SetImage(std::shared_ptr<Texture> texture) {
    if (!m_initialized.load()) {
        return;
    }
    for (const std::shared_ptr<Material>& material : m_imageNode->GetMaterials()) {
        if (material) {
            material->SetDiffuseTexture(texture);
        }
    }
    const bool hasImage = static_cast<bool>(texture);
    m_imageNode->SetMesh(hasImage ? m_quadMesh : m_cubeMesh);
    m_imageNode->SetShader(hasImage ? m_textureShader : m_colorShader);
    m_hasImage.exchange(hasImage);
    // Makes the next UpdateGizmo work out the scale again. Otherwise a second image with another
    // aspect ratio would keep the proportions of the first.
    m_imageScaleApplied.exchange(false);
}

// The device is told first, and independently of the look: without a provider the colour still
// changes, and without a material the device still gets the status.
void ImageTargetGizmo::SetTargetState(int status) {
    if (m_provider != nullptr) {
        if (std::shared_ptr<sd::ImageTrackingSparseDevice> device = m_provider->GetImageTrackingSparseDevice()) {
            const uint64_t handle = GetTrackerHandle();
            if (handle != kNoHandle && device->HasTarget(handle)) {
                device->SetTargetState(handle, status);
            }
        }
    }
    if (!m_material) {
        return;
    }
    const Settings settings = ReadSettings();
    // The device receives the status as it is, but for the colour there are just two cases: any
    // value other than kStatusTracked shows as untracked.
    const bool tracked = status == sd::ImageTrackingSparseDevice::kStatusTracked;
    if (m_hasImage.load()) {
        m_material->SetDiffuse(tracked ? settings.trackedColor : settings.untrackedColor);
    } else {
        m_material->SetDiffuse(tracked ? settings.noImageTrackedColor : settings.noImageUntrackedColor);
    }
}

// The longer side gets the full size and the other shrinks with the aspect ratio. At size 0.3, a
// 1024 by 512 image gives (0.3, 0.15, 1) and a 512 by 1024 image gives (0.15, 0.3, 1).
glm::vec3 ImageTargetGizmo::ImageScale(int32_t width, int32_t height, float size) {
    // A width or height of zero or less, as when there is no texture, counts as square. This also
    // keeps the division away from zero.
    const float aspect = width > 0 && height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
    if (aspect > 1.0f) {
        return glm::vec3(size, size / aspect, 1.0f);
    }
    return glm::vec3(size * aspect, size, 1.0f);
}

// Returns true when the base changed something or the node was rescaled here. The early returns
// pass on the base's answer, so a frame without a new scale skips the bounds work at the end.
bool ImageTargetGizmo::UpdateGizmo(int64_t frameTimeMs) {
    const bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    if (!m_initialized.load()) {
        return changed;
    }
    if (m_hasImage.load()) {
        if (m_imageScaleApplied.load()) {
            return changed;
        }
        std::shared_ptr<ImageTracker> tracker = GetImageTracker();
        // Leaves m_imageScaleApplied false, so the scale is tried again on the next update, once a
        // tracker can supply the longer dimension.
        if (!tracker) {
            return changed;
        }
        const std::shared_ptr<Texture>& texture = m_material->GetDiffuseTexture();
        const int32_t width = texture ? texture->GetWidth() : 0;
        const int32_t height = texture ? texture->GetHeight() : 0;
        m_imageNode->SetLocalScale(ImageScale(width, height, tracker->GetLongerDimension()));
        m_imageScaleApplied.exchange(true);
    } else {
        const float size = GetNoImageSize();
        // The cube needs no flag: comparing the node's scale with the setting catches a changed
        // size, and also the return from an image, whose scale was for instance (0.3, 0.15, 1).
        if (m_imageNode->GetLocalScale() == glm::vec3(size)) {
            return changed;
        }
        m_imageNode->SetLocalScale(glm::vec3(size));
    }
    MarkDirty();
    // Has to follow the new local scale, since the bounds depend on it.
    RecalculateAABB();
    return true;
}

bool ImageTargetGizmo::CheckRender(const RenderContext& context) {
    // The base decides first, so the warning below is logged only for a gizmo that would otherwise
    // have been drawn.
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (m_initialized.load()) {
        return IsGizmoEnabled();
    }
    LOG_WARNING("Sub components are not initialized for ImageTargetGizmo");
    return false;
}

// While the gizmo is being manipulated, the node itself is not written: the difference goes to the
// dispatcher, and the pose comes back through the tracker. Going from (0.25, 0, 0) to (1, 0, 0)
// sends a move of (0.75, 0, 0). Without a dispatcher the move is dropped.
void ImageTargetGizmo::SetLocalPosition(const glm::vec3& position) {
    if (!IsManipulated()) {
        GizmoNode::SetLocalPosition(position);
        return;
    }
    const glm::vec3 current = GetLocalPosition();
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTargetDispatcher(); dispatcher && ImageTargetDiffers(position, current)) {
        dispatcher->MovePosition(position - current);
    }
}

void ImageTargetGizmo::SetWorldPosition(const glm::vec3& position) {
    if (!IsManipulated()) {
        GizmoNode::SetWorldPosition(position);
        return;
    }
    const glm::vec3 current = GetWorldPosition();
    // The difference is taken between world positions here, so position and current must both come
    // from the world frame. An equal position sends nothing.
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTargetDispatcher(); dispatcher && ImageTargetDiffers(position, current)) {
        dispatcher->MovePosition(position - current);
    }
}

namespace {

// The rotation that takes current to wanted; the identity for a degenerate
// one.
glm::quat DeltaRotation(const glm::quat& wanted, const glm::quat& current) {
    // Dividing the conjugate by the squared length gives the true inverse even when current is not
    // of unit length. A zero quaternion has no inverse and would divide by zero, hence the early
    // return.
    const float lengthSquared = glm::dot(current, current);
    if (lengthSquared == 0.0f) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    const glm::quat inverse = glm::conjugate(current) / lengthSquared;
    // The inverse stands on the right, so delta * current gives wanted. From 90 to 120 degrees
    // about Y, delta is 30 degrees about Y.
    const glm::quat delta = wanted * inverse;
    const float length = glm::length(delta);
    // A zero wanted gives length 0, and a NaN in either input gives a NaN length. Both become the
    // identity, so the dispatcher is never sent a NaN rotation from here.
    if (length == 0.0f || std::isnan(length)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return delta / length;
}

}  // namespace

// Works as SetLocalPosition does, except that the change sent is a rotation. It is measured from
// the node's present rotation, so it has to be computed from the value read just before sending.
void ImageTargetGizmo::SetLocalRotation(const glm::quat& rotation) {
    if (!IsManipulated()) {
        GizmoNode::SetLocalRotation(rotation);
        return;
    }
    const glm::quat current = GetLocalRotation();
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTargetDispatcher(); dispatcher && ImageTargetDiffers(rotation, current)) {
        dispatcher->RotateOrientation(DeltaRotation(rotation, current));
    }
}

void ImageTargetGizmo::SetWorldRotation(const glm::quat& rotation) {
    if (!IsManipulated()) {
        GizmoNode::SetWorldRotation(rotation);
        return;
    }
    // Both rotations are in the world frame here; mixing in the local one would add the parent's
    // rotation to the delta.
    const glm::quat current = GetWorldRotation();
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetTargetDispatcher(); dispatcher && ImageTargetDiffers(rotation, current)) {
        dispatcher->RotateOrientation(DeltaRotation(rotation, current));
    }
}

}  // namespace qv
