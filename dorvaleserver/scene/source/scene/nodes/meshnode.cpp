// MeshNode: loading from model files, the material and shader slots, the
// draw and the node's box.
#include <dorvalescene/nodes/meshnode.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <assimp/material.h>
#include <assimp/scene.h>
#include <glad/gl.h>

#include <dorvalescene/core/attachfence.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalescene/renderers/bvcube.h>
#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

MeshNode::MeshNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::MeshNode);
}

MeshNode::MeshNode(Scene* scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                   std::vector<std::shared_ptr<Material>> materials, std::vector<std::shared_ptr<Shader>> shaders,
                   const Uuid& id)
    : MeshNode(scene, name, id) {
    m_mesh = std::move(mesh);
    m_materials = std::move(materials);
    m_shaders = std::move(shaders);
}

MeshNode::~MeshNode() = default;

namespace {

// The name a model's material i goes by: its own, else (none, or an empty
// one) its index. Materials without a name are common and harmless: the
// importer adds one to every glTF model for its meshes that name none.
std::string MaterialSlotName(const aiMaterial* source, unsigned i) {
    aiString internalName;
    if (source != nullptr && aiGetMaterialString(source, AI_MATKEY_NAME, &internalName) == AI_SUCCESS &&
        internalName.length > 0) {
        return internalName.C_Str();
    }
    LOG_VERBOSE("Material %u has no name, named by its index", i);
    return std::to_string(i);
}

// materialName itself, or with the first number appended that no
// registered material has, when a fresh one is asked for.
std::string FreeMaterialName(ResourceManager& resources, const std::string& materialName) {
    std::string name = materialName;
    for (uint64_t suffix = 1; resources.GetMaterialByName(name); ++suffix) {
        name = materialName + std::to_string(suffix);
    }
    return name;
}

// The materials of an unchanged model whose mesh is registered, found by
// their names (fresh copies under free names with uniqueMaterialNames);
// false when one of them is no longer registered.
bool FindRegisteredMaterials(ResourceManager& resources, const std::string& fullPath, const MeshSource& source,
                             bool uniqueMaterialNames, std::vector<std::shared_ptr<Material>>& materials) {
    for (const std::string& slot : source.materialNames) {
        std::shared_ptr<Material> registered = resources.GetMaterialByName(fullPath + "_mat_" + slot);
        if (!registered) {
            return false;
        }
        materials.push_back(std::move(registered));
    }
    if (uniqueMaterialNames) {
        for (std::shared_ptr<Material>& material : materials) {
            auto copy = std::make_shared<Material>(FreeMaterialName(resources, material->GetName()));
            copy->CopyProperties(*material);
            material = resources.AddMaterial(copy);
        }
    }
    return true;
}

}  // namespace

