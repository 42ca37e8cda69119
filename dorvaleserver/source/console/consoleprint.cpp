// The console's scene information group: the print commands and their
// reports.
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>

#include <logging/logger.h>
#include <utils/clistream.h>
#include <utils/consoletable.h>
#include <utils/mathutils.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

using console::GetUUIDFromCLIStream;

namespace {

// Implements the console commands that report on the scene: graphs, nodes, materials, meshes,
// media records, cameras and loading state. A handler fetches its object through ICommandHost,
// from an ID argument or the current selection, returns early when it is missing, and writes
// either log lines or a bordered ConsoleTable. The free functions turn values into text and print
// single blocks into a table owned by the caller. Column widths are state of that table and stay
// in force until set again, so they must be set before the rows that use them.
// RegisterPrintCommands binds the command words to the handlers.
struct ConsolePrint {
    static void PrintGlobalAmbient(ICommandHost& server);
    static void PrintScene(ICommandHost& server);
    static void PrintNode(ICommandHost& server, CLIStream& arguments);
    static void PrintSelectedNodes(ICommandHost& server);
    // The report of one node into table (nothing for an empty node).
    static void PrintNodeReport(ConsoleTable& table, const std::shared_ptr<NodeBase>& node);
    static void PrintMaterial(ICommandHost& server, CLIStream& arguments);
    static void PrintMesh(ICommandHost& server, CLIStream& arguments);
    static void PrintMeshEntry(ICommandHost& server, CLIStream& arguments);
    static void PrintLoading(ICommandHost& server);
    static void PrintMedia(ICommandHost& server, CLIStream& arguments);
    static void PrintSceneViewCamera(ICommandHost& server);
    static void PrintDeviceViewCamera(ICommandHost& server);
};

std::string FloatText(float value) {
    // Large enough for any float: the greatest magnitude, about 3.4e38, takes 39 digits, and sign,
    // point, six decimals and the terminator bring it to 48 characters. The format fixes six
    // decimals, so 1.5 becomes 1.500000 and 0.0000001 becomes 0.000000.
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

// Joins count consecutive floats with ", ", so {1, 0.5} gives "1.000000, 0.500000". components
// must point to at least count values; a count of 0 gives an empty string.
std::string VectorText(const float* components, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += FloatText(components[i]);
    }
    return text;
}

// These overloads read the whole vector through the address of x, which relies on glm storing the
// components as adjacent floats. The count has to match the vector type, or the loop reads past
// its end.
std::string VectorText(const glm::vec2& v) { return VectorText(&v.x, 2); }
std::string VectorText(const glm::vec3& v) { return VectorText(&v.x, 3); }
std::string VectorText(const glm::vec4& v) { return VectorText(&v.x, 4); }

// Every rotation in the reports goes through here, so node and camera output show Euler angles in
// the same form instead of the four quaternion components.
std::string RotationText(const glm::quat& rotation) {
    return VectorText(QuatToEulerDegrees(rotation));
}

const char* FlagText(bool value) {
    return value ? "True" : "False";
}

std::string LightTypeText(LightType type) {
    // There is no default case, so a compiler can warn when an enumerator is added without a text.
    // A value that matches no case leaves the switch and is shown by number, for example "Unknown
    // Type - 7".
    switch (type) {
        case LightType::Directional: return "Directional";
        case LightType::Point: return "Point";
        case LightType::Spot: return "Spot";
    }
    return "Unknown Type - " + std::to_string(static_cast<int32_t>(type));
}

// ---- Scene report -----------------------------------------------------------------

void PrintGraphBlock(ConsoleTable& table, const char* title, const std::shared_ptr<SceneGraph>& graph) {
    table.PrintTopBorder();
    table.PrintLine(title);
    // One width for each cell of the rows below; a column added to the header needs a width here
    // and a cell in the visitor's row as well.
    table.SetColumnWidths({37, 40, 37, 8, 12, 10});
    table.PrintRow({"NodeID", "NodeName", "MeshID", "MatCount", "ShaderCount", "ChildCount"});
    table.PrintSeparator();
    // A missing graph still gets its title, header and border, just without rows, so the report
    // keeps the same blocks whichever graphs exist.
    if (graph) {
        graph->ForEachNode([&table](std::shared_ptr<NodeBase>& node, int depth) {
            // These defaults are what a node that is not a MeshNode shows: a default ID and two
            // zero counts. A mesh node without a mesh also keeps the default ID, but its materials
            // and shaders are still counted.
            Uuid meshId;
            size_t materialCount = 0;
            size_t shaderCount = 0;
            if (auto meshNode = std::dynamic_pointer_cast<MeshNode>(node)) {
                if (std::shared_ptr<Mesh> mesh = meshNode->GetMesh()) {
                    meshId = mesh->GetID();
                }
                materialCount = meshNode->GetMaterials().size();
                shaderCount = meshNode->GetShaders().size();
            }
            // Shows the depth as leading spaces in the name column: depths 0 and 1 get none, depth
            // 3 gets two. The comparison comes before the cast, because a negative result turned
            // into size_t would ask for an enormous string.
            const std::string indent(static_cast<size_t>(depth > 1 ? depth - 1 : 0), ' ');
            table.PrintRow({node->GetID().ToString(), indent + node->GetName(), meshId.ToString(),
                            std::to_string(materialCount), std::to_string(shaderCount),
                            std::to_string(node->GetChildren()->size())});
        });
    }
    table.PrintBottomBorder();
}

// A resource block: title, two columns (id, name), one row per resource.
template <typename ForEach>
void PrintResourceBlock(ConsoleTable& table, const char* title, const char* idHeader, const char* nameHeader,
                        ForEach forEach) {
    table.PrintTopBorder();
    table.PrintLine(title);
    table.SetColumnWidths({37, 50});
    table.PrintRow({idHeader, nameHeader});
    table.PrintSeparator();
    // The caller's forEach receives this row printer and decides which resources to feed it; if it
    // never calls it, the block stays empty. The printer is generic, so materials and textures can
    // share it as long as they are reached through a pointer and offer GetID().ToString() and
    // GetName().
    forEach([&table](const auto& resource) { table.PrintRow({resource->GetID().ToString(), resource->GetName()}); });
    table.PrintBottomBorder();
}

// ---- Node report ------------------------------------------------------------------

void PrintTransformBlock(ConsoleTable& table, const char* title, const glm::vec3& position, const glm::quat& rotation,
                         const glm::vec3& scale) {
    table.PrintLine(title);
    // Replaces whatever widths the previous block left in the table. Without it the two cells
    // would be laid out by another block's columns.
    table.SetColumnWidths({15, 50});
    table.PrintRow({"Component", "Value"});
    table.PrintRow({"Position", VectorText(position)});
    table.PrintRow({"Euler Rotation", RotationText(rotation)});
    table.PrintRow({"Scale", VectorText(scale)});
    table.PrintSeparator();
}

void PrintBoxBlock(ConsoleTable& table, const char* title, const AABB& box) {
    table.PrintLine(title);
    // Whole lines instead of cells, so this block does not depend on the current column widths and
    // leaves them unchanged.
    table.PrintLine("Min : " + VectorText(box.min));
    table.PrintLine("Max : " + VectorText(box.max));
    table.PrintSeparator();
}

void PrintChildrenBlock(ConsoleTable& table, NodeBase& node) {
    NodeListPtr children = node.GetChildren();
    // A node without children gets no block at all, not even a heading. The separator printed by
    // the preceding block then directly precedes whatever follows.
    if (!children || children->empty()) {
        return;
    }
    table.PrintLine("Children");
    table.SetColumnWidths({15, 37, 35, 15});
    table.PrintRow({"ChildIndex", "ChildID", "ChildName", "ChildType"});
    table.PrintSeparator();
    // Counts the printed rows, not the list positions, because it advances only for children that
    // still exist. If the second of three children has expired, the third is shown with index 1.
    int index = 0;
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        // The list holds weak references; the lock keeps the child alive while its row is built
        // and skips one that is already gone.
        if (std::shared_ptr<NodeBase> child = weakChild.lock()) {
            table.PrintRow({std::to_string(index++), child->GetID().ToString(), child->GetName(),
                            NodeBase::NodeTypeToString(child->GetNodeType())});
        }
    }
    table.PrintSeparator();
}

