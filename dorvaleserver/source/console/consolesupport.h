// What the console's command files share: the width of every printed table,
// the adding of one boolean setting to a settings request, and the look-ups
// of the scene objects that commands name by id (each reads the id from the
// command's arguments and logs why nothing was found).
#pragma once

#include <memory>
#include <string>

namespace qv {

namespace sd {
class SetDeviceConfiguration;
}

class CLIStream;
class DorvaleServer;
class Material;
class NodeBase;

namespace console {

constexpr int kTableWidth = 160;

void AddBoolSetting(sd::SetDeviceConfiguration& message, const std::string& name, bool value);

// The node of the scene (any graph) with the id read as "Node"; empty when
// the id is missing or malformed or no node has it.
std::shared_ptr<NodeBase> ReadNode(DorvaleServer& server, CLIStream& arguments);
// The material of the scene's resources with the id read as "Material";
// empty when the id is missing or malformed or no material has it.
std::shared_ptr<Material> ReadMaterial(DorvaleServer& server, CLIStream& arguments);

}  // namespace console
}  // namespace qv
