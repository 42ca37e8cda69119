// ImageTargetGizmo: the gizmo of one image target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class IImageTargetProvider;
class ImageTracker;
class Material;
class Mesh;
class MeshNode;
class Shader;
class Texture;
class TransformDispatcher;

// Shows one image target: a quad carrying the target's image (its longer
// side scaled to the target's size), or a small cube while it has none,
// coloured by whether the device tracks it. It follows the target's image
// tracker; moving it with the manipulation flag set (selection drags, scene
// commands, sessions) moves the target's pose in the image-tracking device.
// Node type 7, named "ImageTargetGizmo" + handle, lit, drawn in the device
// view too, deletable: deleting it removes its image target.
//
// Settings (the scene's, read by listeners at InitGizmo and on every
// change): "ImageTargetGizmoEnabled", "ImageTargetGizmoNoImageSize", the
// four colours "ImageTargetGizmo[NoImage]{Tracked,Untracked}Color",
// "ImageTargetStartingPosition" and "ImageTargetStartingRotation" (Euler
// degrees, relative to the head-pose gizmo, applied at the first placement)
// and "ImageTargetHeadposeFollow".
//
// Threads: creation, SetImage, SetTargetState, UpdateGizmo and CheckRender
// run on the main thread (and the feature provider's callers); the listeners
// on the thread that changes a setting, so the settings are kept under
// their own mutex.
class ImageTargetGizmo : public GizmoNode {
public:
    static constexpr uint64_t kNoHandle = ~uint64_t{0};

    // A nil id is replaced by a fresh one.
    ImageTargetGizmo(Scene* scene, const Uuid& id);
    // Removes the image target when its tracker still lives (the gizmo was
    // deleted, not dropped because its target went).
    ~ImageTargetGizmo() override;

    // Follows tracker (an ImageTracker), binds the settings, names the node
    // by the handle and builds the no-image look; false, logged, when the
    // shaders are missing. provider is not owned.
    bool InitGizmo(std::shared_ptr<ITransform> tracker, IImageTargetProvider* provider);
    // Shows texture on a quad (empty: back to the cube). Nothing before
    // InitGizmo succeeded.
    void SetImage(std::shared_ptr<Texture> texture);
    // Writes the status to the device target and picks the colour: 0 the
    // tracked colours, anything else the untracked ones.
    void SetTargetState(int status);

    // The followed tracker's handle; kNoHandle without a live image tracker.
    uint64_t GetTrackerHandle() const;
    std::shared_ptr<ImageTracker> GetImageTracker() const;
    bool HasImage() const { return m_hasImage.load(); }
    std::shared_ptr<MeshNode> GetImageNode() const { return m_imageNode; }
    std::shared_ptr<Material> GetMaterial() const { return m_material; }

    // The quad's scale for an image of width x height pixels and a longer
    // side of size metres: (size, size / aspect, 1) for a wide image, else
    // (size x aspect, size, 1). An image without pixels is taken as square.
    static glm::vec3 ImageScale(int32_t width, int32_t height, float size);

    bool IsGizmoEnabled() const;
    float GetNoImageSize() const;
    glm::vec4 GetTrackedColor() const;
    glm::vec4 GetUntrackedColor() const;
    glm::vec4 GetNoImageTrackedColor() const;
    glm::vec4 GetNoImageUntrackedColor() const;
    glm::vec3 GetStartingPosition() const;
    glm::quat GetStartingRotation() const;

    // Each stores the value and writes it back to its setting when the scene
    // has settings (also an unchanged value, so listeners hear it). Colours
    // are written as red, green, blue, alpha; the starting position in
    // metres; the starting rotation as Euler degrees (the quaternion form
    // writes its angles, the vector form takes degrees).
    void SetGizmoEnabled(bool enabled);
    void SetNoImageSize(float size);
    void SetNoImageTrackedColor(const glm::vec4& color);
    void SetNoImageUntrackedColor(const glm::vec4& color);
    void SetTrackedColor(const glm::vec4& color);
    void SetUntrackedColor(const glm::vec4& color);
    void SetStartingPosition(const glm::vec3& position);
    void SetStartingRotation(const glm::quat& rotation);
    void SetStartingRotation(const glm::vec3& degrees);

    void SetLocalPosition(const glm::vec3& position) override;
    void SetWorldPosition(const glm::vec3& position) override;
    void SetLocalRotation(const glm::quat& rotation) override;
    void SetWorldRotation(const glm::quat& rotation) override;
    bool CheckRender(const RenderContext& context) override;
    bool UpdateGizmo(int64_t frameTimeMs) override;
    bool GetHeadposeFollow() override;
    void SetHeadposeFollow(bool follow) override;

private:
    struct Settings {
        bool enabled = false;
        float noImageSize = 0.0f;
        glm::vec4 noImageTrackedColor{0.0f};
        glm::vec4 noImageUntrackedColor{0.0f};
        glm::vec4 trackedColor{0.0f};
        glm::vec4 untrackedColor{0.0f};
        glm::vec3 startingPosition{0.0f};
        glm::quat startingRotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool headposeFollow = false;
    };

    Settings ReadSettings() const;
    template <typename T>
    void Store(T Settings::*member, const T& value);
    void SetColor(glm::vec4 Settings::*member, const char* key, const glm::vec4& color);
    void SetStartingRotation(const glm::quat& rotation, const glm::vec3& degrees);
    void BindSettings();
    std::shared_ptr<TransformDispatcher> GetTargetDispatcher() const;
    // Sets the target's dispatcher to head + head rotation * starting
    // position, turned by head rotation * starting rotation.
    void PlaceRelativeToHead(const glm::vec3& headPosition, const glm::quat& headRotation) override;

    mutable std::mutex m_settingsMutex;  // guards m_settings
    Settings m_settings;
    std::shared_ptr<Mesh> m_quadMesh;
    std::shared_ptr<Mesh> m_cubeMesh;
    std::atomic<bool> m_hasImage{false};
    std::atomic<bool> m_imageScaleApplied{false};
    std::shared_ptr<Material> m_material;
    std::shared_ptr<Shader> m_textureShader;
    std::shared_ptr<Shader> m_colorShader;
    std::atomic<bool> m_initialized{false};
    std::shared_ptr<MeshNode> m_imageNode;
    IImageTargetProvider* m_provider = nullptr;  // not owned
};

}  // namespace qv