bool MeshNode::LoadMeshFromFile(const std::string& path, bool registerMedia, const Uuid& rootMediaId,
                                bool uniqueMaterialNames, int32_t semanticFlags, std::string* failure) {
    // The failure's line goes to the caller when it takes it, else to the
    // log (at verbose for an import its cancelled load ended).
    const auto fail = [failure](const std::string& line, bool cancelled = false) {
        if (failure != nullptr) {
            *failure = line;
        } else if (cancelled) {
            LOG_VERBOSE("%s", line.c_str());
        } else {
            LOG_ERROR("%s", line.c_str());
        }
        return false;
    };
    if (path.empty()) {
        return fail("Failed to load mesh: empty file path provided");
    }
    Scene* scene = GetScene();
    if (scene == nullptr) {
        return fail(FormatLogText("Failed to load mesh %s: the node belongs to no scene", path.c_str()));
    }
    const std::string fullPath = GetFullPath(path);
    const std::string directory = GetDirectoryName(fullPath);
    const std::string modelFileName = GetFileName(path);
    std::shared_ptr<ResourceManager> resources = scene->GetResourceManager();
    std::shared_ptr<Mesh> mesh = resources->GetMeshByName(fullPath);

    // The same file, unchanged, whose mesh and materials are registered is
    // not imported again. A file whose look-up does not answer (a hung
    // mount) fails here, at the look-up's bound or the load's cancel.
    std::string lookUpError;
    const std::string fileKey = ModelImportPool::FileKey(path, &lookUpError);
    if (!lookUpError.empty()) {
        const std::shared_ptr<LoadImportAccount> account = LoadImportAccount::Current();
        return fail(FormatLogText("Unable to load mesh: %s: %s", path.c_str(), lookUpError.c_str()),
                    (account != nullptr && account->IsCancelled()) || AttachFence::IsRaised());
    }
    std::vector<std::shared_ptr<Material>> materials;
    MeshSource source = mesh ? mesh->GetSource() : MeshSource();
    const bool registered = mesh && source.fileKey == fileKey &&
                            FindRegisteredMaterials(*resources, fullPath, source, uniqueMaterialNames, materials);
    std::unique_ptr<ImportedModel> model;
    if (!registered) {
        materials.clear();
        // Read by a helper of the scene's pool; what comes back is checked
        // before the mesh and the materials are built from it.
        std::string error;
        model = scene->GetModelImports().Import(path, error);
        if (!model) {
            // A cancelled load's import is no fault of the file; the load
            // says once that it was cancelled.
            const std::shared_ptr<LoadImportAccount> account = LoadImportAccount::Current();
            return fail(FormatLogText("Unable to load mesh: %s: %s", path.c_str(), error.c_str()),
                        (account != nullptr && account->IsCancelled()) || AttachFence::IsRaised());
        }
        const aiScene* imported = model->scene.get();
        source.fileKey = fileKey;
        const aiNode* root = imported->mRootNode;
        source.rootName = root != nullptr ? std::string(root->mName.C_Str()) : std::string();
        source.materialNames.clear();
        for (unsigned i = 0; i < imported->mNumMaterials; ++i) {
            source.materialNames.push_back(MaterialSlotName(imported->mMaterials[i], i));
        }
    }

    std::shared_ptr<MediaRecord> media = scene->GetMediaRecord();
    if (!mesh) {
        mesh = resources->AddMesh(std::make_shared<Mesh>(fullPath, model->scene.get(), semanticFlags));
        mesh->SetSource(source);
        Uuid mediaId;
        if (registerMedia) {
            // A failure is logged there and leaves the id nil.
            media->AddMediaID(fullPath, MediaRecord::HashType::SHA256, mediaId, rootMediaId, Uuid(), "");
        } else {
            media->GetMediaIDForPath(fullPath, mediaId);
        }
        mesh->SetMediaID(mediaId);
    } else {
        // The mesh registered under the name serves on as it is, now for
        // the file as it is: the next node of the same file needs no import.
        if (model) {
            mesh->SetSource(source);
        }
        // A mesh kept from an earlier load of the same file: the resources
        // outlive a scene clear, the media record does not. It takes the id
        // the record now has for the file, or, when registering, registers
        // the file again under its own id where that is free, so that a
        // session saved now names its media.
        Uuid mediaId;
        if (media->GetMediaIDForPath(fullPath, mediaId)) {
            mesh->SetMediaID(mediaId);
        } else if (registerMedia && media->AddMediaID(fullPath, MediaRecord::HashType::SHA256, mediaId, rootMediaId,
                                                      mesh->GetMediaID(), "")) {
            mesh->SetMediaID(mediaId);
        }
    }

    if (model) {
        const aiScene* imported = model->scene.get();
        // Textures the helper decoded come from what it handed back; the
        // server's own models read theirs beside them.
        const modelstream::ModelTextures* files = model->fromHelper ? &model->textures : nullptr;
        for (unsigned i = 0; i < imported->mNumMaterials; ++i) {
            const std::string materialName = fullPath + "_mat_" + source.materialNames[i];
            std::shared_ptr<Material> material = resources->GetMaterialByName(materialName);
            if (!material || uniqueMaterialNames) {
                material = resources->AddMaterial(std::make_shared<Material>(
                    directory, modelFileName,
                    material ? FreeMaterialName(*resources, materialName) : materialName, imported,
                    imported->mMaterials[i], scene, files));
            }
            materials.push_back(std::move(material));
        }
    }

    {
        std::lock_guard lock(m_resourcesMutex);
        m_mesh = mesh;
        m_materials = std::move(materials);
    }
    if (!source.rootName.empty() && source.rootName != "RootNode") {
        SetName(source.rootName);
    } else {
        SetName(RemoveFileExtension(GetFileName(path)));
    }
    // The node's box follows its new mesh.
    MarkDirty();
    return true;
}

void MeshNode::PrefetchModels(Scene& scene, const std::vector<std::string>& paths) {
    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    std::vector<std::string> wanted;
    for (const std::string& path : paths) {
        const std::shared_ptr<Mesh> mesh = resources->GetMeshByName(GetFullPath(path));
        if (!mesh || mesh->GetSource().fileKey != ModelImportPool::FileKey(path)) {
            wanted.push_back(path);
        }
    }
    scene.GetModelImports().Prefetch(wanted);
}

void MeshNode::SetMesh(std::shared_ptr<Mesh> mesh) {
    {
        std::lock_guard lock(m_resourcesMutex);
        m_mesh.swap(mesh);
    }
    // The boxes follow the new mesh.
    MarkDirty();
}

std::shared_ptr<Mesh> MeshNode::GetMesh() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_mesh;
}

