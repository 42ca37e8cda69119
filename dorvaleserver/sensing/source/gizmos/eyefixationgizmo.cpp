// EyeFixationGizmo: set-up, settings, placement, the per-frame feedback to
// the eye-tracking device and the gaze nodes.
#include <dorvalesensing/gizmos/eyefixationgizmo.h>

#include <cmath>
#include <limits>

#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <logging/logger.h>
#include <utils/mathutils.h>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/gizmos/aheadposegizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/arrow.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <dorvalesensing/trackers/eyefixationtracker.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

constexpr const char* kSubComponent = "EyeFixation";
// Looked up by this name in the resource manager before a new one is made, so gizmos that share a
// resource manager share the material.
constexpr const char* kGazeMaterialName = "Eye Gaze Material";
// Where an escaped fixation point is pulled to: this far in front of the head.
constexpr float kPullDistance = 3.0f;
// The gizmo turns to the look rotation once a component differs by this much.
constexpr float kRotationTolerance = 1e-5f;
// How far (metres) the fixation point must have moved between two updates,
// by no doing of the gizmo, to count as put there: above the rounding of the
// device's replayed changes.
constexpr float kPlacementTolerance = 1e-5f;

// Exact comparison, without tolerance. Written as a negated equality, it also reports a difference
// when a component is NaN.
bool Differs(const glm::vec3& a, const glm::vec3& b) {
    return !(a.x == b.x && a.y == b.y && a.z == b.z);
}

// The rotation whose third axis points from target to eye (normalised; the
// identity where it has no length).
glm::quat LookRotation(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up) {
    glm::quat rotation = glm::quat_cast(glm::mat3(MakeLookAtRotation(eye, target, up)));
    const float length = glm::length(rotation);
    // A NaN length fails the comparison as well and gives the identity.
    return length > 0.0f ? rotation / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// A step of a from current towards target along the shorter arc, of unit
// length: the eye nodes below the gizmo take their world poses through its
// rotation, which a rotation of another length would scale and shear. A
// plain component blend would also pass near the zero quaternion across a
// half turn. A current rotation that is no rotation is replaced by target.
glm::quat BlendRotation(const glm::quat& current, const glm::quat& target, float a) {
    const float currentLength = glm::length(current);
    // The negated comparison catches a NaN length as well as zero; the second test catches an
    // infinite one.
    if (!(currentLength > 0.0f) || !std::isfinite(currentLength)) {
        return target;
    }
    const glm::quat from = current / currentLength;
    // q and -q are the same rotation: blend towards the one on from's side.
    const glm::quat to = glm::dot(from, target) < 0.0f ? -target : target;
    // After the sign choice the two lie at most a quarter turn apart as four-component vectors, so
    // for a between 0 and 1 the sum stays clear of zero. From the identity towards 90 degrees
    // about Y with a = 0.25, it gives about 21.6 degrees once normalised.
    const glm::quat blended = from * (1.0f - a) + to * a;
    const float length = glm::length(blended);
    return length > 0.0f ? blended / length : target;
}

}  // namespace

// Sets only plain node properties. Children and setting listeners wait for InitGizmo, because
// shared_from_this needs a shared_ptr that already owns the gizmo.
EyeFixationGizmo::EyeFixationGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "EyeFixationGizmo", id) {
    SetNodeType(NodeType::EyeFixationGizmo);
    SetUseLighting(true);
    SetUseTintOverride(false);
}

EyeFixationGizmo::~EyeFixationGizmo() = default;

