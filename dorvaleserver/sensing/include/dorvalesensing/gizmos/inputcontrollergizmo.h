// InputControllerGizmo: the gizmo of one simulated input controller: the
// controller model tinted in the controller's colour, placed in front of the
// head whenever the controller is reset, and moving the controller when a
// client moves the gizmo.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv::sd {
class InputSparseDevice;
}  // namespace qv::sd

namespace qv {

class InputControllerTracker;
class Material;
class MeshNode;
class TransformDispatcher;

// Node type 5, lit, drawn in the device view too. Follows its controller's
// tracker (a weak link, so it leaves the scene once the tracker manager drops
// the tracker) and is hidden while the tracker is disabled.
//
// Its settings (colours, starting poses, head-pose follow, enabled, primary
// material) come from the scene's settings through listeners that hold the
// gizmo weakly; the device's reset callbacks hold it weakly too, so neither
// outlives it in effect. The device is held weakly as well: it is destroyed
// on its own thread, never by a gizmo.
//
// Threads. InitGizmo runs on the server device's thread before the gizmo is
// added to the scene; UpdateGizmo and CheckRender on the main thread, which
// alone touches the tintable material; PlaceAtStartingPose on the input
// device's thread (reset callbacks) and the main thread; the setting
// listeners on the thread that changes a setting. m_settingsMutex guards the
// setting members.
class InputControllerGizmo : public GizmoNode {
public:
    // A nil id is replaced by a fresh one.
    InputControllerGizmo(Scene* scene, const Uuid& id);
    ~InputControllerGizmo() override;

    // Follows tracker, binds the settings, loads the "Control" model, names
    // the gizmo "InputControllerGizmo<index>", registers the placement with
    // the device's reset callbacks of that controller, makes the tintable
    // material and places the controller. False without a tracker or when
    // the model does not load.
    bool InitGizmo(std::shared_ptr<InputControllerTracker> tracker, std::weak_ptr<sd::InputSparseDevice> inputDevice,
                   uint32_t controllerIndex);

    // Puts the controller at its starting pose relative to the head-pose
    // gizmo (the base's placement: pending while the head is missing or, the
    // first time, not yet at its own starting pose); nothing for another
    // controller index.
    void PlaceAtStartingPose(uint32_t controllerIndex);

    // With the node's manipulation flag set (scene-control commands) the
    // change goes to the controller's dispatcher as a move or turn by the
    // difference, and nothing is sent when nothing differs; otherwise the
    // base's forwarding to the tracker.
    void SetLocalPosition(const glm::vec3& position) override;
    void SetLocalRotation(const glm::quat& rotation) override;
    // The base's rule, then the model must have loaded, then the enabled
    // setting.
    bool CheckRender(const RenderContext& context) override;
    // The base's update (with a pending placement), then the controller's
    // colour into the tintable material.
    bool UpdateGizmo(int64_t frameTimeMs) override;
    bool GetHeadposeFollow() override;
    void SetHeadposeFollow(bool follow) override;

    std::shared_ptr<InputControllerTracker> GetTracker() const;
    uint32_t GetControllerIndex() const { return m_controllerIndex.load(); }
    std::shared_ptr<Material> GetTintableMaterial() const { return m_tintableMaterial; }
    std::shared_ptr<MeshNode> GetModel() const { return m_meshNodes[0]; }

    // Each stores the member and writes the setting back (also when the
    // value is unchanged) when the scene has settings.
    void SetGizmoEnabled(bool enabled);
    void SetPrimaryMaterialIndex(int32_t index);
    void SetController0Color(const glm::vec3& color);
    void SetController1Color(const glm::vec3& color);
    void SetController0HeadposeFollow(bool follow);
    void SetController1HeadposeFollow(bool follow);
    void SetController0StartingPosition(const glm::vec3& position);
    void SetController1StartingPosition(const glm::vec3& position);
    // The quaternion form writes its Euler angles in degrees; the vector form
    // takes Euler degrees and writes them unchanged.
    void SetController0StartingRotation(const glm::quat& rotation);
    void SetController1StartingRotation(const glm::quat& rotation);
    void SetController0StartingRotation(const glm::vec3& degrees);
    void SetController1StartingRotation(const glm::vec3& degrees);

    bool IsGizmoEnabled();
    int32_t GetPrimaryMaterialIndex();
    glm::vec3 GetController0Color();
    glm::vec3 GetController1Color();
    bool GetController0HeadposeFollow();
    bool GetController1HeadposeFollow();
    glm::vec3 GetController0StartingPosition();
    glm::vec3 GetController1StartingPosition();
    glm::quat GetController0StartingRotation();
    glm::quat GetController1StartingRotation();
    // Of the gizmo's own controller: white, the zero vector and the identity
    // for an index other than 0 and 1.
    glm::vec3 GetColor();
    glm::vec3 GetStartingPosition();
    glm::quat GetStartingRotation();

private:
    struct ControllerSettings {
        glm::vec3 color{0.0f};
        bool headposeFollow = false;
        glm::vec3 startingPosition{0.0f};
        glm::quat startingRotation{1.0f, 0.0f, 0.0f, 0.0f};
    };

    // Registers the listeners of the gizmo's settings; each runs at once.
    void BindSettings();
    // Picks the primary material of the model and gives the model its own
    // tinted copy of it.
    void MakeTintableMaterial();
    // Sets the controller's dispatcher to head + head rotation * starting
    // position, turned by head rotation * starting rotation.
    void PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) override;
    // The controller's dispatcher; empty without a running device.
    std::shared_ptr<TransformDispatcher> GetDispatcher();
    ControllerSettings GetOwnSettings();
    void SetColor(uint32_t index, const glm::vec3& color);
    void SetHeadposeFollowOf(uint32_t index, bool follow);
    void SetStartingPosition(uint32_t index, const glm::vec3& position);
    void SetStartingRotation(uint32_t index, const glm::quat& rotation, const glm::vec3& degrees);

    std::mutex m_settingsMutex;  // guards the members up to m_controllers
    bool m_gizmoEnabled = false;
    int32_t m_primaryMaterialIndex = 0;
    std::array<ControllerSettings, 2> m_controllers;

    std::weak_ptr<sd::InputSparseDevice> m_inputDevice;  // set once by InitGizmo
    std::atomic<uint32_t> m_controllerIndex{0};
    std::atomic<bool> m_subComponentsInitialized{false};
    std::array<std::shared_ptr<MeshNode>, 1> m_meshNodes;
    std::shared_ptr<Material> m_tintableMaterial;
};

}  // namespace qv
