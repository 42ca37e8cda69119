// Mesh: entry list, box, graphics initialisation and the draw of its entries.
#include <dorvalescene/resources/mesh.h>

#include <algorithm>
#include <utility>

#include <assimp/scene.h>
#include <glad/gl.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/renderers/bvcube.h>
#include <logging/logger.h>

namespace qv {

namespace {

// An empty box is inverted, with min above max. The box of a single point has min equal to max and
// must count as filled, hence <= and not <.
bool HoldsPoints(const AABB& box) {
    return box.min.x <= box.max.x;
}

// Spares ordinary draws the call to GetAABB and its lock. The flags must stay the same as those
// RenderDebugBoxes tests: a switch added only there would have no effect when set alone.
bool WantsDebugBoxes(const RenderFlagValues& flags) {
    return !flags[RenderFlag::DeviceViewPass] &&
           (flags[RenderFlag::MeshAABB] || flags[RenderFlag::MeshBV] || flags[RenderFlag::MeshComponentAABB] ||
            flags[RenderFlag::MeshComponentBV]);
}

// The debug boxes the pass's switches ask for, never in the device view.
void RenderDebugBoxes(const RenderContext& context, const glm::mat4& model, const AABB& meshBox,
                      const Mesh::EntryList& entries) {
    const RenderFlagValues& flags = context.renderFlags;
    if (flags[RenderFlag::DeviceViewPass] || context.boundingBoxCube == nullptr) {
        return;
    }
    BVCube& cube = *context.boundingBoxCube;
    if (flags[RenderFlag::MeshAABB]) {
        cube.RenderAABB(context, model, meshBox);
    }
    if (flags[RenderFlag::MeshBV]) {
        cube.RenderBV(context, model, meshBox);
    }
    if (flags[RenderFlag::MeshComponentAABB] || flags[RenderFlag::MeshComponentBV]) {
        // The component boxes are placed with the mesh's model matrix, as the entries carry no
        // matrix of their own here.
        for (const std::shared_ptr<MeshEntry>& entry : entries) {
            if (flags[RenderFlag::MeshComponentAABB]) {
                cube.RenderAABB(context, model, entry->GetAABB());
            }
            if (flags[RenderFlag::MeshComponentBV]) {
                cube.RenderBV(context, model, entry->GetAABB());
            }
        }
    }
}

}  // namespace

// The list starts empty but never null, so readers can dereference m_entries without a check.
Mesh::Mesh(const std::string& name) : Resource(name), m_entries(std::make_shared<const EntryList>()) {}

Mesh::Mesh(const std::string& name, const EntryList& entries) : Mesh(name) {
    AddMeshEntries(entries);
}

// A null scene, or one without meshes, gives a mesh with no entries. The flags are kept on the
// mesh and also set on each entry.
Mesh::Mesh(const std::string& name, const aiScene* scene, int32_t semanticFlags) : Mesh(name) {
    m_semanticFlags = semanticFlags;
    EntryList entries;
    if (scene != nullptr && scene->mMeshes != nullptr) {
        for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
            auto entry = std::make_shared<MeshEntry>();
            entry->CopyFromAssimpMesh(scene->mMeshes[i]);
            entry->SetSemanticFlags(semanticFlags);
            // One entry is pushed for each scene mesh, even if it came out empty, so list
            // positions follow the order of mMeshes.
            entries.push_back(entry);
        }
    }
    AddMeshEntries(entries);
}

Mesh::~Mesh() = default;

