// Camera: the renderer's perspective camera, mono or stereo, with its render
// target, view frustum and pivot point.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/core/rigidtransform.h>

namespace qv {

namespace ch {
class GraphicsContractChannelDataEvent;
}

class Frustum;
class PivotPoint;
class RenderTarget;
class Scene;
class ViewMemoryBudget;

// A camera renders either mono or stereo. In stereo the image holds a left
// and a right eye half side by side, each with its own pose, view,
// projection and viewport. The eye data follow the camera's own pose (two
// eyes 0.03 to either side) until the first graphics contract is applied;
// from then on only a newer contract, or an explicit UpdateEyeViews, changes
// them.
//
// The viewports, and so the render target's size, come from the explicit
// size while one is set (SetSize), else from the eye image size of the
// graphics contract in force (from the contract that gave it until the
// contract falls silent, UpdateEyeViews), else from the camera's own size.
// A change of them marks the render target stale. A size the target is not
// built at (past what the views may hold, ViewMemoryBudget, or one the GL
// could not build) is logged once and the camera goes back to the size it
// was built at; an eye image size refused so is not taken again while
// contracts keep coming, and an explicit size the GL could not build is
// remembered (IsSizeRefused).
//
// The camera has no parent: local and world values are equal, its scale is
// always one and it is always enabled. It is always held by a shared_ptr (its
// child gizmos follow it through a weak link to it).
//
// Matrices are column-major glm matrices; the projection uses OpenGL's clip
// depth of -1 to 1. Sizes are in pixels, angles in degrees, distances in
// metres.
//
// Threads: the main thread moves, resizes and draws the camera; requests
// that read or set its pose arrive on the server device's thread. Every field
// is guarded by the camera's mutex and every getter returns a copy. The
// camera never calls out (gizmos, render target, subclasses) while holding
// it. The render target is made, resized and used on the GL thread only.
class Camera : public RigidTransform, public std::enable_shared_from_this<Camera> {
public:
    // scene is not owned and may be null. Makes the view frustum (name +
    // "ViewFrustum") and the pivot point (name + "PivotPoint"), both disabled.
    Camera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees, float nearPlane,
           float farPlane);
    ~Camera() override;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The pose (RigidTransform: scale setters do nothing, the getters return
    // (1, 1, 1)). Setting the pose recomputes the eye data while no graphics
    // contract was ever applied.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    // translate(position) x rotation, without scale.
    glm::mat4 GetWorldTransform() override;
    void SetWorldPosition(const glm::vec3& position) override;
    glm::vec3 GetWorldPosition() override;
    void SetWorldRotation(const glm::quat& rotation) override;
    glm::quat GetWorldRotation() override;
    bool IsEnabled() override { return true; }
    void SetEnabled(bool) override {}

    // 0 mono, anything else stereo (kept as a byte). Marks the projection and
    // the render target stale; the eye data follow at the next size or eye
    // update.
    virtual void SetCameraMode(int mode);
    // Projection x view of the whole camera.
    virtual glm::mat4 GetViewProjectionMatrix();
    // The first time only: the view frustum follows this camera and takes its
    // shape, and the pivot point is built. Does nothing for a camera not held
    // by a shared_ptr.
    virtual void InitChildren();

    // What the views may hold together: the camera's target is built only
    // within it (none: no bound but the GL's). Before InitRenderTarget; GL
    // thread.
    void SetViewMemoryBudget(std::shared_ptr<ViewMemoryBudget> budget);
    // Makes a new render target sized from this camera. GL thread, after the
    // context exists.
    void InitRenderTarget();
    // The target as last built; it is never rebuilt here, so passes, gizmos
    // and window callbacks may ask at any point of a frame. Empty before
    // InitRenderTarget. GL thread.
    std::shared_ptr<RenderTarget> GetRenderTarget() { return m_renderTarget; }
    // Rebuilds the target first when a size, contract, mode or scale change
    // marked it stale; a size the target cannot be built at (past the view
    // memory budget, or refused by the GL; one line logged) is given up, and
    // the camera goes back to the size (or the contract's eye image size) of
    // its last built target, which it keeps. GL thread, only where nothing
    // may still copy the target's last frame: the viewport renderer calls it
    // as it starts drawing the camera, which the server does only once it
    // waited for the frame's reads.
    std::shared_ptr<RenderTarget> UpdateRenderTarget();
    // done runs once, on the GL thread, at the end of the next
    // UpdateRenderTarget: built is true when the target is then whole at the
    // camera's size, false when that size could not be built (the camera is
    // back at the size of its target, if it has one) or there is no target.
    // Dropped unrun with the camera. GL thread.
    void WhenRenderTargetUpdated(std::function<void(bool built)> done);
    // Stores the window's framebuffer scale in the render target and marks it
    // stale; true when the scale differed (or either is NaN). GL thread.
    bool SetRenderScale(float scale);
    // Whether width x height was set explicitly and the GL could not build a
    // target at it (the last 32 such sizes are kept). Any thread.
    bool IsSizeRefused(int width, int height) const;

    // Sets an explicit size (each at least 1), which the graphics contract
    // then leaves alone. ResetSize goes back to the constructor's size.
    void SetSize(int width, int height);
    void ResetSize();
    // Not used by the server itself.
    void SetNearPlane(float nearPlane);
    void SetFarPlane(float farPlane);
    void SetFieldOfView(float fieldOfViewDegrees);

    uint64_t GetID() const { return m_id; }
    const std::string& GetName() const { return m_name; }
    Scene* GetScene() const { return m_scene; }
    float GetFieldOfView() const;
    int GetWidth() const;
    int GetHeight() const;
    float GetNearPlane() const;
    float GetFarPlane() const;
    int GetCameraMode() const;
    bool IsStereo() const { return GetCameraMode() != 0; }
    // (x, y, width, height).
    glm::vec4 GetViewport() const;
    // Left eye first.
    std::array<glm::vec4, 2> GetEyeViewports() const;
    std::array<glm::vec3, 2> GetEyePositions() const;
    std::array<glm::quat, 2> GetEyeRotations() const;
    std::array<glm::mat4, 2> GetEyeViews() const;
    std::array<glm::mat4, 2> GetEyeProjections() const;
    std::array<glm::mat4, 2> GetEyeViewProjections() const;
    float GetEyeSeparation() const;
    // RGBA, linear.
    glm::vec4 GetClearColor() const;
    void SetClearColor(const glm::vec4& color);
    bool IsSizeOverridden() const;
    // 0 while no contract was ever applied.
    uint64_t GetGraphicsContractID() const;

    // Cached; recomputed after a change of what they depend on.
    glm::mat4 GetProjectionMatrix();
    glm::mat4 GetViewMatrix();

    // The world rotation applied to (0, 0, -1), (1, 0, 0) and (0, 1, 0).
    glm::vec3 GetForward();
    glm::vec3 GetRight();
    glm::vec3 GetUp();

    // Recomputes the eye data from the camera's own pose; the eye separation
    // goes back to 0.03. The server calls it when the graphics contract has
    // fallen silent: the contract's eye image size no longer applies.
    void UpdateEyeViews();
    // Applies one graphics-contract sample: both eyes' poses and projections
    // and the eye image size (which sizes the viewports while no explicit
    // size is set, unless it is one whose target was refused since the
    // contracts began). False, changing no eye data, for an empty sample, a contract
    // already applied, one with fewer than two cameras, one whose matrices
    // are not 16 values, or, while the size is not set explicitly, one whose
    // eye image size is not a number, below a pixel or past 2^24 a side.
    bool SetGraphicsContract(const std::shared_ptr<const ch::GraphicsContractChannelDataEvent>& sample);

    // InitChildren first when it has not run.
    std::shared_ptr<Frustum> GetFrustum();
    std::shared_ptr<PivotPoint> GetPivotPoint();
    // Gives the view frustum the camera's shape (half the width in stereo).
    void UpdateFrustum();

    // Distance of the pivot point in front of the camera; never below the
    // pivot point's minimum offset.
    float GetPivotOffset() const;
    void SetPivotOffset(float offset);

protected:
    // handler as a settings listener that holds this camera weakly (the
    // settings may outlive it) and does nothing once the camera is gone.
    template <typename Derived>
    std::function<void()> WeakListener(void (Derived::*handler)()) {
        return [weak = weak_from_this(), handler]() {
            if (std::shared_ptr<Camera> self = weak.lock()) {
                (static_cast<Derived*>(self.get())->*handler)();
            }
        };
    }

    // Whether InitChildren has run.
    bool AreChildrenInitialized() const { return m_childrenInitialized.load(); }
    // Serialises the one-time child initialisation of the camera and its
    // subclasses; recursive because a subclass's InitChildren calls the base.
    std::recursive_mutex& ChildrenMutex() { return m_childrenMutex; }

private:
    // Under m_mutex. Both return whether the viewports changed (they mark
    // nothing stale themselves).
    bool UpdateViewportsLocked();
    bool UpdateEyeViewsLocked();
    // The projection is made again when next asked for; the eye data follow
    // now unless a graphics contract gives them.
    void ProjectionChangedLocked();
    void ApplySizeChangeLocked();
    // Integer width of one eye in stereo, the whole width in mono.
    int ProjectionWidthLocked() const;
    const glm::mat4& ProjectionLocked();
    const glm::mat4& WorldMatrixLocked();
    const glm::mat4& ViewLocked();
    // Marks the world matrix, view and view-projection stale and, without a
    // contract, recomputes the eye data.
    void PoseChangedLocked();
    // Builds (first: makes) the target at the size the viewports need
    // within the view memory budget; false, with the size refused, when it
    // is not built. GL thread.
    bool BuildRenderTarget(bool first);
    // The size the render target was last built at, kept after a build and
    // put back after a failed one. GL thread.
    void KeepBuiltSize();
    void RestoreBuiltSize();
    // After a failed build at width x height: logs it (one line) and
    // remembers the contract's eye image size, or an explicit size the GL
    // could not build, as refused. GL thread.
    void RefuseAskedSize(int width, int height, const std::string& why, bool pastBudget);

    Scene* m_scene;  // not owned
    const uint64_t m_id;
    const std::string m_name;
    std::shared_ptr<RenderTarget> m_renderTarget;  // GL thread
    std::shared_ptr<ViewMemoryBudget> m_viewMemory;  // GL thread
    std::vector<std::function<void(bool)>> m_renderTargetWaiters;  // GL thread
    std::atomic<bool> m_renderTargetStale{false};

    mutable std::mutex m_mutex;  // guards everything below down to the gizmos
    const int m_defaultWidth;
    const int m_defaultHeight;
    glm::vec4 m_clearColor{1.0f, 1.0f, 1.0f, 1.0f};
    glm::vec3 m_position{0.0f, 0.0f, 0.0f};
    glm::quat m_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    float m_fieldOfViewDegrees;
    int m_width;
    int m_height;
    float m_nearPlane;
    float m_farPlane;
    std::atomic<bool> m_worldMatrixStale{true};
    glm::mat4 m_worldMatrix{1.0f};
    glm::vec4 m_viewport;
    std::atomic<bool> m_projectionStale{true};
    glm::mat4 m_projection{1.0f};
    std::atomic<bool> m_viewStale{true};
    glm::mat4 m_view{1.0f};
    std::atomic<bool> m_viewProjectionStale{true};
    glm::mat4 m_viewProjection{1.0f};
    uint8_t m_cameraMode = 0;
    std::array<glm::vec4, 2> m_eyeViewports;
    std::array<glm::vec3, 2> m_eyePositions{};
    std::array<glm::quat, 2> m_eyeRotations{glm::quat(1.0f, 0.0f, 0.0f, 0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)};
    std::array<glm::mat4, 2> m_eyeViews{glm::mat4(1.0f), glm::mat4(1.0f)};
    std::array<glm::mat4, 2> m_eyeProjections{glm::mat4(1.0f), glm::mat4(1.0f)};
    std::array<glm::mat4, 2> m_eyeViewProjections{glm::mat4(1.0f), glm::mat4(1.0f)};
    uint64_t m_graphicsContractId = 0;
    bool m_sizeOverridden = false;
    // The contract's eye image size in force; unset before the first contract
    // and once the contract fell silent.
    std::optional<glm::vec2> m_contractViewport;
    // The contracts' eye image sizes refused since the contracts began
    // (at most 32, the oldest forgotten first); emptied once they fall
    // silent.
    std::vector<glm::vec2> m_refusedContractViewports;
    // Explicit sizes the GL could not build (at most 32).
    std::vector<glm::ivec2> m_refusedSizes;
    // The size, override and contract size of the last render target built;
    // unset before.
    struct BuiltSize {
        int width = 0;
        int height = 0;
        bool overridden = false;
        std::optional<glm::vec2> contractViewport;
    };
    std::optional<BuiltSize> m_builtSize;
    float m_eyeSeparation = 0.0f;
    float m_pivotOffset;

    const std::shared_ptr<Frustum> m_viewFrustum;
    const std::shared_ptr<PivotPoint> m_pivotPoint;
    std::recursive_mutex m_childrenMutex;
    std::atomic<bool> m_childrenInitialized{false};
};

}  // namespace qv
