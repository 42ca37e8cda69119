// The remote-device handler.
#include <messaging/remotedevicehandler.h>

namespace qv {

RemoteDeviceHandler::~RemoteDeviceHandler() { RemoveAllClients(); }

void RemoteDeviceHandler::RemoveAllClients() {}

}  // namespace qv