// Only the pointer is copied under the lock. A published list is not edited afterwards, since
// changes put a new list in its place, so the caller can iterate its snapshot without the mutex.
Mesh::EntryListPtr Mesh::LoadEntries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void Mesh::AddMeshEntries(const EntryList& entries) {
    {
        std::lock_guard lock(m_mutex);
        // The new list is built as a copy because a draw may be walking the current one.
        auto list = std::make_shared<EntryList>(*m_entries);
        for (const std::shared_ptr<MeshEntry>& entry : entries) {
            // Null entries are dropped here, which lets the other loops call through each pointer
            // unchecked.
            if (!entry) {
                continue;
            }
            // The first entry starts the box afresh, so bounds left from a list replaced by
            // SetMeshEntries do not stay in it.
            if (list->empty()) {
                m_aabb.Reset();
            }
            list->push_back(entry);
            // An entry without positions has an empty box, which would
            // stretch this one to the float limits.
            const AABB& box = entry->GetAABB();
            if (HoldsPoints(box)) {
                m_aabb.AddPoint(box.min);
                m_aabb.AddPoint(box.max);
            }
        }
        m_entries = std::move(list);
        // Counted under the same lock that publishes the list, so InitGfx can tell whether its
        // snapshot is still current.
        ++m_additions;
    }
    // Cleared after the new list is in place, so the next Render runs InitGfx on a list that
    // includes the additions.
    m_gfxInitialized.store(false);
}

// The inner scope releases the mutex before AddMeshEntries is called, because that function locks
// it again.
void Mesh::SetMeshEntries(const EntryList& entries) {
    {
        std::lock_guard lock(m_mutex);
        m_entries = std::make_shared<const EntryList>();
    }
    AddMeshEntries(entries);
}

std::shared_ptr<MeshEntry> Mesh::GetMeshEntryByID(uint64_t id) const {
    EntryListPtr entries = LoadEntries();
    for (const std::shared_ptr<MeshEntry>& entry : *entries) {
        if (entry->GetID() == id) {
            return entry;
        }
    }
    return nullptr;
}

AABB Mesh::GetAABB() const {
    std::lock_guard lock(m_mutex);
    return m_aabb;
}

Uuid Mesh::GetMediaID() const {
    std::lock_guard lock(m_mutex);
    return m_mediaId;
}

void Mesh::SetMediaID(const Uuid& id) {
    std::lock_guard lock(m_mutex);
    m_mediaId = id;
}

MeshSource Mesh::GetSource() const {
    std::lock_guard lock(m_mutex);
    return m_source;
}

void Mesh::SetSource(MeshSource source) {
    std::lock_guard lock(m_mutex);
    m_source = std::move(source);
}

// Works on a snapshot so that the mutex is not held during GL calls. After a failure the remaining
// entries are still initialised and the flag stays false, so the next draw tries again.
bool Mesh::InitGfx() {
    if (m_gfxInitialized.load()) {
        return true;
    }
    EntryListPtr entries;
    uint64_t additions = 0;
    {
        std::lock_guard lock(m_mutex);
        entries = m_entries;
        additions = m_additions;
    }
    bool ok = true;
    for (size_t i = 0; i < entries->size(); ++i) {
        if (!(*entries)[i]->InitGfx()) {
            LOG_WARNING("Failed to initialize graphics for mesh entry %llu, for mesh is %s",
                        static_cast<unsigned long long>(i), GetID().ToString().c_str());
            ok = false;
        }
    }
    if (ok) {
        std::lock_guard lock(m_mutex);
        // If the snapshot was taken at count 3 and an addition made it 4 meanwhile, the flag is
        // left false and the new entries are set up at the next draw. The comparison and the store
        // share the lock, so no addition can slip between them.
        if (additions == m_additions) {
            m_gfxInitialized.store(true);
        }
    }
    return ok;
}

Mesh::EntryListPtr Mesh::DropRemovedEntries() {
    std::lock_guard lock(m_mutex);
    // Looked at first so that an ordinary draw, with nothing marked, does not allocate a new list.
    const bool anyMarked = std::any_of(m_entries->begin(), m_entries->end(),
                                       [](const std::shared_ptr<MeshEntry>& entry) { return entry->IsMarkedForRemoval(); });
    if (anyMarked) {
        auto kept = std::make_shared<EntryList>();
        for (const std::shared_ptr<MeshEntry>& entry : *m_entries) {
            if (!entry->IsMarkedForRemoval()) {
                kept->push_back(entry);
            }
        }
        // The list is replaced and not edited, since snapshots handed out earlier may still be in
        // use. Entries in such a snapshot stay alive through their shared pointers.
        m_entries = std::move(kept);
    }
    return m_entries;
}

