// The hub connection of shared-buffer channel endpoints.
#include <channels/sharedbufferhubclient.h>

#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/zmqmessagemanager.h>

namespace qv {

// Gets the request/reply client for the messaging server's address, or null when there is no
// message context for it. The channel name and id are joined without a separator: "Depth" and 7
// give "Depth7".
AMessagePipeRequestReply* CreateSharedBufferHubClient(const std::string& channelName, int32_t channelId) {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    const MessageAddress hubAddress = manager.GetServerAddress();
    AMessageContext* context = manager.GetMessageContext(hubAddress);
    if (context == nullptr) {
        return nullptr;
    }
    return context->GetPipeProvider()->GetRequestReplyClient(hubAddress, channelName + std::to_string(channelId));
}

}  // namespace qv
