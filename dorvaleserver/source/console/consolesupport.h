// What the console's command files share: the width of every printed table,
// the adding of one boolean setting to a settings request, the look-ups of
// the scene objects that commands name by id (each reads the id from the
// command's arguments and logs why nothing was found), and the formatter of
// the help and key-binding screens.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv {

namespace sd {
class SetDeviceConfiguration;
}

class CLIStream;
class ICommandHost;
class Material;
class NodeBase;

namespace console {

constexpr int kTableWidth = 160;

void AddBoolSetting(sd::SetDeviceConfiguration& message, const std::string& name, bool value);

// The node of the scene (any graph) with the id read as "Node"; empty when
// the id is missing or malformed or no node has it.
std::shared_ptr<NodeBase> ReadNode(ICommandHost& server, CLIStream& arguments);
// The material of the scene's resources with the id read as "Material";
// empty when the id is missing or malformed or no material has it.
std::shared_ptr<Material> ReadMaterial(ICommandHost& server, CLIStream& arguments);

// ---- Screens (80 columns) ----------------------------------------------------------

constexpr size_t kScreenWidth = 80;

void AppendDashLine(std::string& screen);
// One row: the left column, then "- " and the description at column
// (counting from 1): a left column that ends before it, with a blank to
// spare, is padded up to it; one that reaches it stands alone with the
// description on the next line. The description lines after the first are
// indented to the text of the first.
void AppendRow(std::string& screen, std::string_view left, std::span<const std::string_view> lines, size_t column);
// Writes screen to standard output and flushes it.
void PrintScreen(const std::string& screen);

}  // namespace console
}  // namespace qv