// Call once the gizmo is owned by a shared_ptr. The order matters: nodes first, then the settings
// that write to them, then the meshes, then the colour, and the starting pose last. False means
// the gizmo cannot draw, yet its nodes and settings are in place and UpdateGizmo can still run.
bool EyeFixationGizmo::InitGizmo(std::shared_ptr<EyeFixationTracker> tracker,
                                 std::shared_ptr<sd::EyeTrackingSparseDevice> device,
                                 std::shared_ptr<Frustum> viewFrustum, float updateRate) {
    SetTracker(std::move(tracker));
    m_device = std::move(device);
    m_viewFrustum = std::move(viewFrustum);
    m_updateRate = updateRate;
    Scene* scene = GetScene();
    const std::string name = GetName();

    // A layer of its own for the gizmo size: only the model hangs below it, so resizing the model
    // leaves the eye nodes and their spacing alone.
    m_uniformScaling = std::make_shared<NodeBase>(scene, name + "UniformScaling", Uuid());
    AddChild(m_uniformScaling, false);
    std::shared_ptr<NodeBase> modelRoot = MakeModelRoot();
    // The model root scales with the gizmo size.
    m_uniformScaling->AddChild(modelRoot, false);

    auto makeEyeNode = [scene](const std::string& nodeName) {
        auto node = std::make_shared<NodeBase>(scene, nodeName, Uuid());
        node->SetNodeType(NodeType::EyeFixationGizmo);
        return node;
    };
    m_centerEye = makeEyeNode(name + "CenterEyeGaze");
    AddChild(m_centerEye, false);
    m_leftEye = makeEyeNode(name + "LeftEyeGaze");
    m_rightEye = makeEyeNode(name + "RightEyeGaze");
    // Both eyes hang below the centre eye, so their sideways offsets follow its position and
    // rotation.
    m_centerEye->AddChild(m_leftEye, false);
    m_centerEye->AddChild(m_rightEye, false);

    // Must follow the creation of the nodes above: the listeners run at once, and those for size
    // and eye distance write to m_uniformScaling, m_leftEye and m_rightEye.
    BindSettings();

    if (!GizmoUtils::LoadGizmoSubComponent(scene, name, kSubComponent, modelRoot, NodeType::EyeFixationGizmo,
                                           GizmoUtils::ShadingOf(*this, false), false, true)) {
        LOG_ERROR("Failed to load %s %s sub component", name.c_str(), kSubComponent);
        // A gizmo that cannot draw still drives the device (without
        // graphics there are no shaders): the fixation point starts before
        // the head all the same.
        PlaceAtStartingPose();
        return false;
    }
    // The model just loaded is taken to be the root's last child. If that is no MeshNode the slot
    // stays null, which the colour listener below allows for.
    m_meshes[kModel] = std::dynamic_pointer_cast<MeshNode>(modelRoot->GetLastChild().lock());
    if (!MakeGazeArrows()) {
        PlaceAtStartingPose();
        return false;
    }
    // Set only when the arrows are in m_meshes: the gaze size listener dereferences them without a
    // null check once this is true.
    m_subComponentsInitialized.store(true);

    // Bound here and not in BindSettings, because the listener's first run must find the meshes in
    // order to colour them.
    if (cfg::ConfigurationState* state = SettingsOf(scene)) {
        std::weak_ptr<EyeFixationGizmo> self = std::static_pointer_cast<EyeFixationGizmo>(shared_from_this());
        const std::string key = "EyeFixationGizmoDiffuseColor";
        state->AddSettingListener(key, [self, state, key] {
            std::shared_ptr<EyeFixationGizmo> gizmo = self.lock();
            // NaN marks a colour that was not read: if the conversion writes nothing, x is still
            // NaN and the materials keep their colour.
            glm::vec4 color(std::numeric_limits<float>::quiet_NaN());
            ProtoUtils::ConvertTo(state->GetValueOrDefault(key), &color);
            if (!gizmo || std::isnan(color.x)) {
                return;
            }
            // Covers the gaze arrows too, so their shared material takes the same colour as the
            // model.
            for (const std::shared_ptr<MeshNode>& mesh : gizmo->m_meshes) {
                for (const std::shared_ptr<Material>& material : mesh ? mesh->GetMaterials()
                                                                      : std::vector<std::shared_ptr<Material>>()) {
                    if (material) {
                        material->SetDiffuse(color);
                    }
                }
            }
        });
    }
    PlaceAtStartingPose();
    return true;
}

