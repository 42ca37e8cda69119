// The console's screen formatter, the key-binding screen and the help
// group (the key-bindings command).
#include <dorvaleserver/console/consoleregistry.h>

#include "consolesupport.h"

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Builds console screens as text in a string, writes them to stdout in one go, and supplies the
// key-binding screen shown by the key-bindings command. PrintKeyBindings walks a constant table of
// blocks, groups and rows, lets AppendRow lay out each row as a label and a description, and
// passes the finished string to PrintScreen. The append functions only add to the caller's string,
// so nothing is visible until PrintScreen runs. RegisterHelpCommands connects the command word to
// this path.
void console::AppendDashLine(std::string& screen) {
    screen.append(kScreenWidth, '-');
    screen += '\n';
}

// Pads the label so that "- " starts at the 1-based position column, and indents further
// description lines to the text after it. With column 21 the width is 20: "Esc" gets 17 spaces,
// the dash sits at offset 20 and the text starts at offset 22. A label of 20 or more characters
// takes a line of its own. column must be at least 1, because the subtraction is unsigned, and
// lines needs at least one entry, because the line breaks come from the loop.
void console::AppendRow(std::string& screen, std::string_view left, std::span<const std::string_view> lines,
                        size_t column) {
    // "- " is never glued to the last word of the left column.
    const size_t width = column - 1;
    screen += left;
    if (left.size() < width) {
        screen.append(width - left.size(), ' ');
    } else {
        screen += '\n';
        screen.append(width, ' ');
    }
    screen += "- ";
    bool first = true;
    for (std::string_view line : lines) {
        if (!first) {
            screen.append(column + 1, ' ');
        }
        first = false;
        screen += line;
        screen += '\n';
    }
}

void console::PrintScreen(const std::string& screen) {
    // The length is passed explicitly, so a percent sign in the text has no special meaning. The
    // flush pushes the screen out even where stdout is fully buffered, as it usually is when
    // redirected to a file.
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
}

namespace {

using console::AppendDashLine;

// One row of the key-binding screen: the keys and their description lines.
struct Row {
    std::string_view left;
    // An initializer_list does not own its elements. The arrays behind these rows live as long as
    // the static tables below; a list taken from a temporary Row would dangle.
    std::initializer_list<std::string_view> lines;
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
    // Must exceed the block's longest mouse label by at least 2, or that label wraps onto its own
    // line. The 31 characters of "Mouse right button press + hold" with column 34 leave two spaces
    // before the dash.
    size_t mouseColumn;  // of the mouse rows' "- "; key rows use kKeyColumn
    std::initializer_list<KeyGroup> groups;
};

constexpr size_t kKeyColumn = 21;
// Compared with the start of the label, case included, so a new mouse row has to begin with
// exactly this word to line up with the others.
constexpr std::string_view kMousePrefix = "Mouse";

// Rows shared by several navigation groups. They are copied into kKeyBlocks, so they have to be
// defined before it: objects in one source file are initialised in order of definition.
const Row kShiftRow{"Shift", {"accelerate or 'run' key"}};
const Row kFocusRow{"F", {"focuses the camera on the selection"}};
const Row kGrappleRow{"G", {"turns the camera to look at the selection"}};
const Row kToTopDownRow{"2 [C]", {"enters 'topdown cam' mode"}};

// The order here is the order on screen. The first block can have mouse column 0 because none of
// its labels starts with kMousePrefix; a mouse row added there needs a real column, since
// AppendRow subtracts 1 from it.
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

void PrintKeyBindings() {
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
                // The label alone picks the column: in the navigation block "Mouse drag" is laid
                // out with 34 and "up" with 21.
                const bool mouse = row.left.starts_with(kMousePrefix);
                // The pointer and count form a span over the table's own array, so no description
                // text is copied before it is appended.
                console::AppendRow(screen, row.left, {row.lines.begin(), row.lines.size()},
                                   mouse ? block.mouseColumn : kKeyColumn);
            }
            // Separates the groups, and also a block from the title of the next. The one added
            // after the final group is the character that pop_back removes, which leaves the last
            // row's own line break in place.
            screen += '\n';
        }
    }
    // The screen ends after its last row.
    screen.pop_back();
    console::PrintScreen(screen);
}

}  // namespace

void console::RegisterHelpCommands(ConsoleRegistry& registry) {
    // The lambda only adapts the signature: the screen is constant, so the context is ignored.
    registry.Add({.section = ConsoleSection::kHelp,
                  .word = "key-bindings",
                  .help = {"prints the viewport's key and mouse bindings"},
                  .handler = [](ConsoleContext&) { PrintKeyBindings(); }});
}

}  // namespace qv