// Prints up to three blocks for the mesh, the materials and the shaders, and leaves out a block
// that has nothing to show. A block that is printed ends with a separator, so the caller can
// continue with the next one in any case.
void PrintMeshNodeBlocks(ConsoleTable& table, MeshNode& node) {
    if (std::shared_ptr<Mesh> mesh = node.GetMesh()) {
        table.PrintLine("Mesh");
        table.SetColumnWidths({37, 37, 35, 13});
        table.PrintRow({"MeshID", "MediaID", "MeshName", "SubMeshCount"});
        table.PrintSeparator();
        table.PrintRow({mesh->GetID().ToString(), mesh->GetMediaID().ToString(), mesh->GetName(),
                        std::to_string(mesh->GetMeshEntryCount())});
        table.PrintSeparator();
    }
    // A local copy of the list, so the emptiness test and the loop see the same slots, and the
    // shared pointers keep the materials alive until the block is done.
    const std::vector<std::shared_ptr<Material>> materials = node.GetMaterials();
    if (!materials.empty()) {
        table.PrintLine("Materials");
        table.SetColumnWidths({15, 37, 35});
        table.PrintRow({"MaterialIndex", "MaterialID", "MaterialName"});
        table.PrintSeparator();
        for (size_t i = 0; i < materials.size(); ++i) {
            // A slot may be empty while a load fills the list.
            const std::shared_ptr<Material>& material = materials[i];
            // The index is the slot number, unlike in the children block: an empty slot keeps its
            // row, with a default ID and no name, so the materials after it still show their true
            // positions.
            table.PrintRow({std::to_string(i), material ? material->GetID().ToString() : Uuid().ToString(),
                            material ? material->GetName() : ""});
        }
        table.PrintSeparator();
    }
    const std::vector<std::shared_ptr<Shader>> shaders = node.GetShaders();
    if (!shaders.empty()) {
        table.PrintLine("Shaders");
        table.SetColumnWidths({15, 15, 35});
        table.PrintRow({"ShaderIndex", "ShaderID", "ShaderName"});
        table.PrintSeparator();
        for (size_t i = 0; i < shaders.size(); ++i) {
            const std::shared_ptr<Shader>& shader = shaders[i];
            // Shader IDs are plain numbers, so an empty slot shows blank text here where the
            // materials block shows a default ID. The row is kept for the same reason, to preserve
            // the slot numbers.
            table.PrintRow({std::to_string(i), shader ? std::to_string(shader->GetID()) : "",
                            shader ? shader->GetName() : ""});
        }
        table.PrintSeparator();
    }
}

