// GeometryCacheBlock: construction and the graphics shared by all blocks.
#include <dorvaleserver/scene/nodes/geometrycacheblock.h>

#include <mutex>

#include <dorvaleserver/scene/shaders/shadermanager.h>
#include <logging/logger.h>

namespace qv {

namespace {

// Keeps one shader for all geometry cache blocks, fetched by the first successful InitGfx and
// dropped by ReleaseGfx, with this mutex held for each access to the pointer.
std::mutex g_sharedMutex;
std::shared_ptr<Shader> g_sharedShader;  // guarded by g_sharedMutex

}  // namespace

GeometryCacheBlock::GeometryCacheBlock(Scene* scene, const std::string& name, const Uuid& id)
    : NodeBase(scene, name, id) {
    SetNodeType(NodeType::GeometryCacheBlock);
}

GeometryCacheBlock::~GeometryCacheBlock() = default;

bool GeometryCacheBlock::InitGfx() {
    std::lock_guard lock(g_sharedMutex);
    // Later calls stop here without asking the shader manager again. A failed lookup leaves the
    // pointer null, so the next call retries it.
    if (g_sharedShader) {
        return true;
    }
    g_sharedShader = ShaderManager::GetInstance().GetShaderByName("LitColor");
    if (!g_sharedShader) {
        LOG_ERROR("Failed to retrieve shader for GeometryCacheBlock");
        return false;
    }
    return true;
}

void GeometryCacheBlock::ReleaseGfx() {
    std::lock_guard lock(g_sharedMutex);
    // Copies already handed out by GetSharedShader keep the shader alive past this reset.
    g_sharedShader.reset();
}

std::shared_ptr<Shader> GeometryCacheBlock::GetSharedShader() {
    std::lock_guard lock(g_sharedMutex);
    return g_sharedShader;
}

}  // namespace qv
