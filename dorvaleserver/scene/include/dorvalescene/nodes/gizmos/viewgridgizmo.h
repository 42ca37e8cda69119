// ViewGridGizmo: the floor grid of the scene view.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <glm/vec3.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class Material;
class Mesh;
class MeshNode;
class Shader;

// Node type 10, not selectable, follows no tracker. A square line grid about
// the world origin at the height "ViewGridHeight", in "ViewGridColor", drawn
// while "ViewGridGizmoEnabled" is set. With "ViewGridExpansion" its spacing
// doubles as the camera moves away from the origin (1 m within 16 m, 2 m from
// 16 m, 4 m from 32 m...), and the next coarser grid, half a centimetre
// above, fades in over the last 0.4 of each doubling.
//
// Threads: InitGizmo before the gizmo joins the scene; the render hooks on
// the main thread. The settings' listeners and the setters run on whichever
// thread changes a setting; the values they store are guarded by
// m_valuesMutex (a leaf), which the render reads them under.
class ViewGridGizmo : public GizmoNode {
public:
    // What the grid shows for a camera distance from the origin.
    struct Expansion {
        float baseScale = 1.0f;     // spacing of grid 0
        float coarseScale = 2.0f;   // spacing of grid 1, when it fades in
        float baseAlpha = 1.0f;
        float coarseAlpha = 0.0f;
        bool crossFade = false;     // grid 1 takes coarseScale
    };
    static Expansion ComputeExpansion(float distance);

    // A nil id is replaced by a fresh one.
    ViewGridGizmo(Scene* scene, const Uuid& id);
    ~ViewGridGizmo() override;

    // Binds the four settings (each read at once), then builds the two grid
    // nodes with the shared grid mesh and the "UnlitColor" shader. The gizmo
    // must be held by a std::shared_ptr: the listeners hold it weakly. False,
    // logged, without the shader.
    bool InitGizmo();

    // Each stores the value and writes its setting when the scene has
    // settings (whose listener then reads the same value back).
    void SetGizmoEnabled(bool enabled);
    void SetColor(const glm::vec3& color);
    void SetHeight(float height);
    void SetExpansion(bool expansion);
    bool IsGizmoEnabled() const { return m_gizmoEnabled.load(); }
    glm::vec3 GetColor() const;
    float GetHeight() const;
    bool GetExpansion() const { return m_expansion.load(); }

    // The base's rule, then the enabled setting.
    bool CheckRender(const RenderContext& context) override;
    // Places the grid at its height and sets the grids' scales and alphas
    // for the pass's camera; the grid nodes draw themselves as children.
    bool Render(const RenderContext& context) override;

private:
    std::atomic<bool> m_gizmoEnabled{false};
    std::atomic<bool> m_expansion{false};
    mutable std::mutex m_valuesMutex;  // guards the two below
    glm::vec3 m_color{0.0f};
    float m_height = 0.0f;
    bool m_subComponentsInitialized = false;
    std::array<std::shared_ptr<MeshNode>, 2> m_gridNodes;
    std::array<std::shared_ptr<Material>, 2> m_gridMaterials;
};

}  // namespace qv