// Has to be the last block of a node report: it prints no closing separator and leaves the end of
// the table to the caller's bottom border.
void PrintPropertiesBlock(ConsoleTable& table, NodeBase& node) {
    table.PrintLine("Properties");
    table.SetColumnWidths({20, 45});
    table.PrintRow({"Property", "Value"});
    table.PrintSeparator();
    table.PrintRow({"Enabled", FlagText(node.IsEnabled())});
    table.PrintRow({"Scalable", FlagText(node.IsScalable())});
    table.PrintRow({"Selectable", FlagText(node.IsSelectable())});
    table.PrintRow({"Billboarded", FlagText(node.IsBillboarded())});
    table.PrintRow({"UseLighting", FlagText(node.GetUseLighting())});
    table.PrintRow({"UseTintOverride", FlagText(node.GetUseTintOverride())});
    table.PrintRow({"UseVertexColors", FlagText(node.GetUseVertexColors())});
    table.PrintRow({"UseReplacementShaders", FlagText(node.GetUseReplacementShaders())});
    table.PrintRow({"TransparencyOverride", FlagText(node.GetTransparencyOverride())});
    // The pointer form of dynamic_cast yields null for a node that is not a light, so the light
    // rows simply extend the same property table when they apply.
    if (auto* light = dynamic_cast<LightNode*>(&node)) {
        table.PrintRow({"Light Type", LightTypeText(light->GetLightType())});
        table.PrintRow({"Light Color", VectorText(light->GetColor())});
        table.PrintRow({"Range", FloatText(light->GetRange())});
        table.PrintRow({"Intensity", FloatText(light->GetIntensity())});
        table.PrintRow({"Cone Angle", FloatText(light->GetConeAngle())});
    }
}

// ---- Mesh entry report ----------------------------------------------------------------