void MeshNode::SetMaterials(std::vector<std::shared_ptr<Material>> materials) {
    std::lock_guard lock(m_resourcesMutex);
    m_materials = std::move(materials);
}

std::vector<std::shared_ptr<Material>> MeshNode::GetMaterials() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_materials;
}

void MeshNode::SetShaders(std::vector<std::shared_ptr<Shader>> shaders) {
    std::lock_guard lock(m_resourcesMutex);
    m_shaders = std::move(shaders);
}

std::vector<std::shared_ptr<Shader>> MeshNode::GetShaders() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_shaders;
}

bool MeshNode::SetShader(uint32_t index, std::shared_ptr<Shader> shader) {
    {
        std::lock_guard lock(m_resourcesMutex);
        if (index >= m_shaders.size()) {
            LOG_ERROR("Failed to set shader, the sub mesh %u does not exist", index);
            return false;
        }
        m_shaders[index] = std::move(shader);
    }
    MarkDirty();
    return true;
}

bool MeshNode::SetShader(std::shared_ptr<Shader> shader) {
    {
        std::lock_guard lock(m_resourcesMutex);
        for (std::shared_ptr<Shader>& slot : m_shaders) {
            slot = shader;
        }
    }
    MarkDirty();
    return true;
}

void MeshNode::SetHoverMaterials(std::vector<std::shared_ptr<Material>> materials) {
    std::lock_guard lock(m_resourcesMutex);
    m_hoverMaterials = std::move(materials);
}

std::vector<std::shared_ptr<Material>> MeshNode::GetHoverMaterials() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_hoverMaterials;
}

void MeshNode::SetDragMaterials(std::vector<std::shared_ptr<Material>> materials) {
    std::lock_guard lock(m_resourcesMutex);
    m_dragMaterials = std::move(materials);
}

std::vector<std::shared_ptr<Material>> MeshNode::GetDragMaterials() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_dragMaterials;
}

void MeshNode::SetHoverMaterial(std::shared_ptr<Material> material) {
    std::lock_guard lock(m_resourcesMutex);
    m_hoverMaterials.assign(m_materials.size(), material);
}

void MeshNode::SetDragMaterial(std::shared_ptr<Material> material) {
    std::lock_guard lock(m_resourcesMutex);
    m_dragMaterials.assign(m_materials.size(), material);
}

void MeshNode::ConfigureShaders() {
    Scene* scene = GetScene();
    if (scene == nullptr) {
        // No manager to ask: one empty shader per material, as a manager
        // without shaders gives.
        LOG_WARNING("ConfigureShaders failed, node %s belongs to no scene", GetName().c_str());
        SetShaders(std::vector<std::shared_ptr<Shader>>(GetMaterials().size()));
        return;
    }
    std::vector<std::shared_ptr<Shader>> shaders = scene->GetShaderManager().GetShadersForMesh(
        GetMesh(), GetMaterials(), GetUseLighting(), GetUseVertexColors(), GetUseTintOverride());
    SetShaders(std::move(shaders));
}

bool MeshNode::Render(const RenderContext& context) {
    if (!NodeBase::Render(context)) {
        return false;
    }
    const RenderFlagValues& flags = context.renderFlags;
    if (!flags[RenderFlag::DeviceViewPass] && flags[RenderFlag::MeshNodeAABB] && GetShowBoundingVolume() &&
        context.boundingBoxCube != nullptr) {
        context.boundingBoxCube->RenderAABB(context, GetAABB());
    }

    MeshRenderParams params;
    std::shared_ptr<Mesh> mesh;
    {
        std::lock_guard lock(m_resourcesMutex);
        mesh = m_mesh;
        if (!mesh) {
            return true;
        }
        params.shaders = m_shaders;
        if (m_dragged.load() && !m_dragMaterials.empty()) {
            params.materials = m_dragMaterials;
        } else if (m_hovered.load() && !m_hoverMaterials.empty()) {
            params.materials = m_hoverMaterials;
        } else {
            params.materials = m_materials;
        }
    }
    params.renderContext = &context;
    params.model = GetWorldTransform();
    params.drawMode = GL_TRIANGLES;
    params.useReplacementShaders = GetUseReplacementShaders();
    params.transparencyOverride = GetTransparencyOverride();
    return mesh->Render(params);
}

void MeshNode::RecalculateAABB() {
    RecalculateAABBWith([this] {
        const std::shared_ptr<Mesh> mesh = GetMesh();
        const AABB meshBox = mesh ? mesh->GetAABB() : AABB();
        AABB own;
        // Without a mesh, or with one that holds no points, the node is a
        // point at its world position.
        if (meshBox.min.x > meshBox.max.x) {
            own.AddPoint(GetWorldPosition());
            return own;
        }
        return TransformAABB(meshBox, GetWorldTransform());
    });
}

}  // namespace qv
