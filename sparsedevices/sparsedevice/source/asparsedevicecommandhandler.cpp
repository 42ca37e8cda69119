// Dispatch of one request to the handler bound to its type name.
#include <sparsedevice/asparsedevicecommandhandler.h>

#include <memory>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/messageregistry.h>
#include <messaging/zmqmessagemanager.h>

namespace qv::sd {

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    m_messageContext = manager.GetMessageContext(manager.GetServerAddress());
}

bool ASparseDeviceCommandHandler::HandleCommand(AMessage* request) {
    const std::string typeName = request->GetTypeName();
    auto command = m_commands.find(typeName);
    if (command == m_commands.end()) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            m_pipe, "Received command [ " + typeName + " ] with no associated handler.");
    }
    // A request is acted upon only when it decodes whole as its type; the
    // handler then decodes it again into its own message.
    std::unique_ptr<google::protobuf::MessageLite> decoded = MessageRegistry::Create(typeName);
    if (!decoded || !DecodeRequest(request, *decoded)) {
        return AnswerUndecodableRequest(typeName);
    }
    return command->second(request);
}

bool ASparseDeviceCommandHandler::AnswerUndecodableRequest(const std::string& typeName) {
    return MessageUtils::SendErrorAndLog<hvx::Error>(m_pipe, "failed to decode message: command type: " + typeName);
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& name) {
    return MessageUtils::SendError<hvx::Error>(m_pipe, "Command [ " + name + " ] is not implemented.");
}

bool ASparseDeviceCommandHandler::DecodeRequest(AMessage* request, google::protobuf::MessageLite& message) const {
    AMessageContext* context = m_pipe != nullptr ? m_pipe->GetMessageContext() : m_messageContext;
    return context != nullptr && context->DecodeMessage(request, &message);
}

}  // namespace qv::sd