// One block of the mesh entry report: count line, header, one row per element.
template <typename T>
void PrintElementBlock(ConsoleTable& table, const char* countLabel, const char* indexHeader, const char* valueHeader,
                       const std::vector<T>& elements, bool last) {
    table.PrintLine(countLabel + std::to_string(elements.size()));
    // The widths are not set here; the caller sets two columns once for the whole series of
    // blocks.
    table.PrintRow({indexHeader, valueHeader});
    table.PrintSeparator();
    for (size_t i = 0; i < elements.size(); ++i) {
        // The branch has to be chosen at compile time. Mesh indices are plain integers and
        // VectorText has no overload for them, so with an ordinary if the other branch would not
        // compile for uint32_t.
        if constexpr (std::is_same_v<T, uint32_t>) {
            table.PrintRow({std::to_string(i), std::to_string(elements[i])});
        } else {
            table.PrintRow({std::to_string(i), VectorText(elements[i])});
        }
    }
    // The final block closes the table, the others only divide it. Exactly one call in a series
    // should pass true, and it must be the last one.
    if (last) {
        table.PrintBottomBorder();
    } else {
        table.PrintSeparator();
    }
}

void PrintMediaEntry(const Uuid& id, const MediaRecord::MediaEntry& entry) {
    // Each record gets a table of its own, so listing all media gives a row of separate boxes and
    // a single record looks the same as one out of the full list.
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Media " + id.ToString());
    table.PrintSeparator();
    table.PrintLine("Root Media ID : " + entry.rootMediaId.ToString());
    table.PrintLine("File Path : " + entry.filePath);
    table.PrintLine("Hash Type : " + MediaRecord::HashTypeToString(entry.hashType));
    table.PrintLine("Hash : " + entry.hash);
    table.PrintBottomBorder();
}

// The two log lines of a camera's pose; camera may be empty (released at
// shutdown).
void PrintCamera(const std::shared_ptr<Camera>& camera, const char* label) {
    // The label completes the messages: "Scene View" gives "No Scene View Camera Initialized" here
    // and "Scene View Camera Position: ..." below.
    if (!camera) {
        LOG_FORCED(kLogError, "No %s Camera Initialized", label);
        return;
    }
    LOG_FORCED(kLogInfo, "%s Camera Position: %s", label, VectorText(camera->GetWorldPosition()).c_str());
    LOG_FORCED(kLogInfo, "%s Camera Rotation: %s", label, RotationText(camera->GetWorldRotation()).c_str());
}

}  // namespace

void ConsolePrint::PrintGlobalAmbient(ICommandHost& server) {
    LOG_FORCED(kLogInfo, "Global Ambient Color: %s",
               VectorText(server.GetScene().GetLightingSettings().GetGlobalAmbientColor()).c_str());
}

void ConsolePrint::PrintScene(ICommandHost& server) {
    Scene& scene = server.GetScene();
    // One table object serves all blocks of the report. Each block opens and closes its own
    // borders and sets its own widths, so their order can change freely.
    ConsoleTable table(console::kTableWidth);
    PrintGraphBlock(table, "Room Scene Graph Nodes", scene.GetRoomSceneGraph());
    PrintGraphBlock(table, "Gizmo Scene Graph Nodes", scene.GetGizmoSceneGraph());
    PrintGraphBlock(table, "Splash Scene Graph Nodes", scene.GetSplashSceneGraph());

    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    table.PrintTopBorder();
    table.PrintLine("Meshes");
    table.SetColumnWidths({37, 15, 35});
    table.PrintRow({"MeshID", "SubMeshCount", "MeshName"});
    table.PrintSeparator();
    // Without a resource manager the mesh, material and texture blocks keep their headers and have
    // no rows. The same test is repeated in the two lambdas below.
    if (resources) {
        resources->ForEachMesh([&table](const std::shared_ptr<Mesh>& mesh) {
            table.PrintRow({mesh->GetID().ToString(), std::to_string(mesh->GetMeshEntryCount()), mesh->GetName()});
        });
    }
    table.PrintBottomBorder();

    // row is the printer supplied by PrintResourceBlock. The lambda only chooses which resources
    // are visited, and it runs during the call, so capturing the local pointer by reference is
    // enough.
    PrintResourceBlock(table, "Materials", "MaterialID", "MaterialName", [&resources](const auto& row) {
        if (resources) {
            resources->ForEachMaterial(row);
        }
    });

    table.PrintTopBorder();
    table.PrintLine("Shaders");
    table.SetColumnWidths({15, 50});
    table.PrintRow({"ShaderID", "ShaderName"});
    table.PrintSeparator();
    // Shaders come from the shader manager, not the resource manager, and have numeric IDs without
    // a ToString, so PrintResourceBlock does not fit them. Empty entries are skipped.
    for (const std::shared_ptr<Shader>& shader : scene.GetShaderManager().GetShaders()) {
        if (shader) {
            table.PrintRow({std::to_string(shader->GetID()), shader->GetName()});
        }
    }
    table.PrintBottomBorder();

    PrintResourceBlock(table, "Textures", "TextureID", "TextureName", [&resources](const auto& row) {
        if (resources) {
            resources->ForEachTexture(row);
        }
    });
}

