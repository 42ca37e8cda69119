// GizmoUtils: gizmo parts from model files, their names, shading and hover
// and drag materials.
#include <dorvalescene/nodeutils/gizmoutils.h>

#include <vector>

#include <glm/vec4.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <logging/logger.h>
#include <utils/osutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {
namespace {

// Builds gizmo parts as mesh children of a parent node. The model path comes from the scene's
// configuration, the mesh is loaded and attached, and the attached child is then named, typed,
// shaded and given its optional hover and drag materials. Shading flags travel in a Shading value,
// which can be taken from an existing node, so that parts look alike. State materials are shared
// by name through the scene's resource manager, and shaders are configured last, once flags and
// materials are in place.
const glm::vec4 kHoverColor(0.969f, 0.847f, 0.259f, 1.0f);
const glm::vec4 kDragColor(0.999f, 0.999f, 0.999f, 0.999f);

// One material named name for every entry of materials: the registered one
// of that name, else a copy of the first entry in colour.
std::vector<std::shared_ptr<Material>> MakeStateMaterials(Scene* scene,
                                                          const std::vector<std::shared_ptr<Material>>& materials,
                                                          const std::string& name, const glm::vec4& color) {
    // Without a scene or a resource manager the materials are still made, but registered nowhere.
    std::shared_ptr<ResourceManager> resources = scene != nullptr ? scene->GetResourceManager() : nullptr;
    std::vector<std::shared_ptr<Material>> list;
    for (const std::shared_ptr<Material>& own : materials) {
        // Looked up again on each pass: the first pass registers the material, later ones find it.
        // Three entries thus give a list of three pointers to one material. One registered earlier
        // under this name is used as it is, and color is not applied to it.
        std::shared_ptr<Material> material = resources ? resources->GetMaterialByName(name) : nullptr;
        if (!material && !list.empty()) {
            material = list.front();  // no resource manager: still one per part
        }
        if (!material) {
            material = std::make_shared<Material>(name);
            if (own) {
                material->CopyProperties(*own);
            }
            // Set after the copy, so that the state colour replaces the diffuse of the part's own
            // material.
            material->SetDiffuse(color);
            if (resources) {
                // The list takes what the manager returns, which need not be the object passed in.
                material = resources->AddMaterial(material);
            }
        }
        list.push_back(material);
    }
    return list;
}

}  // namespace

// Billboarding comes from the caller, not from node; the other flags are read from node.
GizmoUtils::Shading GizmoUtils::ShadingOf(const NodeBase& node, bool billboarded) {
    Shading shading;
    shading.billboarded = billboarded;
    shading.useVertexColors = node.GetUseVertexColors();
    shading.useLighting = node.GetUseLighting();
    shading.useReplacementShaders = node.GetUseReplacementShaders();
    shading.useTintOverride = node.GetUseTintOverride();
    shading.transparencyOverride = node.GetTransparencyOverride();
    return shading;
}

bool GizmoUtils::LoadGizmoSubComponent(Scene* scene, const std::string& prefix, const std::string& subComponent,
                                       const std::shared_ptr<NodeBase>& parent, NodeType nodeType,
                                       const Shading& shading, bool dragMaterials, bool hoverMaterials) {
    cfg::ConfigurationState* state = scene != nullptr ? scene->GetConfigurationState() : nullptr;
    if (state == nullptr) {
        LOG_ERROR("Failed to get a configuration state to initialize the gizmo from");
        return false;
    }
    // The key is the three pieces joined: "Move" and "X" would read "MoveXModel". The value is
    // appended to the data path with no separator added.
    const cfg::Variant value = state->GetValueOrDefault(prefix + subComponent + "Model");
    const std::string path = GetDataPath() + (value.has_string_value() ? value.string_value() : std::string());

    // The part is not media of the scene: it is not registered in the media
    // record and a session never saves it.
    auto node = std::make_shared<MeshNode>(scene, "New Mesh", Uuid());
    // Checked left to right: a null parent stops before the load, and a mesh that fails to load is
    // never attached.
    if (!parent || !node->LoadMeshFromFile(path, false, Uuid(), false, 0) || !parent->AddChild(node, false)) {
        LOG_ERROR("Failed to load %s model %s", subComponent.c_str(), path.c_str());
        return false;
    }
    auto loaded = std::dynamic_pointer_cast<MeshNode>(parent->GetLastChild().lock());
    if (!loaded || !ConfigureSubComponent(scene, prefix, subComponent, loaded, nodeType, shading, dragMaterials,
                                          hoverMaterials)) {
        return false;
    }
    loaded->ConfigureShaders();
    return true;
}

// Needs the mesh loaded already, since the state materials are built from the node's own list.
// Shaders are left to the caller.
bool GizmoUtils::ConfigureSubComponent(Scene* scene, const std::string& prefix, const std::string& subComponent,
                                       const std::shared_ptr<MeshNode>& node, NodeType nodeType,
                                       const Shading& shading, bool dragMaterials, bool hoverMaterials) {
    if (!node) {
        return false;
    }
    node->SetName(prefix + subComponent);
    node->SetNodeType(nodeType);
    node->SetBillboarded(shading.billboarded);
    node->SetUseVertexColors(shading.useVertexColors);
    node->SetUseLighting(shading.useLighting);
    node->SetUseReplacementShaders(shading.useReplacementShaders);
    node->SetUseTintOverride(shading.useTintOverride);
    node->SetTransparencyOverride(shading.transparencyOverride);
    node->SetScalable(false);
    node->SetShowBoundingVolume(false);
    node->SetPartOfObservedGeometry(false);
    if (hoverMaterials) {
        // The material name carries prefix and part, so parts with the same two share one hover
        // material within a resource manager.
        node->SetHoverMaterials(
            MakeStateMaterials(scene, node->GetMaterials(), prefix + subComponent + " Hover Material", kHoverColor));
    }
    if (dragMaterials) {
        node->SetDragMaterials(
            MakeStateMaterials(scene, node->GetMaterials(), prefix + subComponent + " Drag Material", kDragColor));
    }
    return true;
}

}  // namespace qv