// Makes one arrow below each eye node, both with the same mesh and material. Needs the eye nodes
// from InitGizmo and takes the gaze size that BindSettings has already stored.
bool EyeFixationGizmo::MakeGazeArrows() {
    Scene* scene = GetScene();
    std::shared_ptr<Mesh> arrow = Arrow::GetMesh(scene);
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    std::shared_ptr<Material> material = resources ? resources->GetMaterialByName(kGazeMaterialName) : nullptr;
    if (!material) {
        material = std::make_shared<Material>(kGazeMaterialName);
        if (resources) {
            // The manager's returned material replaces the local one, so the arrows use the object
            // the manager hands out.
            material = resources->AddMaterial(material);
        }
        // White is set only on a newly made material; one found by name keeps the colour it has.
        material->SetDiffuse(glm::vec4(1.0f));
    }
    std::shared_ptr<Shader> shader = ShaderManager::GetSceneShader(scene, "UnlitColor");
    // Without graphics there are no shaders: the arrows are made all the
    // same (never drawn), as the light gizmo makes its shapes.
    if (!shader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_WARNING("Failed to retrieve unlit color shader for Eye Gaze");
    }
    const GizmoUtils::Shading shading = GizmoUtils::ShadingOf(*this, false);
    const float gaze = m_gazeSize.load();
    const struct {
        MeshIndex index;
        const char* name;
        std::shared_ptr<NodeBase> eye;
    } arrows[] = {{kLeftArrow, "LeftEyeGazeArrow", m_leftEye}, {kRightArrow, "RightEyeGazeArrow", m_rightEye}};
    for (const auto& entry : arrows) {
        auto node = std::make_shared<MeshNode>(scene, entry.name, arrow, std::vector<std::shared_ptr<Material>>{material},
                                               std::vector<std::shared_ptr<Shader>>{shader}, Uuid());
        entry.eye->AddChild(node, false);
        GizmoUtils::ConfigureSubComponent(scene, GetName(), entry.name, node, NodeType::EyeFixationGizmo, shading,
                                          false, false);
        // The gaze size scales X and Y only, so it changes the arrow's thickness and not its
        // length along Z.
        node->SetLocalScale(glm::vec3(gaze, gaze, 1.0f));
        // Half a turn about Y: the arrow's +Z points from the eye to the
        // fixation point.
        node->SetLocalRotation(glm::quat(glm::vec3(0.0f, glm::pi<float>(), 0.0f)));
        m_meshes[entry.index] = std::move(node);
    }
    return true;
}

void EyeFixationGizmo::BindSettings() {
    // Without settings nothing is bound and the members keep their initial values; the setters
    // still work and just skip the write-back.
    cfg::ConfigurationState* state = SettingsOf(GetScene());
    if (state == nullptr) {
        return;
    }
    std::weak_ptr<EyeFixationGizmo> self = std::static_pointer_cast<EyeFixationGizmo>(shared_from_this());
    // Each listener runs once now and on every change; it does nothing once
    // the gizmo is gone.
    auto bind = [state, self](const char* key, auto apply) {
        // The listener holds the gizmo weakly, so the settings do not keep it alive. The key is
        // captured as a bare pointer, so bind must be given string literals or other text that
        // outlives the listener.
        state->AddSettingListener(key, [state, self, key, apply] {
            if (std::shared_ptr<EyeFixationGizmo> gizmo = self.lock()) {
                apply(*gizmo, *state, key);
            }
        });
    };
    using Gizmo = EyeFixationGizmo;
    using State = cfg::ConfigurationState;
    bind("EyeFixationGizmoRenderInDeviceView",
         [](Gizmo& g, State& s, const char* k) { g.SetRenderInDeviceView(ReadBoolSetting(s, k)); });
    // Stores straight into the member. Going through SetHeadposeFollow would write the setting
    // again from inside its own listener.
    bind("EyeFixationGizmoHeadposeFollow",
         [](Gizmo& g, State& s, const char* k) { g.m_headposeFollow.store(ReadBoolSetting(s, k)); });
    bind("EyeFixationGizmoEnabled",
         [](Gizmo& g, State& s, const char* k) { g.m_gizmoEnabled.store(ReadBoolSetting(s, k)); });
    bind("EyeFixationHeadposeFOV",
         [](Gizmo& g, State& s, const char* k) { g.m_headposeFov.store(ReadBoolSetting(s, k)); });
    bind("EyeFixationGizmoSize", [](Gizmo& g, State& s, const char* k) {
        const float size = ReadFloatSetting(s, k);
        g.m_gizmoSize.store(size);
        g.m_uniformScaling->SetLocalScale(glm::vec3(size));
    });
    bind("EyeFixationGizmoGazeSize", [](Gizmo& g, State& s, const char* k) {
        const float gaze = ReadFloatSetting(s, k);
        g.m_gazeSize.store(gaze);
        // On the first run, during InitGizmo, the arrows do not exist yet: the size is only
        // stored, and MakeGazeArrows applies it.
        if (g.m_subComponentsInitialized.load()) {
            g.m_meshes[kLeftArrow]->SetLocalScale(glm::vec3(gaze, gaze, 1.0f));
            g.m_meshes[kRightArrow]->SetLocalScale(glm::vec3(gaze, gaze, 1.0f));
        }
    });
    bind("EyeFixationGizmoRenderGaze",
         [](Gizmo& g, State& s, const char* k) { g.m_renderGaze.store(ReadBoolSetting(s, k)); });
    // The setting is a whole number of millimetres, split evenly about the centre eye: 64 puts the
    // eyes at x = -0.032 and +0.032 metres. A value of another type counts as 0 and puts both at
    // the centre.
    bind("EyeFixationGizmoIPD", [](Gizmo& g, State& s, const char* k) {
        const cfg::Variant value = s.GetValueOrDefault(k);
        const float ipd = value.has_int_value() ? static_cast<float>(value.int_value()) : 0.0f;
        g.m_ipdMm.store(ipd);
        g.m_leftEye->SetLocalPosition(glm::vec3(-ipd * 0.5f / 1000.0f, 0.0f, 0.0f));
        g.m_rightEye->SetLocalPosition(glm::vec3(ipd * 0.5f / 1000.0f, 0.0f, 0.0f));
    });
    // A value that cannot be read as a vector leaves the old offset. The three components are
    // written under the mutex so that a reader never gets a mix of old and new.
    bind("EyeFixationEyeCenterOffset", [](Gizmo& g, State& s, const char* k) {
        glm::vec3 offset;
        if (ReadVec3Setting(s, k, offset)) {
            std::lock_guard lock(g.m_settingsMutex);
            g.m_eyeCenterOffset = offset;
        }
    });
    bind("EyeFixationStartingPosition", [](Gizmo& g, State& s, const char* k) {
        glm::vec3 position;
        if (ReadVec3Setting(s, k, position)) {
            std::lock_guard lock(g.m_settingsMutex);
            g.m_startingPosition = position;
        }
    });
    // The setting holds Euler angles in degrees, while the member keeps the quaternion made from
    // them.
    bind("EyeFixationStartingRotation", [](Gizmo& g, State& s, const char* k) {
        glm::vec3 degrees;
        if (ReadVec3Setting(s, k, degrees)) {
            std::lock_guard lock(g.m_settingsMutex);
            g.m_startingRotation = QuatFromEulerDegrees(degrees);
        }
    });
}

