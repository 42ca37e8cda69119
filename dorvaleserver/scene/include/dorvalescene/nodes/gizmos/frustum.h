// Frustum: a camera's viewing volume, as a wireframe gizmo and as corners and
// bounding planes for visibility tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/core/plane.h>
#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class Material;
class Shader;

// Node type 11, never selectable. A camera makes one for its view and the
// meshing camera a second for its depth sensor; each follows its camera as
// its tracker, so its world transform is the camera's.
//
// In its own space the volume looks along -Z with +X right and +Y up, its apex
// at the origin. Corners after SetPerspective: 0 far top left, 1 far top
// right, 2 far bottom left, 3 far bottom right, 4 to 7 the same on the near
// rectangle. Planes: 0 near, 1 left, 2 right, 3 bottom, 4 top, 5 far; every
// normal points into the volume, so a point is inside when its signed
// distance from all six is >= 0.
//
// Each frustum draws with a material of its own: a colour set on one never
// shows on another.
//
// Threads: the shape, corners, planes and colour are guarded by the
// frustum's mutex (visibility tests run on work-queue threads); drawing and
// the GL objects belong to the main thread.
class Frustum : public GizmoNode {
public:
    using Corners = std::array<glm::vec3, 8>;
    using Planes = std::array<Plane, 6>;

    // Blue; until SetPerspective the corners are those of the unit cube and
    // the drawing collapses to the origin.
    Frustum(Scene* scene, const std::string& name);
    // Deletes the GL objects when they were made (GL thread then).
    ~Frustum() override;

    // Follows tracker (the camera).
    bool InitGizmo(std::shared_ptr<ITransform> tracker);

    // Near and far distances, vertical field of view in degrees; width /
    // height is the aspect ratio.
    void SetPerspective(float nearPlane, float farPlane, float fieldOfViewDegrees, float width, float height);
    // Recomputes the world corners and planes from the current world
    // transform.
    void UpdatePlanes();
    // UpdatePlanes, then the planes: they always match the pose at the time of
    // the call.
    Planes GetPlanes();
    // As of the last UpdatePlanes.
    Corners GetWorldCorners() const;
    Corners GetLocalCorners() const;

    // RGBA, linear.
    void SetColor(const glm::vec4& color);
    glm::vec4 GetColor() const;

    // The shader and the line buffer; false without the "UnlitColor" shader.
    // GL thread.
    bool InitGfx();

    // Draws the twelve edges; never in the device-view pass.
    bool Render(const RenderContext& context) override;
    // The node's own box is the world box of the eight corners.
    void RecalculateAABB() override;

private:
    // Under m_mutex.
    void UploadLinesLocked();
    void InitMaterial();

    mutable std::mutex m_mutex;  // guards the members down to m_color
    Corners m_localCorners;
    Corners m_worldCorners{};
    Planes m_planes{};
    std::array<glm::vec3, 24> m_lineVertices{};
    glm::vec4 m_color{0.0f, 0.0f, 1.0f, 1.0f};
    std::atomic<bool> m_geometryChanged{false};

    // Main thread.
    std::shared_ptr<Material> m_material;
    std::shared_ptr<Shader> m_shader;
    uint32_t m_vertexArray = 0;
    uint32_t m_vertexBuffer = 0;
    bool m_gfxInitialized = false;
};

}  // namespace qv
