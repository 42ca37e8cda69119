// The resource manager's registries: adding, finding, clearing, graphics
// initialisation. No GL: nothing here reaches the GPU.
#include <gtest/gtest.h>

#include <thread>

#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <gltestsupport/logrecorder.h>

namespace qv {
namespace {

// A mesh whose graphics initialisation is counted and can be made to fail.
class CountingMesh : public Mesh {
public:
    // The value passed as ok is the result of each InitGfx call. The override does not call
    // Mesh::InitGfx, so a registered CountingMesh can be initialised without a GL context.
    CountingMesh(const std::string& name, bool ok) : Mesh(name), m_ok(ok) {}
    bool InitGfx() override {
        ++calls;
        return m_ok;
    }
    int calls = 0;

private:
    bool m_ok;
};

class CountingMaterial : public Material {
public:
    using Material::Material;
    // Succeeds without calling the base version, so a material can be initialised here without a
    // GL context.
    bool InitGfx() override {
        ++calls;
        return true;
    }
    int calls = 0;
};

TEST(ResourceManagerTest, AddingAnIdTwiceKeepsTheFirst) {
    ResourceManager manager;
    // A null mesh comes back as null and leaves no entry behind, so the registry is still empty
    // afterwards.
    EXPECT_EQ(manager.AddMesh(nullptr), nullptr);
    EXPECT_TRUE(manager.GetAllMeshes().empty());

    auto first = std::make_shared<Mesh>("cube");
    EXPECT_EQ(manager.AddMesh(first), first);
    // Adding is idempotent: the second call returns the registered pointer again and the size
    // stays at 1.
    EXPECT_EQ(manager.AddMesh(first), first);
    EXPECT_EQ(manager.GetAllMeshes().size(), 1u);
    EXPECT_EQ(manager.GetMeshByID(first->GetID()), first);
    EXPECT_EQ(manager.GetMeshByID(Uuid::Generate()), nullptr);

    auto texture = std::make_shared<Texture>();
    EXPECT_EQ(manager.AddTexture(texture), texture);
    EXPECT_EQ(manager.GetTextureByID(texture->GetID()), texture);
    // Each kind of resource has its own registry, so a texture's id finds nothing among the
    // materials.
    EXPECT_EQ(manager.GetMaterialByID(texture->GetID()), nullptr);
}

TEST(ResourceManagerTest, NamesAreExactAndCaseSensitive) {
    ResourceManager manager;
    auto a = manager.AddMesh(std::make_shared<Mesh>("Cube"));
    auto b = manager.AddMesh(std::make_shared<Mesh>("Cube"));
    auto material = manager.AddMaterial(std::make_shared<Material>("Gizmo"));

    // Both meshes are registered because entries are told apart by id, not by name. Which of the
    // two a name look-up returns is left open, so either is accepted.
    auto found = manager.GetMeshByName("Cube");
    EXPECT_TRUE(found == a || found == b);
    EXPECT_EQ(manager.GetMeshByName("cube"), nullptr);
    EXPECT_EQ(manager.GetMeshByName("Cube "), nullptr);
    EXPECT_EQ(manager.GetMaterialByName("Gizmo"), material);
    EXPECT_EQ(manager.GetMaterialByName("Cube"), nullptr);

    int visits = 0;
    manager.ForEachMesh([&](const std::shared_ptr<Mesh>& mesh) {
        ++visits;
        // The lock is not held: the visitor may use the manager.
        EXPECT_EQ(manager.GetMeshByID(mesh->GetID()), mesh);
    });
    EXPECT_EQ(visits, 2);
}

TEST(ResourceManagerTest, ClearingFreesWholeChainsAndKeepsHeldResources) {
    // The flag only adds log output. What is freed and what stays must be the same for both
    // values.
    for (bool logReferenced : {false, true}) {
        SCOPED_TRACE(logReferenced);
        test::LogRecorder log;
        ResourceManager manager;
        std::weak_ptr<Texture> texture;
        std::weak_ptr<Material> material;
        {
            // The block ends the local references. After it the material is held by its registry
            // alone, while the texture is held by its registry and by the material, so it can only
            // go once the material has gone.
            auto t = manager.AddTexture(std::make_shared<Texture>());
            auto m = manager.AddMaterial(std::make_shared<Material>("wood"));
            m->SetDiffuseTexture(t);
            texture = t;
            material = m;
        }
        auto heldMesh = manager.AddMesh(std::make_shared<Mesh>("held"));
        // The shared pointer returned by AddMesh is a temporary that dies with this statement,
        // which leaves the registry as the only owner of this mesh.
        std::weak_ptr<Mesh> freeMesh = manager.AddMesh(std::make_shared<Mesh>("free"));

        // One call has to free the whole chain: dropping "wood" releases its hold on the texture,
        // which must then be dropped as well.
        manager.ClearResources(logReferenced);
        EXPECT_TRUE(material.expired());
        EXPECT_TRUE(texture.expired());
        EXPECT_TRUE(freeMesh.expired());
        EXPECT_TRUE(manager.GetAllTextures().empty());
        EXPECT_TRUE(manager.GetAllMaterials().empty());
        ASSERT_EQ(manager.GetAllMeshes().size(), 1u);
        EXPECT_EQ(manager.GetMeshByID(heldMesh->GetID()), heldMesh);

        EXPECT_EQ(log.Count("Deleting resource : free"), 1u);
        EXPECT_EQ(log.Count("Deleting resource : wood"), 1u);
        // The registry's reference and ours.
        EXPECT_EQ(log.Count("Reference count for resource held: 2"), logReferenced ? 1u : 0u);
    }
}

TEST(ResourceManagerTest, ClearingEmptyRegistriesLogsNothing) {
    test::LogRecorder log;
    ResourceManager manager;
    // Passing true asks for the reference report too, so the empty log shows that nothing is
    // written when there is nothing to report on.
    manager.ClearResources(true);
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_TRUE(manager.GetAllMeshes().empty());
}

TEST(ResourceManagerTest, MeshEntriesAreFoundThroughTheirMeshes) {
    test::LogRecorder log;
    ResourceManager manager;
    auto entry = std::make_shared<MeshEntry>();
    // This mesh has no entries, so the look-up has to pass over it as well as find the entry in
    // the other mesh.
    manager.AddMesh(std::make_shared<Mesh>("a"));
    manager.AddMesh(std::make_shared<Mesh>("b", std::vector<std::shared_ptr<MeshEntry>>{entry}));
    EXPECT_EQ(manager.GetMeshEntryByID(entry->GetID()), entry);
    EXPECT_TRUE(log.Entries().empty());

    // Only one entry is registered, so any other number is an id the manager cannot find.
    const uint64_t missing = entry->GetID() + 1000;
    EXPECT_EQ(manager.GetMeshEntryByID(missing), nullptr);
    EXPECT_EQ(log.Count("Did not find mesh entry " + std::to_string(missing)), 1u);
    EXPECT_EQ(log.Entries().size(), 1u);
}

TEST(ResourceManagerTest, GraphicsInitialisationWalksEverythingDespiteFailures) {
    test::LogRecorder log;
    ResourceManager manager;
    auto failingMesh = std::make_shared<CountingMesh>("failing", false);
    auto mesh = std::make_shared<CountingMesh>("ok", true);
    auto material = std::make_shared<CountingMaterial>("plain");
    manager.AddMesh(failingMesh);
    manager.AddMesh(mesh);
    manager.AddMaterial(material);
    // One failure makes the overall result false, yet each counter below reads 1: the walk neither
    // stops at the failing mesh nor tries it again.
    EXPECT_TRUE(manager.InitGfx() == false);
    EXPECT_EQ(failingMesh->calls, 1);
    EXPECT_EQ(mesh->calls, 1);
    EXPECT_EQ(material->calls, 1);

    // A texture without pixels fails before touching the GPU.
    ResourceManager withTexture;
    // The same mesh and material go into a second manager. Their counters carry on from 1, which
    // is why 2 is expected below.
    withTexture.AddMesh(mesh);
    withTexture.AddMaterial(material);
    withTexture.AddTexture(std::make_shared<Texture>());
    EXPECT_FALSE(withTexture.InitGfx());
    EXPECT_EQ(mesh->calls, 2);
    EXPECT_EQ(material->calls, 2);
    EXPECT_EQ(log.Count("Failed to initialize texture, data is uninitialized"), 1u);
}

TEST(ResourceManagerTest, RegistriesTakeConcurrentUse) {
    ResourceManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&manager] {
            for (int i = 0; i < 200; ++i) {
                auto mesh = manager.AddMesh(std::make_shared<Mesh>("m" + std::to_string(i)));
                // The local pointer keeps a second reference, so a ClearMeshes running on another
                // thread cannot drop this mesh and the look-up must find it.
                EXPECT_EQ(manager.GetMeshByID(mesh->GetID()), mesh);
                // The result is not checked, because another thread may have cleared every "m0" by
                // now.
                manager.GetMeshByName("m0");
                // This thread's own mesh is still referenced here, so it survives this call and
                // can only go in a later clear.
                manager.ClearMeshes(false);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After the joins no thread holds a mesh any more, so a single clear must empty the registry.
    manager.ClearMeshes(false);
    EXPECT_TRUE(manager.GetAllMeshes().empty());
}

}  // namespace
}  // namespace qv