// One entry's failure sets the result to false but does not stop the others from being drawn. A
// null render context is accepted and only turns off the debug boxes and the replacement shaders.
bool Mesh::Render(MeshRenderParams& params) {
    if (!m_gfxInitialized.load() && !InitGfx()) {
        LOG_ERROR("Failed to render mesh, graphics have not been initialized");
        return false;
    }
    EntryListPtr entries = DropRemovedEntries();
    const RenderContext* context = params.renderContext;
    if (context != nullptr && WantsDebugBoxes(context->renderFlags)) {
        RenderDebugBoxes(*context, params.model, GetAABB(), *entries);
    }

    bool result = true;
    // Text of the id for failure messages only: made on the first one.
    std::string meshIdText;
    // Returns a pointer into meshIdText, which outlives each log call that uses it.
    auto meshId = [&]() -> const char* {
        if (meshIdText.empty()) {
            meshIdText = GetID().ToString();
        }
        return meshIdText.c_str();
    };
    for (const std::shared_ptr<MeshEntry>& entry : *entries) {
        // Marked since the list was taken: dropped at the next draw.
        if (entry->IsMarkedForRemoval()) {
            continue;
        }
        const int32_t index = entry->GetMaterialIndex();
        // The sign is tested before the cast, as -1 would turn into a huge unsigned value. The
        // same index then picks the material and the shader, so the two lists run in parallel.
        if (index < 0 || static_cast<size_t>(index) >= params.materials.size()) {
            LOG_ERROR("Mesh %s has an entry with a material index larger than the materials list received for "
                      "rendering",
                      GetName().c_str());
            result = false;
            continue;
        }
        const size_t slot = static_cast<size_t>(index);
        if (slot >= params.shaders.size()) {
            LOG_WARNING("Invalid shader count of %llu for mesh ID %s",
                        static_cast<unsigned long long>(params.shaders.size()), meshId());
            result = false;
        } else if (std::shared_ptr<Shader> shader = params.shaders[slot]; !shader) {
            LOG_WARNING("Failed to retrieve shader for mesh ID %s", meshId());
            result = false;
        } else {
            // The replacement is chosen from the entry's own shader and the pass's flags, so it
            // needs a valid shader to start from.
            if (params.useReplacementShaders && context != nullptr && context->shaders != nullptr) {
                shader = context->shaders->GetShaderForRenderFlags(context->renderFlags, shader);
            }
            // The program has to be active before its uniforms are set, because GL uniform calls
            // act on the program in use.
            if (!shader->Use()) {
                LOG_WARNING("Failed to set shader active for mesh ID %s", meshId());
                result = false;
            } else if (!shader->SetUniforms(params, index)) {
                LOG_WARNING("Failed to set shader uniforms for mesh ID %s", meshId());
                result = false;
            }
        }

        const std::shared_ptr<Material>& material = params.materials[slot];
        // A diffuse alpha of 0.5 blends and 1.0 does not. Without a material only the override can
        // switch blending on.
        const bool blend = (material && material->GetDiffuse().a < 1.0f) || params.transparencyOverride;
        if (blend) {
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        }
        if (!entry->Render(params.drawMode)) {
            LOG_WARNING("Failed to render mesh ID %s", meshId());
            result = false;
        }
        // Switched off again so that a following opaque entry is not blended; the state before
        // this entry is not restored, blending just ends up off.
        if (blend) {
            glDisable(GL_BLEND);
        }
    }
    return result;
}

}  // namespace qv
