// PCFNode: construction with the shared cube, texture, material and shader.
#include <dorvalesensing/nodes/pcfnode.h>

#include <glm/vec4.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/scenesensing.h>
#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

namespace {

// Builds a node drawn as a textured, unlit cube. The constructor sets id, name and scale first,
// then gets mesh, texture, material and shader through the scene. Texture and material are looked
// up by the names below and made when missing, so later nodes of the scene can share them.
constexpr char kPcfTextureName[] = "PCF Texture";
constexpr char kPcfMaterialName[] = "PCF Material";

std::string NameFor(const Uuid& pcfId) {
    return std::string("PCF Node ") + (pcfId ? "1" : "0");
}

}  // namespace

PCFNode::PCFNode(Scene* scene, const Uuid& nodeId, const Uuid& pcfId)
    : MeshNode(scene, NameFor(pcfId), nodeId), m_pcfId(pcfId) {
    SetNodeType(NodeType::PCFNode);
    if (!m_pcfId) {
        m_pcfId.Regenerate();
    }
    // Named again because the id may just have been generated, while the base class was given a
    // name made from the id passed in.
    SetName(NameFor(m_pcfId));
    SetScalable(false);
    SetUseLighting(false);
    // The scene's PCF settings; zero and empty without a scene or after its
    // shutdown, as before they are bound.
    const std::shared_ptr<PCFManager> manager = SceneSensing::PCFManagerOf(scene);
    SetLocalScale(manager ? manager->GetPCFNodeScale() : glm::vec3(0.0f));
    // The rest reads through the scene, so without one the node gets no mesh, material or shader.
    if (scene == nullptr) {
        return;
    }

    SetMesh(Cube::GetMesh(scene));

    std::shared_ptr<ResourceManager> resources = scene->GetResourceManager();
    std::shared_ptr<Texture> texture = resources->GetTextureByName(kPcfTextureName);
    if (!texture) {
        Uuid textureId;
        if (scene->LoadTexture(kPcfTextureName, GetDataPath() + "/" + (manager ? manager->GetPCFTexture() : std::string()), textureId)) {
            texture = resources->GetTextureByID(textureId);
        } else {
            LOG_WARNING("Failed to load texture for pcf");
        }
    }

    std::shared_ptr<Material> material = resources->GetMaterialByName(kPcfMaterialName);
    if (!material) {
        material = resources->AddMaterial(std::make_shared<Material>(kPcfMaterialName));
        // The colour is read when the material is made; a node that finds an existing material
        // leaves its colour as it is.
        material->SetDiffuse(glm::vec4(manager ? manager->GetPCFNodeColor() : glm::vec3(0.0f), 1.0f));
        material->SetDiffuseTexture(texture);
    }
    SetMaterials({material});

    std::shared_ptr<Shader> shader = scene->GetShaderManager().GetShaderByName("UnlitTexture");
    if (!shader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_WARNING("Failed to retrieve shader for PCF");
    }
    // The shader may be null here: a failed lookup is at most logged and does not stop the
    // construction.
    SetShaders({shader});
}

PCFNode::~PCFNode() = default;

}  // namespace qv
