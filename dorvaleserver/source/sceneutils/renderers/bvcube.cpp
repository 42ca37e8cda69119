// BVCube: the shared box renderer, without graphics so far.
#include <dorvaleserver/sceneutils/renderers/bvcube.h>

#include <glm/vec4.hpp>

#include <logging/logger.h>
#include <utils/constants.h>

namespace qv {

BVCube& BVCube::GetInstance() {
    static BVCube instance;
    return instance;
}

bool BVCube::InitGfx() {
    if (m_initialized) {
        return true;
    }
    // The colour shader comes with the shader manager, which does not exist yet.
    LOG_ERROR("Failed to retrieve shader for BVCube");
    return false;
}

void BVCube::ReleaseGfx() {
    m_initialized = false;
}

bool BVCube::RenderBV(const RenderContext&, const glm::mat4&, const AABB&) {
    if (!m_initialized && !InitGfx()) {
        LOG_ERROR("BVCube graphics have not been initialized. Need to call Create() before rendering");
        return false;
    }
    return true;
}

bool BVCube::RenderAABB(const RenderContext& context, const AABB& box) {
    return RenderBV(context, IdentityMatrix, box);
}

bool BVCube::RenderTransformedAABB(const RenderContext& context, const glm::mat4& model, const AABB& box) {
    AABB world;
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec3 point((corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                              (corner & 4) ? box.max.z : box.min.z);
        world.AddPoint(glm::vec3(model * glm::vec4(point, 1.0f)));
    }
    return RenderAABB(context, world);
}

}  // namespace qv