// Takes the starting pose as relative to the head. With the head at the origin and turned 90
// degrees about Y, a starting position of (0, 0, -2) lands at (-2, 0, 0).
void EyeFixationGizmo::PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) {
    const glm::vec3 startPosition = GetStartingPosition();
    const glm::quat startRotation = GetStartingRotation();
    Manipulate([&] {
        SetWorldPosition(headPosition + headRotation * startPosition);
        SetWorldRotation(headRotation * startRotation);
    });
}

// One update in fixed order: note an outside placement, run the base update, report confidence,
// pull an escaped point back, turn the gizmo, pose the eye nodes and hand their poses to the
// device. Returns true if the base update reported a change or the gizmo was pulled or turned
// here.
bool EyeFixationGizmo::UpdateGizmo(int64_t frameTimeMs) {
    Scene* scene = GetScene();
    std::shared_ptr<AHeadposeGizmo> head = scene != nullptr ? scene->GetHeadposeGizmoNode().lock() : nullptr;
    // A fixation point put somewhere else since the last update (a client's
    // command, a session load) stays where it was put: a head move seen in
    // the same update (a session restores the head too) is not one that
    // carries it along.
    if (head && m_hasLastFixation && glm::distance(GetWorldPosition(), m_lastFixation) > kPlacementTolerance) {
        // Makes the current head pose the last known one, so no head movement is left between the
        // two. The first update has no earlier point to compare with and skips this.
        SetLastHeadPose(head->GetWorldPosition(), head->GetWorldRotation());
    }
    bool changed = GizmoNode::UpdateGizmo(frameTimeMs);
    // Without a head gizmo the head counts as being at the origin, unrotated.
    const glm::vec3 headPosition = head ? head->GetWorldPosition() : glm::vec3(0.0f);
    const glm::quat headRotation = head ? head->GetWorldRotation() : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Read after the base update, which may have moved the gizmo. The frustum test, the pull and
    // the turn below all start from this one value.
    const glm::vec3 fixation = GetWorldPosition();

    // Without a frustum the point counts as inside: full confidence and no pull.
    bool inside = true;
    if (m_viewFrustum) {
        inside = PointInFrustum(fixation, m_viewFrustum->GetPlanes());
    }
    if (m_device) {
        m_device->SetFixationConfidence(inside ? 1.0f : 0.0f);
    }
    // A rate of 0 or less (or none) means no pull and no smoothing.
    const bool smoothing = m_updateRate > 0.0f;
    // Each update covers 1 / m_updateRate of the remaining way. At a rate of 10 and 5 metres from
    // the target, the first step is 0.5 metres and the next 0.45; the pull stops once the point is
    // inside the frustum.
    if (smoothing && m_headposeFov.load() && !inside) {
        const glm::vec3 target = headPosition + headRotation * glm::vec3(0.0f, 0.0f, -kPullDistance);
        Manipulate([&] { SetWorldPosition(fixation + (target - fixation) / m_updateRate); });
        changed = true;
    }
    const glm::vec3 up = glm::normalize(headRotation * glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::quat look = LookRotation(fixation, m_centerEye->GetWorldPosition(), up);
    const glm::quat current = GetWorldRotation();
    const glm::vec4 delta(look.x - current.x, look.y - current.y, look.z - current.z, look.w - current.w);
    // Phrased as "not all below", so a current rotation containing NaN also gets in and
    // BlendRotation replaces it with the look rotation.
    if (smoothing && !glm::all(glm::lessThan(glm::abs(delta), glm::vec4(kRotationTolerance)))) {
        Manipulate([&] { SetWorldRotation(BlendRotation(current, look, 1.0f / m_updateRate)); });
        changed = true;
    }
    // Runs after the pull and the turn: the eye nodes are the gizmo's descendants, so those moves
    // would carry them along and spoil poses set earlier.
    UpdateGazeNodes(headPosition, headRotation);

    if (m_device) {
        const std::pair<std::shared_ptr<TransformDispatcher>, std::shared_ptr<NodeBase>> eyes[] = {
            {m_device->GetLeftCenterTransformDispatcher(), m_leftEye},
            {m_device->GetRightCenterTransformDispatcher(), m_rightEye}};
        for (const auto& [dispatcher, node] : eyes) {
            if (!dispatcher) {
                continue;
            }
            const glm::vec3 position = node->GetWorldPosition();
            const glm::quat rotation = node->GetWorldRotation();
            // The device is written only when a pose differs exactly from what it holds, so an
            // unchanged eye causes no transform change.
            if (Differs(dispatcher->GetPosition(), position) || dispatcher->GetOrientation() != rotation) {
                dispatcher->SetTransform(position, rotation);
            }
        }
    }
    // Where this update left the fixation point, its own moves included.
    m_lastFixation = GetWorldPosition();
    // From now on the next update can tell an outside placement by its distance from
    // m_lastFixation.
    m_hasLastFixation = true;
    return changed;
}

// Puts the centre eye at the head and turns each eye towards the fixation point. The centre comes
// first because the other two take their world positions from it, and their look rotations are
// worked out from those.
void EyeFixationGizmo::UpdateGazeNodes(const glm::vec3& headPosition, const glm::quat& headRotation) {
    m_centerEye->SetWorldPosition(headPosition + GetEyeCenterOffset());
    m_centerEye->SetWorldRotation(headRotation);
    const glm::vec3 up = glm::normalize(headRotation * glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::vec3 fixation = GetWorldPosition();
    for (const std::shared_ptr<NodeBase>& eye : {m_leftEye, m_rightEye}) {
        const glm::quat look = LookRotation(fixation, eye->GetWorldPosition(), up);
        // A rotation with NaN is dropped and the eye keeps its previous one, since a bad value
        // would spread to the arrow below it.
        if (!HasNaN(look)) {
            eye->SetWorldRotation(look);
        }
    }
}

// Decides whether the gizmo is drawn; UpdateGizmo does not depend on it, so a disabled or unloaded
// gizmo still feeds the device.
bool EyeFixationGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized.load()) {
        LOG_WARNING("Sub components are not initialized for EyeFixationGizmo");
        return false;
    }
    if (!m_gizmoEnabled.load()) {
        return false;
    }
    const bool gaze = m_renderGaze.load();
    // Applied at draw time to the common parent of both eye nodes, so a change of the setting
    // takes effect at the next check that gets this far.
    m_centerEye->SetEnabled(gaze);
    return true;
}

