// RenderContext: what one render pass hands to every node hook, mesh, shader
// and debug renderer it draws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/renderflags.h>

namespace qv {

class BVCube;
class Camera;
class LightNode;
class ShaderManager;

// A plain value, copied freely: each node may hand its children a changed copy
// without affecting its own. Built and used on the render (main) thread.
struct RenderContext {
    // The pass's camera; billboards and shaders read its pose. Null only in a
    // context that no pass built.
    std::shared_ptr<Camera> camera;
    // Projection x view of the pass (the camera's, or one eye's in stereo).
    glm::mat4 viewProjection{1.0f};
    // The lights the lit shaders use; weak, so a light removed during the pass
    // is skipped.
    std::vector<std::weak_ptr<LightNode>> lights;
    // The scene's global ambient colour (linear RGB), added by the lit
    // shaders to every light.
    glm::vec3 globalAmbientColor{0.0f};
    // The server's switches as they were when the pass started.
    RenderFlagValues renderFlags;
    // Integer framebuffer scale of the target being drawn.
    int32_t frameScale = 1;
    // True only during the late gizmo pass.
    bool latePass = false;
    // The drawn scene's shader manager and box renderer (the scene owns
    // both). Null in a context that no pass built: draws then take no
    // replacement shaders and draw no debug boxes.
    ShaderManager* shaders = nullptr;
    BVCube* boundingBoxCube = nullptr;
};

}  // namespace qv
