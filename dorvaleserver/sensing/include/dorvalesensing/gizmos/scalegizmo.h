// ScaleGizmo: the scale manipulator.
#pragma once

#include <memory>

#include <glm/mat4x4.hpp>

#include <dorvalesensing/gizmos/manipulatorgizmo.h>

namespace qv {

// Three axis handles and a camera-facing handle (uniform). A drag sets the
// selection's scale to the start scale times the ratio of the dragged
// point's to the grabbed point's distance from the last selected node's
// origin, per local axis; with snapping each scale snaps to multiples of the
// scale snap size, never to 0. While no drag runs the handles are grey when
// nothing in the selection can be scaled. Threads as ManipulatorGizmo.
class ScaleGizmo : public ManipulatorGizmo {
public:
    enum Component { kXAxis = 0, kYAxis, kZAxis, kScreenSpace, kComponentCount };

    explicit ScaleGizmo(Scene* scene);
    ~ScaleGizmo() override;

    void StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                            const std::shared_ptr<Camera>& camera, int x, int y) override;
    void UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) override;
    // Clears the drag; the materials follow the selection at the next render.
    void EndComponentDrag() override;
    // Snaps the components the drag handle allows, in place.
    void SnapScale(glm::vec3& scale) const;

    bool Render(const RenderContext& context) override;

private:
    glm::mat4 m_startInverseTransform{1.0f};
    glm::vec3 m_startScale{1.0f};
};

}  // namespace qv
