// CompassGizmo: the orientation marker of the scene view.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include <glm/vec4.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class MeshNode;

// Node type 9, not selectable, late pass, never in the device view. Three
// axis models in a square in the top-right corner of the scene view, turned
// to show the world axes as the camera sees them. It follows the scene-view
// camera as its tracker and draws its axes one unit in front of it, with a
// projection (aspect 1) and a viewport of its own, so its size on screen
// depends only on "CompassGizmoScreenSize" (pixels for a viewport as high as
// the camera image; 140 when the setting holds no positive integer).
//
// Threads: InitGizmo before the gizmo joins the scene; every render hook on
// the main thread (the pixel size and the saved viewport pass from
// MakeRenderContext to PreRender and PostRender of the same node render).
// The settings' listeners run on the changing thread and store atomics.
class CompassGizmo : public GizmoNode {
public:
    // The screen size used when the setting holds none.
    static constexpr uint32_t kDefaultScreenSize = 140;

    // The side of the compass square for a viewport of viewportHeight pixels
    // and a camera image cameraHeight pixels high (truncated).
    static int32_t ComputePixelSize(uint32_t screenSize, int32_t viewportHeight, int32_t cameraHeight);
    // The compass square (x, y, width, height) in the top-right corner of the
    // saved viewport (x, y, width, height), offset included.
    static glm::ivec4 ComputeViewport(const glm::ivec4& saved, int32_t pixelSize);

    // A nil id is replaced by a fresh one.
    CompassGizmo(Scene* scene, const Uuid& id);
    ~CompassGizmo() override;

    // Follows tracker (the scene-view camera), makes the camera-offset node
    // and the model root, binds the settings and loads the three axes. The
    // gizmo must be held by a std::shared_ptr. False, logged, when an axis
    // does not load; the compass then never draws.
    bool InitGizmo(std::shared_ptr<ITransform> tracker);

    // Store the value and write the setting when the scene has settings.
    void SetGizmoEnabled(bool enabled);
    void SetScreenSize(uint32_t pixels);
    bool IsGizmoEnabled() const { return m_gizmoEnabled.load(); }
    uint32_t GetScreenSize() const { return m_screenSize.load(); }

    bool CheckRender(const RenderContext& context) override;
    // Puts the axes one unit in front of the camera, turned to the world.
    bool Render(const RenderContext& context) override;
    // Saves the viewport and gives the children the compass's projection.
    RenderContext MakeRenderContext(const RenderContext& context) override;
    // The corner viewport and the overlay depth buffer, and back.
    void PreRender(const RenderContext& context) override;
    void PostRender(const RenderContext& context) override;

private:
    std::atomic<bool> m_gizmoEnabled{false};
    std::atomic<uint32_t> m_screenSize{0};
    bool m_subComponentsInitialized = false;
    std::array<std::shared_ptr<NodeBase>, 3> m_axisNodes;
    std::shared_ptr<NodeBase> m_cameraOffset;
    // Main thread, within one node render.
    int32_t m_pixelSize = 0;
    glm::ivec4 m_savedViewport{0};
};

}  // namespace qv
