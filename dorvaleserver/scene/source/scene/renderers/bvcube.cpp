// BVCube: a scene's box renderer.
#include <dorvalescene/renderers/bvcube.h>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <logging/logger.h>
#include <utils/constants.h>

#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/primitive.h>
#include <dorvalescene/resources/primitives/wireframecube.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>

namespace qv {

BVCube::~BVCube() {
    // Runs with the scene, when the GL context may be gone: the GL objects are
    // the owner's to release at its shutdown (ReleaseGfx), never deleted here.
    m_shader.reset();
    m_material.reset();
}

bool BVCube::InitGfx() {
    if (m_initialized) {
        return true;
    }
    m_shader = m_shaders.GetShaderByName("UnlitColor");
    if (!m_shader) {
        LOG_ERROR("Failed to retrieve shader for BVCube");
        return false;
    }
    // The 24 line ends of the wireframe primitive: the square at z = 0.5,
    // the square at z = -0.5, then the four edges along z.
    const std::vector<glm::vec3>& lines = WireframeCube::GetGeometry().positions;
    glGenVertexArrays(1, &m_vertexArray);
    glBindVertexArray(m_vertexArray);
    glGenBuffers(1, &m_vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(lines.size() * sizeof(glm::vec3)), lines.data(),
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    m_material = std::make_shared<Material>("BVCube Color");
    m_material->SetDiffuse(m_color);
    m_initialized = true;
    return true;
}

void BVCube::ReleaseGfx() {
    if (!m_initialized) {
        return;
    }
    glDeleteVertexArrays(1, &m_vertexArray);
    glDeleteBuffers(1, &m_vertexBuffer);
    m_vertexArray = 0;
    m_vertexBuffer = 0;
    m_material.reset();
    m_shader.reset();
    m_initialized = false;
}

void BVCube::SetColor(const glm::vec4& color) {
    m_color = color;
    if (m_material) {
        m_material->SetDiffuse(color);
    }
}

bool BVCube::RenderBV(const RenderContext& context, const glm::mat4& model, const AABB& box) {
    if (!m_initialized && !InitGfx()) {
        LOG_ERROR("BVCube graphics have not been initialized. Need to call Create() before rendering");
        return false;
    }
    // An empty box would stretch the cube to infinities.
    if (!(box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z)) {
        return true;
    }
    // The unit cube centred on the origin, stretched over the box.
    MeshRenderParams params;
    params.renderContext = &context;
    params.model = glm::scale(glm::translate(model, (box.min + box.max) * 0.5f), box.max - box.min);
    params.shaders = {m_shader};
    params.materials = {m_material};
    params.useReplacementShaders = true;
    const bool used = m_shader->Use();
    const bool uniformsSet = m_shader->SetUniforms(params, 0);

    // Drawn even when a shader call failed, as the mesh draws do.
    glBindVertexArray(m_vertexArray);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(WireframeCube::GetGeometry().positions.size()));
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    return used && uniformsSet;
}

bool BVCube::RenderBV(const MeshRenderParams& params, const AABB& box) {
    if (params.renderContext == nullptr) {
        return false;
    }
    return RenderBV(*params.renderContext, params.model, box);
}

bool BVCube::RenderAABB(const RenderContext& context, const AABB& box) {
    return RenderBV(context, IdentityMatrix, box);
}

bool BVCube::RenderAABB(const RenderContext& context, const glm::mat4& model, const AABB& box) {
    if (!(box.min.x <= box.max.x)) {
        return RenderBV(context, IdentityMatrix, box);
    }
    return RenderBV(context, IdentityMatrix, TransformAABB(box, model));
}

bool BVCube::RenderAABB(const MeshRenderParams& params, const AABB& box) {
    if (params.renderContext == nullptr) {
        return false;
    }
    return RenderAABB(*params.renderContext, params.model, box);
}

}  // namespace qv