// Turns an absolute target into the relative move the dispatcher takes: from (1, 1, 3) to (1, 2,
// 3) it sends (0, 1, 0). An unchanged position sends nothing, and without a device or dispatcher
// the request is dropped.
void EyeFixationGizmo::MoveFixation(const glm::vec3& position) {
    std::shared_ptr<TransformDispatcher> fixation = m_device ? m_device->GetFixationTransformDispatcher() : nullptr;
    if (!fixation) {
        return;
    }
    const glm::vec3 current = fixation->GetPosition();
    if (Differs(position, current)) {
        fixation->MovePosition(position - current);
    }
}

// A user's edit goes to the device's fixation point and does not write the node here; other calls
// set the node directly.
void EyeFixationGizmo::SetLocalPosition(const glm::vec3& position) {
    if (!IsUserEdit()) {
        GizmoNode::SetLocalPosition(position);
        return;
    }
    MoveFixation(position);
}

// Splits user edits from other calls just as SetLocalPosition does.
void EyeFixationGizmo::SetWorldPosition(const glm::vec3& position) {
    if (!IsUserEdit()) {
        GizmoNode::SetWorldPosition(position);
        return;
    }
    MoveFixation(position);
}

// The exchange stores the flag and returns the old one in a single step, so the setting is written
// only on a real change.
void EyeFixationGizmo::SetHeadposeFollow(bool follow) {
    if (m_headposeFollow.exchange(follow) == follow) {
        return;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool("EyeFixationGizmoHeadposeFollow", follow);
    }
}

