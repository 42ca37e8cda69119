// DorvaleServerCommandHandler: registration of the server's commands.
#include <dorvaleserver/commandhandlers/dorvaleservercommandhandler.h>

namespace qv {

bool DorvaleServerCommandHandler::RegisterHandlers(sd::CommandIndex&) {
    return true;
}

}  // namespace qv
