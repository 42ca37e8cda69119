// Mesh: entry list, box and graphics initialisation.
#include <dorvaleserver/scene/resources/mesh.h>

#include <assimp/scene.h>

#include <logging/logger.h>

namespace qv {

// Holds a list of mesh entries, the box around them and a flag saying that their graphics are
// ready. Constructors given entries or a scene, and SetMeshEntries, go through AddMeshEntries,
// which skips null entries, grows the box and clears the flag. InitGfx must therefore run again
// after entries are added.
Mesh::Mesh(const std::string& name) : Resource(name) {}

Mesh::Mesh(const std::string& name, const std::vector<std::shared_ptr<MeshEntry>>& entries) : Resource(name) {
    AddMeshEntries(entries);
}

Mesh::Mesh(const std::string& name, const aiScene* scene, int32_t semanticFlags)
    : Resource(name), m_semanticFlags(semanticFlags) {
    std::vector<std::shared_ptr<MeshEntry>> entries;
    // A null scene, or one without meshes, gives a mesh with no entries.
    if (scene != nullptr && scene->mMeshes != nullptr) {
        for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
            auto entry = std::make_shared<MeshEntry>();
            entry->CopyFromAssimpMesh(scene->mMeshes[i]);
            entry->SetSemanticFlags(semanticFlags);
            entries.push_back(entry);
        }
    }
    AddMeshEntries(entries);
}

Mesh::~Mesh() = default;

void Mesh::AddMeshEntries(const std::vector<std::shared_ptr<MeshEntry>>& entries) {
    for (const auto& entry : entries) {
        if (!entry) {
            continue;
        }
        // The box starts afresh with the first entry, which is how SetMeshEntries drops the old
        // bounds after clearing the list.
        if (m_entries.empty()) {
            m_aabb.Reset();
        }
        m_entries.push_back(entry);
        // An entry without positions has an empty box, which would stretch
        // this one to the float limits.
        const AABB& box = entry->GetAABB();
        // Testing x is enough, since AABB::Reset inverts all three axes and AddPoint sets all
        // three together.
        if (box.min.x <= box.max.x) {
            m_aabb.AddPoint(box.min);
            m_aabb.AddPoint(box.max);
        }
    }
    m_gfxInitialized.store(false);
}

void Mesh::SetMeshEntries(const std::vector<std::shared_ptr<MeshEntry>>& entries) {
    m_entries.clear();
    AddMeshEntries(entries);
}

std::shared_ptr<MeshEntry> Mesh::GetMeshEntryByID(uint64_t id) const {
    for (const auto& entry : m_entries) {
        if (entry->GetID() == id) {
            return entry;
        }
    }
    return nullptr;
}

bool Mesh::InitGfx() {
    if (m_gfxInitialized.load()) {
        return true;
    }
    bool ok = true;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        // A failing entry does not stop the loop, so the others are still initialised. The flag
        // then stays false, and the next call goes through all entries again, including those that
        // succeeded.
        if (!m_entries[i]->InitGfx()) {
            LOG_WARNING("Failed to initialize graphics for mesh entry %llu, for mesh is %s",
                        static_cast<unsigned long long>(i), GetID().ToString().c_str());
            ok = false;
        }
    }
    if (ok) {
        m_gfxInitialized.store(true);
    }
    return ok;
}

}  // namespace qv
