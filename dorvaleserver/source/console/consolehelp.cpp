// CLIProcessor's help and key-binding screens: the rows as data and the one
// formatter that places their descriptions.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {
namespace {

constexpr size_t kScreenWidth = 80;

// One row: the left column and its description lines; the lines after the
// first are indented to the text of the first.
struct Row {
    std::string_view left;
    std::initializer_list<std::string_view> lines;
};

void AppendDashLine(std::string& screen) {
    screen.append(kScreenWidth, '-');
    screen += '\n';
}

// Places "- " and the description at column (counting from 1): a shorter
// left column is padded up to it, one that reaches it gets "- " directly,
// and a longer one stands alone with the description on the next line.
void AppendRow(std::string& screen, const Row& row, size_t column) {
    const size_t width = column - 1;
    screen += row.left;
    if (row.left.size() < width) {
        screen.append(width - row.left.size(), ' ');
    } else if (row.left.size() > column) {
        screen += '\n';
        screen.append(width, ' ');
    }
    screen += "- ";
    bool first = true;
    for (std::string_view line : row.lines) {
        if (!first) {
            screen.append(column + 1, ' ');
        }
        first = false;
        screen += line;
        screen += '\n';
    }
}

void Print(const std::string& screen) {
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
}

// ---- The help screen -----------------------------------------------------------------

// What stands between a section and the one before it.
enum class Break { kNone, kEmptyAndDashes, kDashesOnly, kEmptyOnly };

struct HelpSection {
    std::string_view title;
    size_t column;  // of the descriptions' "- ", counting from 1
    Break before;
    std::initializer_list<Row> rows;
};

constexpr std::string_view kRoomSource = "RoomInfo.json file from an uncompressed folder";
constexpr std::string_view kKeepWorld1 = "keep world transform is optional, if 'false' then world";
constexpr std::string_view kKeepWorld2 = "will not be retained, otherwise it will and local";
constexpr std::string_view kKeepWorld3 = "transform data will be retained.";

const HelpSection kHelpSections[] = {
    {"***** HELP CONTROLS *****",
     24,
     Break::kNone,
     {{"key-bindings", {"prints the viewport's key and mouse bindings"}}}},
    {"***** DEBUG RENDER CONTROLS *****",
     24,
     Break::kEmptyAndDashes,
     {
         {"scene-aabb", {"toggles drawing of the scene's bounding box"}},
         {"mesh-node-aabb", {"toggles drawing of the mesh nodes' bounding boxes"}},
         {"gizmo-node-aabb", {"toggles drawing of the gizmo nodes' bounding boxes"}},
         {"mesh-aabb", {"toggles drawing of the meshes' bounding boxes"}},
         {"mesh-bv", {"toggles drawing of the meshes' bounding volumes"}},
         {"mesh-comp-aabb", {"toggles drawing of the mesh components' bounding boxes"}},
         {"mesh-comp-bv", {"toggles drawing of mesh components' bounding volumes"}},
         {"scene-nodes", {"toggles drawing of the mesh nodes"}},
         {"gizmo-filter [property [true | false] | all | none]",
          {"lists the gizmo filters, or sets one or all"}},
         {"texturing", {"toggles texturing"}},
         {"lighting", {"toggles lighting"}},
         {"light-mesh", {"toggles drawing of the lights' meshes"}},
         {"eye-gaze", {"toggles drawing of the eye gaze"}},
         {"observed-geometry-grid", {"toggles drawing of the observed geometry cache blocks"}},
         {"observed-geometry-grid-empty-blocks", {"toggles the observed geometry grid's empty blocks"}},
         {"observed-geometry-data", {"toggles drawing of the observed geometry data"}},
         {"observed-planar-features", {"toggles drawing of the observed coplanar features"}},
     }},
    {"***** CAMERA CONTROLS *****",
     25,
     Break::kEmptyAndDashes,
     {
         {"switch-camera", {"shows the other camera in the window"}},
         {"switch-scene-view", {"toggles the scene view camera's top-down mode"}},
         {"reset-camera-size", {"resets the shown camera's and window's size"}},
         {"reset-scene-view-camera", {"puts the scene view camera back at its configured pose"}},
         {"view-frustum", {"toggles the device view camera's view frustum gizmo"}},
         {"meshing-frustum", {"toggles the device view camera's meshing frustum gizmo"}},
         {"set-scene-view-position <x> <y> <z>", {"moves the scene view camera"}},
         {"set-scene-view-rotation <x> <y> <z>", {"turns the scene view camera (degrees)"}},
     }},
    {"***** ASSET LOADING ******",
     25,
     Break::kEmptyAndDashes,
     {
         {"load-session <session path>",
          {"loads a session file", "load-session will clear the scene prior to loading"}},
         {"load-model <model path>", {"loads a model file into the scene"}},
         {"load-room <room path>",
          {"loads a room from a room archive or from the", kRoomSource,
           "load-room will clear the scene prior to loading"}},
         {"add-room <room path>",
          {"adds a room from a room archive or from the", kRoomSource,
           "add-room will not clear the scene prior to loading"}},
         {"clear-scene", {"removes every room, model and node from the scene"}},
         {"clean-resources", {"releases resources nothing uses any more"}},
     }},
    {"***** ASSET SAVING ******",
     25,
     Break::kEmptyAndDashes,
     {{"save-session <session path>", {"saves the scene as a session file"}}}},
    {"***** SCENE INFORMATION *****",
     25,
     Break::kDashesOnly,
     {
         {"print-scene", {"prints the scene graphs and resources"}},
         {"print-node <node ID>", {"prints a node's transforms and properties"}},
         {"print-selected-nodes", {"prints the report of every selected node"}},
         {"print-material <mat ID>", {"prints a material's colors, values and textures"}},
         {"print-mesh <mesh ID>", {"prints a mesh and the sizes of its mesh entries"}},
         {"print-mesh-entry <mesh entry ID>", {"prints the vertex data of a mesh entry"}},
         {"print-loading", {"prints whether the server is loading"}},
         {"print-media", {"prints the media records"}},
         {"print-scene-view-camera", {"prints the scene view camera's position and rotation"}},
         {"print-device-view-camera", {"prints the device view camera's position and rotation"}},
     }},
    {"***** PRIMITIVE CREATION *****",
     25,
     Break::kEmptyOnly,
     {
         {"create-light <light name> ", {"adds a directional light to the room"}},
         {"create-quad <node name>", {"adds a quad at the origin of the room"}},
         {"create-cube <node name>", {"adds a cube at the origin of the room"}},
         {"create-cone <node name>", {"adds a cone at the origin of the room"}},
         {"create-icosphere <node name> ", {"adds an ico sphere at the origin of the room"}},
         {"create-arrow <node name>", {"adds an arrow at the origin of the room"}},
         {"create-room <room name>", {"adds an empty room"}},
         {"create-image-target", {"adds an image target with the next free handle"}},
     }},
    {"***** ASSET UNLOADING AND REMOVAL ******",
     25,
     Break::kEmptyAndDashes,
     {
         {"remove-selected-nodes", {"removes the selected nodes from the scene"}},
         {"remove-node <node ID>", {"removes a node of the room from the scene"}},
         {"remove-image-target <node ID>", {"removes the image target of that handle"}},
     }},
    {"***** SCENE MANIPULATION *****",
     25,
     Break::kEmptyAndDashes,
     {
         {"select-node <node ID>", {"adds a node to the selection"}},
         {"clear-selection", {"empties the selection"}},
         {"parent-node <child node ID> <parent node ID | null> <keep world transform>",
          {"moves the child under the parent (null: top level)", kKeepWorld1, kKeepWorld2,
           kKeepWorld3}},
         {"parent-selection <keep world transform>",
          {"groups the selected nodes", "Multiple selected nodes will parent all but the last",
           "selected nodes to the last selected node in the", "selection group.", kKeepWorld1, kKeepWorld2,
           kKeepWorld3}},
         {"set-node-shader <node ID> <sub mesh index> <shader ID or name>",
          {"sets the shader of one sub mesh of a mesh node"}},
         {"set-node-prop <node ID> <property> <value components>",
          {"sets a node's transform or name"}},
         {"set-mat-prop <material ID> <property> <value components>",
          {"sets a material's colors, textures or shininess"}},
         {"set-light-prop <light node ID> <property> <value components>",
          {"sets a light's type, color, range, intensity or angle"}},
         {"set-global-ambient <red> <green> <blue>", {"sets the global ambient light color"}},
         {"set-controls-headpose-follow <follow flag>", {"makes the input controller gizmos follow the head pose"}},
         {"set-hands-headpose-follow <follow flag>", {"makes the hand gesture gizmos follow the head pose"}},
     }},
};

// ---- The key-binding screen -----------------------------------------------------------

// Rows under an optional note line; an empty line follows each group but
// the screen's last.
struct KeyGroup {
    std::string_view note;  // empty: none
    std::initializer_list<Row> rows;
};

struct KeyBlock {
    std::string_view title;
    size_t mouseColumn;  // of the mouse rows' "- "; key rows use kKeyColumn
    std::initializer_list<KeyGroup> groups;
};

constexpr size_t kKeyColumn = 21;
constexpr std::string_view kMousePrefix = "Mouse";

const Row kShiftRow{"Shift", {"accelerate or 'run' key"}};
const Row kFocusRow{"F", {"focuses the camera on the selection"}};
const Row kGrappleRow{"G", {"turns the camera to look at the selection"}};
const Row kToTopDownRow{"2 [C]", {"enters 'topdown cam' mode"}};

const KeyBlock kKeyBlocks[] = {
    {"Dorvale Server Debug Key Bindings:",
     0,
     {{"",
       {
           {"Esc", {"closes the application (cancels a selection drag first)"}},
           {"Y", {"switches between scene and device view"}},
           {"M", {"toggles the device view camera's meshing frustum gizmo"}},
           {"V", {"toggles the device view camera's view frustum gizmo"}},
           {"B", {"toggles drawing of the mesh nodes' bounding boxes"}},
           {"H", {"toggles drawing of the gizmo nodes' bounding boxes"}},
           {"G", {"toggles drawing of the observed geometry grid"}},
           {"N", {"toggles drawing of the mesh nodes"}},
           {"T", {"toggles two-eye rendering of the device view camera"}},
       }}}},
    {"Dorvale Server Manipulation Key Bindings:",
     33,
     {{"*** The following are the manipulation controls, these work in all cam modes ***",
       {
           {"Q", {"selection manipulation mode none"}},
           {"W", {"selection manipulation mode move"}},
           {"E", {"selection manipulation mode rotate"}},
           {"R", {"selection manipulation mode scale"}},
           {"Z", {"switches the anchor mode between pivot and center"}},
           {"X", {"switches the reference mode between local and world"}},
           {"Del", {"deletes the selected objects"}},
           {"Shift", {"snaps the manipulation while held"}},
       }},
      {"",
       {
           {"Mouse left button press", {"selects the object under the cursor"}},
           {"Mouse left button press + ctrl", {"adds the object under the cursor"}},
       }}}},
    {"Dorvale Server Navigation Key Bindings:",
     34,
     {{"*** The following are the navigation controls in standard cam mode ***",
       {
           {"up", {"moves forward"}},
           {"down", {"moves backward"}},
           {"left", {"moves left"}},
           {"right", {"moves right"}},
           kShiftRow,
           kFocusRow,
           kGrappleRow,
           kToTopDownRow,
           {"Mouse left + alt", {"orbits around the pivot point"}},
           {"Mouse left + alt + super", {"pans the camera"}},
           {"Mouse left + alt + ctrl", {"zooms in/out"}},
           {"Mouse right button press + hold", {"enters 'fly cam' mode"}},
           {"Mouse right button release", {"leaves 'fly cam' mode"}},
           {"Mouse scroll wheel Y", {"zooms in/out"}},
           {"Mouse scroll wheel X", {"zooms in/out 3x faster"}},
       }},
      {"*** The following are the navigation controls in fly cam mode ***",
       {
           {"W [up]", {"moves forward"}},
           {"S [down]", {"moves backward"}},
           {"A [left]", {"moves left"}},
           {"D [right]", {"moves right"}},
           {"Q", {"moves down"}},
           {"E", {"moves up"}},
           {"alt + W", {"pitches up"}},
           {"alt + S", {"pitches down"}},
           {"alt + A", {"yaws left"}},
           {"alt + D", {"yaws right"}},
           {"alt + Q", {"rolls left"}},
           {"alt + E", {"rolls right"}},
           kShiftRow,
           kFocusRow,
           kGrappleRow,
           kToTopDownRow,
           {"Mouse drag", {"looks around"}},
           {"Mouse drag + alt", {"zooms in/out"}},
           {"Mouse right button release", {"leaves 'fly cam' mode"}},
       }},
      {"*** The following are the navigation controls in top-down cam mode ***",
       {
           {"W [up]", {"moves up the view"}},
           {"S [down]", {"moves down the view"}},
           {"A [left]", {"moves left"}},
           {"D [right]", {"moves right"}},
           {"Q", {"lowers the camera"}},
           {"E", {"raises the camera"}},
           kShiftRow,
           kFocusRow,
           kGrappleRow,
           {"2 [C]", {"enters 'standard/fly cam' mode"}},
           {"Mouse right button + drag", {"pans the view (with alt: zooms in/out)"}},
           {"Mouse middle button + drag", {"pans the view"}},
           {"Mouse scroll wheel Y", {"zooms in/out along the Y axis"}},
           {"Mouse scroll wheel X", {"zooms in/out along the Y axis 3x faster"}},
       }}}},
};

}  // namespace

