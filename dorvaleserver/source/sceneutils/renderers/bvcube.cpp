// BVCube: the shared box renderer, without graphics so far.
#include <dorvaleserver/sceneutils/renderers/bvcube.h>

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

}  // namespace qv
