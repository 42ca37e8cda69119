// PrimitiveUtils: scene nodes showing a procedural primitive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <dorvalescene/core/nodetype.h>
#include <dorvalescene/nodes/meshnode.h>
#include <utils/uuid.h>

namespace qv {

class Material;
class Mesh;
class Scene;
class Shader;

// Threads: any (the kinds' shared resources are made under the resource
// manager's lock).
class PrimitiveUtils {
public:
    // A mesh node of the kind's one shared mesh and material (every node of
    // a kind shows a change of that material), typed as a primitive, shaders
    // configured, put nowhere. A nil id draws a fresh one. Empty when the
    // kind's resources cannot be made.
    template <typename Kind>
    static std::shared_ptr<MeshNode> CreatePrimitiveNode(Scene& scene, const std::string& name, const Uuid& id) {
        return MakeNode(scene, name, Kind::GetMesh(&scene), Kind::GetMaterial(&scene), id);
    }
    // The same by the kind's short name: "Quad", "Cube", "Cone", "IcoSphere"
    // or "Arrow". outKnownKind tells an unknown name from a failure.
    static std::shared_ptr<MeshNode> CreatePrimitiveNode(Scene& scene, const std::string& kindName,
                                                         const std::string& name, const Uuid& id,
                                                         bool& outKnownKind);

private:
    static std::shared_ptr<MeshNode> MakeNode(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                                              std::shared_ptr<Material> material, const Uuid& id);
};

}  // namespace qv