void ConsolePrint::PrintNode(ICommandHost& server, CLIStream& arguments) {
    // The shared pointer is held until the report is written, so the node cannot be destroyed
    // halfway through it.
    std::shared_ptr<NodeBase> node = console::ReadNode(server, arguments);
    if (!node) {
        return;
    }
    ConsoleTable table(console::kTableWidth);
    PrintNodeReport(table, node);
}

void ConsolePrint::PrintSelectedNodes(ICommandHost& server) {
    std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager();
    if (!selection) {
        return;
    }
    // Holding the list by shared pointer keeps it alive for the whole loop, even if the selection
    // manager lets go of it meanwhile. With no manager, no list or an empty list, the command
    // prints nothing.
    std::shared_ptr<const SelectionManager::NodeList> nodes = selection->GetSelectedNodes();
    if (!nodes) {
        return;
    }
    ConsoleTable table(console::kTableWidth);
    for (const std::weak_ptr<NodeBase>& weakNode : *nodes) {
        // A selected node may have been deleted since; it is passed over and the remaining ones
        // are still reported.
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            PrintNodeReport(table, node);
        }
    }
}

// Puts one node's blocks together between a top and a bottom border, so several reports can follow
// each other in one table. The blocks before the properties end with their own separator or print
// nothing, which lets the optional ones drop out without leaving a gap.
void ConsolePrint::PrintNodeReport(ConsoleTable& table, const std::shared_ptr<NodeBase>& node) {
    if (!node) {
        return;
    }
    table.PrintTopBorder();
    table.PrintLine("Node " + node->GetName());
    table.PrintLine(node->GetID().ToString());
    table.PrintLine("Type " + NodeBase::NodeTypeToString(node->GetNodeType()));
    table.PrintSeparator();
    PrintTransformBlock(table, "Local Transform", node->GetLocalPosition(), node->GetLocalRotation(),
                        node->GetLocalScale());
    PrintTransformBlock(table, "World Transform", node->GetWorldPosition(), node->GetWorldRotation(),
                        node->GetWorldScale());
    PrintBoxBlock(table, "Local AABB", node->GetLocalAABB());
    PrintBoxBlock(table, "Local + Children AABB", node->GetAABB());
    PrintChildrenBlock(table, *node);
    // The cast result is a raw pointer into the node and stays valid because the caller's shared
    // pointer holds the node during the report.
    if (auto* meshNode = dynamic_cast<MeshNode*>(node.get())) {
        PrintMeshNodeBlocks(table, *meshNode);
    }
    PrintPropertiesBlock(table, *node);
    table.PrintBottomBorder();
}

void ConsolePrint::PrintMaterial(ICommandHost& server, CLIStream& arguments) {
    std::shared_ptr<Material> material = console::ReadMaterial(server, arguments);
    if (!material) {
        return;
    }
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Material " + material->GetID().ToString() + ": " + material->GetName());
    table.PrintSeparator();
    table.PrintLine("Colors");
    table.SetColumnWidths({20, 45});
    table.PrintRow({"Color Property", "Color r, g, b, a"});
    table.PrintSeparator();
    table.PrintRow({"Ambient Color", VectorText(material->GetAmbient())});
    table.PrintRow({"Diffuse Color", VectorText(material->GetDiffuse())});
    table.PrintRow({"Emissive Color", VectorText(material->GetEmissive())});
    table.PrintRow({"Specular Color", VectorText(material->GetSpecular())});
    table.PrintSeparator();
    table.PrintLine("Values");
    table.SetColumnWidths({20, 45});
    table.PrintRow({"Value Property", "Value"});
    table.PrintSeparator();
    table.PrintRow({"Shininess", FloatText(material->GetShininess())});
    table.PrintSeparator();
    table.PrintLine("Textures");
    table.SetColumnWidths({20, 37, 40});
    table.PrintRow({"Texture Property", "ID", "Texture Name"});
    table.PrintSeparator();
    // Collecting the slots with their labels lets a single loop print them in a fixed order. The
    // array holds shared pointers, so the textures stay alive until their rows are written.
    const std::pair<const char*, std::shared_ptr<Texture>> slots[] = {
        {"Ambient Texture", material->GetAmbientTexture()},   {"Diffuse Texture", material->GetDiffuseTexture()},
        {"Normal Texture", material->GetNormalTexture()},     {"Emissive Texture", material->GetEmissiveTexture()},
        {"Specular Texture", material->GetSpecularTexture()},
    };
    for (const auto& [label, texture] : slots) {
        if (texture) {
            table.PrintRow({label, texture->GetID().ToString(), texture->GetName()});
        } else {
            // An unused slot gets placeholder text instead of being left out, so the five texture
            // rows appear for any material.
            table.PrintRow({label, "-1", "None"});
        }
    }
    table.PrintBottomBorder();
}

