// BVCube: the shared box renderer.
#include <dorvaleserver/sceneutils/renderers/bvcube.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/vec4.hpp>

#include <logging/logger.h>
#include <utils/constants.h>

#include <dorvaleserver/scene/core/meshrenderparams.h>
#include <dorvaleserver/scene/resources/material.h>
#include <dorvaleserver/scene/resources/primitives/wireframecube.h>
#include <dorvaleserver/scene/shaders/shadermanager.h>

namespace qv {

// Draws boxes by stretching one shared wireframe cube over each of them. RenderAABB and
// RenderTransformedAABB both end in RenderBV, which creates the shader, mesh and material on the
// first draw if InitGfx has not run yet. ReleaseGfx drops these again, and a later draw rebuilds
// them. As GL objects are involved, creating, drawing and releasing need a current GL context.
BVCube& BVCube::GetInstance() {
    static BVCube instance;
    return instance;
}

bool BVCube::InitGfx() {
    if (m_initialized) {
        return true;
    }
    m_shader = ShaderManager::GetInstance().GetShaderByName("UnlitColor");
    if (!m_shader) {
        LOG_ERROR("Failed to retrieve shader for BVCube");
        return false;
    }
    auto mesh = std::make_shared<WireframeCube>();
    if (!mesh->InitGfx()) {
        LOG_ERROR("Failed to create the BVCube mesh");
        // Gives the shader back so that a failed call leaves nothing half set up; m_initialized is
        // still false, and the next call starts afresh.
        m_shader.reset();
        return false;
    }
    m_mesh = std::move(mesh);
    m_material = std::make_shared<Material>("BVCube Material");
    m_initialized = true;
    return true;
}

void BVCube::ReleaseGfx() {
    // The mesh's entries release their GL objects with it.
    m_mesh.reset();
    m_material.reset();
    m_shader.reset();
    m_initialized = false;
}

bool BVCube::RenderBV(const RenderContext& context, const glm::mat4& model, const AABB& box) {
    if (!m_initialized && !InitGfx()) {
        LOG_ERROR("BVCube graphics have not been initialized. Need to call Create() before rendering");
        return false;
    }
    // An empty box (min above max) has nothing to draw.
    if (!(box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z)) {
        return true;
    }
    // The unit cube centred on the origin, stretched over the box.
    const glm::mat4 boxMatrix =
        glm::scale(glm::translate(glm::mat4(1.0f), (box.min + box.max) * 0.5f), box.max - box.min);
    m_material->SetDiffuse(m_color);
    MeshRenderParams params;
    params.renderContext = &context;
    // The box matrix acts first, then model. A box from (1,0,0) to (3,2,2) has centre (2,1,1) and
    // size (2,2,2), so the cube's corner at x = 0.5 lands on 0.5 * 2 + 2 = 3.
    params.model = model * boxMatrix;
    params.shaders = {m_shader};
    params.materials = {m_material};
    params.useReplacementShaders = false;
    return m_mesh->Render(params);
}

bool BVCube::RenderAABB(const RenderContext& context, const AABB& box) {
    return RenderBV(context, IdentityMatrix, box);
}

bool BVCube::RenderTransformedAABB(const RenderContext& context, const glm::mat4& model, const AABB& box) {
    AABB world;
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of corner choose max or min for x, y and z: corner 5 (binary 101) is max
        // x, min y, max z.
        const glm::vec3 point((corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                              (corner & 4) ? box.max.z : box.min.z);
        // The w component is dropped, so model is taken to be affine. The result encloses the
        // turned box and can be larger: a unit cube turned 45 degrees about z becomes about 1.41
        // wide in x and y.
        world.AddPoint(glm::vec3(model * glm::vec4(point, 1.0f)));
    }
    return RenderAABB(context, world);
}

}  // namespace qv
