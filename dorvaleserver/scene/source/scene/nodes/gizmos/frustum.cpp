// Frustum: the volume's shape, its planes and its wireframe drawing.
#include <dorvalescene/nodes/gizmos/frustum.h>

#include <cmath>

#include <glad/gl.h>
#include <glm/trigonometric.hpp>

#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <logging/logger.h>

namespace qv {

namespace {


// The twelve edges as pairs of corner indices: the far rectangle, the near
// rectangle, then the four edges from far to near.
constexpr std::array<int, 24> kEdgeCorners{1, 3, 3, 2, 2, 0, 0, 1, 5, 7, 7, 6, 6, 4, 4, 5, 0, 4, 2, 6, 1, 5, 3, 7};

// The index works as three bits: 1 means right, 2 means bottom, 4 means near. Corner 5 is
// therefore near, top and right. SetPerspective, the edge table and UpdatePlanes rely on this
// order.
const Frustum::Corners kUnitCubeCorners{glm::vec3(0, 1, 1), glm::vec3(1, 1, 1), glm::vec3(0, 0, 1),
                                        glm::vec3(1, 0, 1), glm::vec3(0, 1, 0), glm::vec3(1, 1, 0),
                                        glm::vec3(0, 0, 0), glm::vec3(1, 0, 0)};

}  // namespace

// The shape is a unit cube until SetPerspective is called.
Frustum::Frustum(Scene* scene, const std::string& name) : GizmoNode(scene, name, Uuid()), m_localCorners(kUnitCubeCorners) {
    SetNodeType(NodeType::Frustum);
    SetSelectable(false);
}

Frustum::~Frustum() {
    // InitGfx looks for the shader before it makes GL objects, so an unset flag means there are
    // none to delete. The GL context must be current on the thread that destroys an initialised
    // frustum.
    if (m_gfxInitialized) {
        glDeleteVertexArrays(1, &m_vertexArray);
        glDeleteBuffers(1, &m_vertexBuffer);
        m_material.reset();
        m_shader.reset();
        m_gfxInitialized = false;
    }
}

bool Frustum::InitGizmo(std::shared_ptr<ITransform> tracker) {
    SetTracker(std::move(tracker));
    return true;
}

// Builds the corners in the camera's own space, looking along -Z. Only the ratio of width to
// height counts, and height must not be zero. Near 1, far 10, 90 degrees and 200 by 100 give t =
// 1, a far half-height of 10 and half-width of 20, so corner 1 is (20, 10, -10) and corner 5 is
// (2, 1, -1).
void Frustum::SetPerspective(float nearPlane, float farPlane, float fieldOfViewDegrees, float width, float height) {
    const glm::vec3 right(1.0f, 0.0f, 0.0f);
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    // The tangent of half the angle, so the heights and widths below are half sizes, measured from
    // the centre line.
    const float t = std::tan(glm::radians(fieldOfViewDegrees) * 0.5f);
    const float farHeight = t * farPlane;
    const float farWidth = farHeight * width / height;
    const float nearHeight = t * nearPlane;
    const float nearWidth = nearHeight * width / height;
    const glm::vec3 farCenter(0.0f, 0.0f, -farPlane);
    const glm::vec3 nearCenter(0.0f, 0.0f, -nearPlane);

    {
        std::lock_guard lock(m_mutex);
        m_localCorners[0] = up * farHeight - right * farWidth + farCenter;
        m_localCorners[1] = up * farHeight + right * farWidth + farCenter;
        m_localCorners[2] = -up * farHeight - right * farWidth + farCenter;
        m_localCorners[3] = -up * farHeight + right * farWidth + farCenter;
        m_localCorners[4] = up * nearHeight - right * nearWidth + nearCenter;
        m_localCorners[5] = up * nearHeight + right * nearWidth + nearCenter;
        m_localCorners[6] = -up * nearHeight - right * nearWidth + nearCenter;
        m_localCorners[7] = -up * nearHeight + right * nearWidth + nearCenter;
        // Each edge gets its own two vertices, as GL_LINES needs: corners shared by edges are
        // repeated, 24 entries for 12 edges.
        for (size_t k = 0; k < kEdgeCorners.size(); ++k) {
            m_lineVertices[k] = m_localCorners[kEdgeCorners[k]];
        }
        // No GL call is made here, so the shape can be set without a current context; Render
        // uploads it later. The flag changes under the same lock as the vertices, so a shape set
        // around an upload is either included in it or still marked for the next.
        m_geometryChanged.store(true);
    }
    // The box is made from the corners: a new shape needs a new box.
    MarkDirty();
}

void Frustum::UpdatePlanes() {
    // Read before the lock: through the tracker this is the camera's pose.
    const glm::mat4 world = GetWorldTransform();
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < m_localCorners.size(); ++i) {
        m_worldCorners[i] = glm::vec3(world * glm::vec4(m_localCorners[i], 1.0f));
    }
    const Corners& w = m_worldCorners;
    // Each plane goes through three corners of its face. The order within a triple decides which
    // way a normal taken from it points, so it must not be changed.
    m_planes[0] = Plane(w[7], w[6], w[4]);  // near
    m_planes[1] = Plane(w[6], w[2], w[0]);  // left
    m_planes[2] = Plane(w[7], w[5], w[1]);  // right
    m_planes[3] = Plane(w[6], w[7], w[3]);  // bottom
    m_planes[4] = Plane(w[4], w[0], w[1]);  // top
    m_planes[5] = Plane(w[2], w[3], w[1]);  // far
}