void ConsolePrint::PrintMesh(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    if (!GetUUIDFromCLIStream(arguments, "Mesh", true, id)) {
        return;
    }
    std::shared_ptr<ResourceManager> resources = server.GetScene().GetResourceManager();
    std::shared_ptr<Mesh> mesh = resources ? resources->GetMeshByID(id) : nullptr;
    if (!mesh) {
        LOG_FORCED(kLogError, "Mesh with ID %s does not exist in the scene", id.ToString().c_str());
        return;
    }
    // Count line and rows both use this one list. The count includes empty entries, which the loop
    // skips, so it can be higher than the number of rows.
    const Mesh::EntryList entries = mesh->GetMeshEntries();
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Mesh " + mesh->GetID().ToString() + ": " + mesh->GetName());
    table.PrintLine("Mesh Entries : " + std::to_string(entries.size()));
    table.PrintSeparator();
    table.SetColumnWidths({15, 10, 10, 10, 10});
    table.PrintRow({"Mesh Entry ID", "Vertices", "Normals", "Indices", "VColors"});
    table.PrintSeparator();
    for (const std::shared_ptr<MeshEntry>& entry : entries) {
        if (entry) {
            // Only the array sizes are shown here; print-mesh-entry takes the ID in the first
            // column and prints the contents.
            table.PrintRow({std::to_string(entry->GetID()), std::to_string(entry->GetPositions().size()),
                            std::to_string(entry->GetNormals().size()), std::to_string(entry->GetIndices().size()),
                            std::to_string(entry->GetColors().size())});
        }
    }
    table.PrintBottomBorder();
}

void ConsolePrint::PrintMeshEntry(ICommandHost& server, CLIStream& arguments) {
    uint64_t id = 0;
    arguments >> id;
    // Must be tested before id is used: a missing or unreadable argument would otherwise lead to a
    // lookup with a meaningless number.
    if (arguments.failState != CLIStream::kGood) {
        LOG_FORCED(kLogError, "MeshEntry ID required");
        return;
    }
    std::shared_ptr<ResourceManager> resources = server.GetScene().GetResourceManager();
    std::shared_ptr<MeshEntry> entry = resources ? resources->GetMeshEntryByID(id) : nullptr;
    if (!entry) {
        // uint64_t is unsigned long on some platforms and unsigned long long on others; the cast
        // makes the argument match %llu on both.
        LOG_FORCED(kLogError, "Mesh entry with ID %llu does not exist in the scene",
                   static_cast<unsigned long long>(id));
        return;
    }
    ConsoleTable table(console::kTableWidth);
    table.PrintTopBorder();
    table.PrintLine("Mesh Entry " + std::to_string(id));
    // Set once for the five blocks below, since PrintElementBlock relies on the widths already in
    // the table.
    table.SetColumnWidths({20, 45});
    table.PrintSeparator();
    PrintElementBlock(table, "Vertices : ", "Vertex", "Point x, y, z", entry->GetPositions(), false);
    PrintElementBlock(table, "Normals : ", "Normal", "Direction x, y, z", entry->GetNormals(), false);
    PrintElementBlock(table, "Indices : ", "Index", "Index Value", entry->GetIndices(), false);
    PrintElementBlock(table, "Texture Coordinates : ", "TexCoords", "Direction u, v", entry->GetTexCoords(), false);
    // The only call that passes true, which closes the table. A block added after it has to take
    // over that flag.
    PrintElementBlock(table, "VColors : ", "VColor", "Color r, g, b, a", entry->GetColors(), true);
}

