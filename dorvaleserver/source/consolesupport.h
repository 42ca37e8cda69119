// Look-ups of the scene objects that console commands name by id: each reads
// the id from the command's arguments and logs why nothing was found.
#pragma once

#include <memory>

namespace qv {

class CLIStream;
class DorvaleServer;
class Material;
class NodeBase;

namespace console {

// The node of the scene (any graph) with the id read as "Node"; empty when
// the id is missing or malformed or no node has it.
std::shared_ptr<NodeBase> ReadNode(DorvaleServer& server, CLIStream& arguments);
// The material of the scene's resources with the id read as "Material";
// empty when the id is missing or malformed or no material has it.
std::shared_ptr<Material> ReadMaterial(DorvaleServer& server, CLIStream& arguments);

}  // namespace console
}  // namespace qv