// Null when the tracker is gone or is of another type.
std::shared_ptr<EyeFixationTracker> EyeFixationGizmo::GetTracker() const {
    return std::dynamic_pointer_cast<EyeFixationTracker>(LockTracker());
}

// Stores the flag before writing the setting, so it holds even without a configuration state.
void EyeFixationGizmo::SetGizmoEnabled(bool enabled) {
    m_gizmoEnabled.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool("EyeFixationGizmoEnabled", enabled);
    }
}

// Lets UpdateGizmo pull a point outside the view frustum back in front of the head; it also needs
// an update rate above 0.
void EyeFixationGizmo::SetHeadposeFOV(bool enabled) {
    m_headposeFov.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool("EyeFixationHeadposeFOV", enabled);
    }
}

void EyeFixationGizmo::SetRenderGaze(bool enabled) {
    m_renderGaze.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool("EyeFixationGizmoRenderGaze", enabled);
    }
}

// The inner scope releases the mutex before the setting is written: that setting's listener locks
// the same mutex, and running it from SetFloatList with the lock held would block.
void EyeFixationGizmo::SetEyeCenterOffset(const glm::vec3& offset) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_eyeCenterOffset = offset;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList("EyeFixationEyeCenterOffset", {offset.x, offset.y, offset.z});
    }
}

// Only stores the value: the gizmo does not move until it is next placed from its starting pose.
void EyeFixationGizmo::SetStartingPosition(const glm::vec3& position) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_startingPosition = position;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList("EyeFixationStartingPosition", {position.x, position.y, position.z});
    }
}

// The setting is kept in degrees, so the listener converts back to a quaternion; the stored one
// may then differ from the argument by rounding or sign.
void EyeFixationGizmo::SetStartingRotation(const glm::quat& rotation) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_startingRotation = rotation;
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        const glm::vec3 degrees = QuatToEulerDegrees(rotation);
        state->SetFloatList("EyeFixationStartingRotation", {degrees.x, degrees.y, degrees.z});
    }
}

// Writes the caller's angles to the setting as given. A detour through the quaternion could return
// other angles for the same rotation.
void EyeFixationGizmo::SetStartingRotation(const glm::vec3& degrees) {
    {
        std::lock_guard lock(m_settingsMutex);
        m_startingRotation = QuatFromEulerDegrees(degrees);
    }
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetFloatList("EyeFixationStartingRotation", {degrees.x, degrees.y, degrees.z});
    }
}

// Returns a copy made under the lock, so its components come from one write; the two getters below
// do the same.
glm::vec3 EyeFixationGizmo::GetEyeCenterOffset() const {
    std::lock_guard lock(m_settingsMutex);
    return m_eyeCenterOffset;
}

glm::vec3 EyeFixationGizmo::GetStartingPosition() const {
    std::lock_guard lock(m_settingsMutex);
    return m_startingPosition;
}

glm::quat EyeFixationGizmo::GetStartingRotation() const {
    std::lock_guard lock(m_settingsMutex);
    return m_startingRotation;
}

}  // namespace qv