void ConsolePrint::PrintLoading(ICommandHost& server) {
    // Asked once, so the line describes only the moment of the call.
    if (server.GetLoaderManager().IsLoading()) {
        LOG_FORCED(kLogInfo, "Dorvale Server is loading");
    } else {
        LOG_FORCED(kLogInfo, "Dorvale Server is not loading");
    }
}

void ConsolePrint::PrintMedia(ICommandHost& server, CLIStream& arguments) {
    Uuid id;
    // With false the command can go on with an empty id, which is taken below as a request for all
    // records.
    if (!GetUUIDFromCLIStream(arguments, "Media", false, id)) {
        return;
    }
    std::shared_ptr<MediaRecord> record = server.GetScene().GetMediaRecord();
    // A copy taken under the record's lock: loader threads register files
    // while the report is written.
    const MediaRecord::Entries entries = record ? record->GetEntries() : MediaRecord::Entries();
    // When there is no record the copied list is empty: this branch then prints nothing, while a
    // given ID ends in the error below.
    if (!id) {
        for (const auto& [mediaId, entry] : entries) {
            PrintMediaEntry(mediaId, entry);
        }
        return;
    }
    auto found = entries.find(id);
    if (found == entries.end()) {
        LOG_FORCED(kLogError, "Media with ID %s does not exist in the scene", id.ToString().c_str());
        return;
    }
    PrintMediaEntry(found->first, found->second);
}

void ConsolePrint::PrintSceneViewCamera(ICommandHost& server) {
    PrintCamera(server.GetSceneViewCamera(), "Scene View");
}

void ConsolePrint::PrintDeviceViewCamera(ICommandHost& server) {
    PrintCamera(server.GetDeviceViewCamera(), "Device View");
}

// Handlers come in two shapes here, with the server alone or with the server and the argument
// stream; a command that reads arguments needs the second. Designated initialisers must follow the
// order in which the members are declared, so a new field has to keep the sequence section, word,
// aliases, usage, help, handler.
void console::RegisterPrintCommands(ConsoleRegistry& registry) {
    constexpr ConsoleSection kSection = ConsoleSection::kSceneInformation;
    registry.Add({.section = kSection,
                  .word = "print-global-ambient",
                  .handler = ConsolePrint::PrintGlobalAmbient});
    registry.Add({.section = kSection,
                  .word = "print-scene",
                  .help = {"prints the scene graphs and resources"},
                  .handler = ConsolePrint::PrintScene});
    registry.Add({.section = kSection,
                  .word = "print-node",
                  .usage = "print-node <node ID>",
                  .help = {"prints a node's transforms and properties"},
                  .handler = ConsolePrint::PrintNode});
    registry.Add({.section = kSection,
                  .word = "print-selected-nodes",
                  .aliases = {"print-selected", "print-selection"},
                  .help = {"prints the report of every selected node"},
                  .handler = ConsolePrint::PrintSelectedNodes});
    registry.Add({.section = kSection,
                  .word = "print-material",
                  .usage = "print-material <mat ID>",
                  .help = {"prints a material's colors, values and textures"},
                  .handler = ConsolePrint::PrintMaterial});
    registry.Add({.section = kSection,
                  .word = "print-mesh",
                  .usage = "print-mesh <mesh ID>",
                  .help = {"prints a mesh and the sizes of its mesh entries"},
                  .handler = ConsolePrint::PrintMesh});
    registry.Add({.section = kSection,
                  .word = "print-mesh-entry",
                  .usage = "print-mesh-entry <mesh entry ID>",
                  .help = {"prints the vertex data of a mesh entry"},
                  .handler = ConsolePrint::PrintMeshEntry});
    registry.Add({.section = kSection,
                  .word = "print-loading",
                  .help = {"prints whether the server is loading"},
                  .handler = ConsolePrint::PrintLoading});
    registry.Add({.section = kSection,
                  .word = "print-media",
                  .help = {"prints the media records"},
                  .handler = ConsolePrint::PrintMedia});
    registry.Add({.section = kSection,
                  .word = "print-scene-view-camera",
                  .help = {"prints the scene view camera's position and rotation"},
                  .handler = ConsolePrint::PrintSceneViewCamera});
    registry.Add({.section = kSection,
                  .word = "print-device-view-camera",
                  .help = {"prints the device view camera's position and rotation"},
                  .handler = ConsolePrint::PrintDeviceViewCamera});
}

}  // namespace qv