void CLIProcessor::PrintHelp() {
    std::string screen;
    AppendDashLine(screen);
    screen += "Dorvale Server Input Commands:\n";
    AppendDashLine(screen);
    for (const HelpSection& section : kHelpSections) {
        if (section.before == Break::kEmptyAndDashes || section.before == Break::kEmptyOnly) {
            screen += '\n';
        }
        if (section.before == Break::kEmptyAndDashes || section.before == Break::kDashesOnly) {
            AppendDashLine(screen);
        }
        screen += section.title;
        screen += '\n';
        for (const Row& row : section.rows) {
            AppendRow(screen, row, section.column);
        }
    }
    screen += '\n';
    AppendDashLine(screen);
    Print(screen);
}

void CLIProcessor::PrintKeyBindings() {
    std::string screen;
    AppendDashLine(screen);
    for (const KeyBlock& block : kKeyBlocks) {
        screen += block.title;
        screen += '\n';
        AppendDashLine(screen);
        for (const KeyGroup& group : block.groups) {
            if (!group.note.empty()) {
                screen += group.note;
                screen += '\n';
            }
            for (const Row& row : group.rows) {
                const bool mouse = row.left.starts_with(kMousePrefix);
                AppendRow(screen, row, mouse ? block.mouseColumn : kKeyColumn);
            }
            screen += '\n';
        }
    }
    // The screen ends after its last row.
    screen.pop_back();
    Print(screen);
}

}  // namespace qv
