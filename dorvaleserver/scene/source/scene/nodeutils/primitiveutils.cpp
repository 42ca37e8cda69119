// PrimitiveUtils: primitive nodes by kind.
#include <dorvalescene/nodeutils/primitiveutils.h>

#include <dorvalescene/resources/primitives/arrow.h>
#include <dorvalescene/resources/primitives/cone.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/icosphere.h>
#include <dorvalescene/resources/primitives/quad.h>

namespace qv {

// Makes primitive mesh nodes, either from a ready mesh and material or from a kind name that
// selects the primitive type. A missing mesh or material gives null before any node is made. The
// node starts with one material and no shaders, and is typed as a primitive before its shaders are
// configured.
std::shared_ptr<MeshNode> PrimitiveUtils::MakeNode(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                                                   std::shared_ptr<Material> material, const Uuid& id) {
    if (!mesh || !material) {
        return nullptr;
    }
    auto node = std::make_shared<MeshNode>(&scene, name, std::move(mesh),
                                           std::vector<std::shared_ptr<Material>>{std::move(material)},
                                           std::vector<std::shared_ptr<Shader>>{}, id);
    node->SetNodeType(NodeType::Primitive);
    node->ConfigureShaders();
    return node;
}

// Kind names match exactly, case included: "Cube" makes a cube, "cube" is unknown. The flag tells
// the two null results apart: false means no such kind, true with null means the kind is known but
// its node was not made.
std::shared_ptr<MeshNode> PrimitiveUtils::CreatePrimitiveNode(Scene& scene, const std::string& kindName,
                                                              const std::string& name, const Uuid& id,
                                                              bool& outKnownKind) {
    // Set before the comparisons, so every matching branch can return directly; only falling
    // through them all clears it.
    outKnownKind = true;
    if (kindName == "Quad") {
        return CreatePrimitiveNode<Quad>(scene, name, id);
    }
    if (kindName == "Cube") {
        return CreatePrimitiveNode<Cube>(scene, name, id);
    }
    if (kindName == "Cone") {
        return CreatePrimitiveNode<Cone>(scene, name, id);
    }
    if (kindName == "IcoSphere") {
        return CreatePrimitiveNode<IcoSphere>(scene, name, id);
    }
    if (kindName == "Arrow") {
        return CreatePrimitiveNode<Arrow>(scene, name, id);
    }
    outKnownKind = false;
    return nullptr;
}

}  // namespace qv