Frustum::Planes Frustum::GetPlanes() {
    // Recomputed on each call, because the tracker may have moved without this node being told.
    UpdatePlanes();
    std::lock_guard lock(m_mutex);
    return m_planes;
}

// Returns the corners as UpdatePlanes last left them; a caller that needs the present pose must
// run UpdatePlanes or GetPlanes first.
Frustum::Corners Frustum::GetWorldCorners() const {
    std::lock_guard lock(m_mutex);
    return m_worldCorners;
}

Frustum::Corners Frustum::GetLocalCorners() const {
    std::lock_guard lock(m_mutex);
    return m_localCorners;
}

void Frustum::RecalculateAABB() {
    // Works from the local corners and the current transform, not from m_worldCorners, so the box
    // does not depend on an earlier UpdatePlanes.
    RecalculateAABBWith([this] {
        const glm::mat4 world = GetWorldTransform();
        const Corners corners = GetLocalCorners();
        AABB box;
        for (const glm::vec3& corner : corners) {
            box.AddPoint(glm::vec3(world * glm::vec4(corner, 1.0f)));
        }
        return box;
    });
}

void Frustum::SetColor(const glm::vec4& color) {
    std::lock_guard lock(m_mutex);
    m_color = color;
}

glm::vec4 Frustum::GetColor() const {
    std::lock_guard lock(m_mutex);
    return m_color;
}

void Frustum::InitMaterial() {
    // A material of this frustum's own: frustums of different cameras keep
    // the colours their owners gave them. Not registered with the resource
    // manager, so no look-up by name can reach it.
    if (!m_material) {
        m_material = std::make_shared<Material>("Frustum Color");
    }
}

// Called from Render on first use, when a GL context is current. A missing shader returns false
// and leaves the flag down, so the next Render tries again.
bool Frustum::InitGfx() {
    if (m_gfxInitialized) {
        return true;
    }
    m_shader = ShaderManager::GetSceneShader(GetScene(), "UnlitColor");
    if (!m_shader) {
        LOG_ERROR("Failed to retrieve shader for Frustum");
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        UploadLinesLocked();
    }
    InitMaterial();
    m_gfxInitialized = true;
    return true;
}

// The caller must hold m_mutex, since this reads the vertices and clears the flag that
// SetPerspective sets under it. The GL names are made once and reused, so later calls only replace
// the buffer's contents.
void Frustum::UploadLinesLocked() {
    if (m_vertexArray == 0) {
        glGenVertexArrays(1, &m_vertexArray);
    }
    glBindVertexArray(m_vertexArray);
    if (m_vertexBuffer == 0) {
        glGenBuffers(1, &m_vertexBuffer);
    }
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof(m_lineVertices)), m_lineVertices.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    m_geometryChanged.store(false);
}

bool Frustum::Render(const RenderContext& context) {
    // Skipping a pass is no failure, so this returns true.
    if (context.renderFlags[RenderFlag::DeviceViewPass]) {
        return true;
    }
    // The gizmo's own test also asks the camera it follows.
    if (!IsEnabled()) {
        return true;
    }
    if (!m_gfxInitialized && !InitGfx()) {
        LOG_ERROR("Frustum graphics have not been initialized");
        return false;
    }
    // After a first InitGfx the flag is already down, so the lines are not uploaded twice in one
    // frame.
    if (m_geometryChanged.load()) {
        std::lock_guard lock(m_mutex);
        UploadLinesLocked();
    }
    // The colour is copied to the material at each draw, so SetColor needs no change flag.
    m_material->SetDiffuse(GetColor());

    MeshRenderParams params;
    params.renderContext = &context;
    params.model = GetWorldTransform();
    params.shaders = {m_shader};
    params.materials = {m_material};
    params.drawMode = 4;
    params.useReplacementShaders = true;
    const bool used = m_shader->Use();
    // Uniforms are set only when the shader could be bound; either failure shows in the return
    // value.
    const bool uniformsSet = used && m_shader->SetUniforms(params, 0);

    glBindVertexArray(m_vertexArray);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    // Stride 0 means tightly packed positions, three floats each.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(kEdgeCorners.size()));
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    return used && uniformsSet;
}

}  // namespace qv
