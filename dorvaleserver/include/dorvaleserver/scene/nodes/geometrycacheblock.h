// GeometryCacheBlock: one cell of the observed-geometry cache's grid.
#pragma once

#include <memory>
#include <string>

#include <dorvaleserver/scene/core/nodebase.h>

namespace qv {

class Shader;

// Node type 14. So far the graphics that all blocks share; the block's
// records and drawing come with the sensor simulation.
class GeometryCacheBlock : public NodeBase {
public:
    // A nil id is replaced by a fresh one.
    GeometryCacheBlock(Scene* scene, const std::string& name, const Uuid& id);
    ~GeometryCacheBlock() override;

    // Takes the "LitColor" shader for all blocks; false (logged) when the
    // shader manager has none. The scene calls it from its graphics set-up
    // and ReleaseGfx from its shutdown, on the GL thread.
    static bool InitGfx();
    static void ReleaseGfx();
    static std::shared_ptr<Shader> GetSharedShader();
};

}  // namespace qv
