// Dispatch of one request to the handler bound to its type name.
#include <sparsedevice/asparsedevicecommandhandler.h>

#include <memory>

#include "hvx.pb.h"

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/messageregistry.h>
#include <messaging/zmqmessagemanager.h>

namespace qv::sd {

// The context fetched here for the server's address is the fallback that DecodeRequest uses as
// long as no pipe is set.
ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    m_messageContext = manager.GetMessageContext(manager.GetServerAddress());
}

// The lookup uses the exact type name, and an unknown one is answered with the generic hvx::Error,
// as no command is there to supply its own error answer. Otherwise the result is whatever the
// command's run returns.
bool ASparseDeviceCommandHandler::HandleCommand(AMessage* request) {
    const std::string typeName = request->GetTypeName();
    auto command = m_commands.find(typeName);
    if (command == m_commands.end()) {
        // The type name is the client's text: quoted as a log line quotes it,
        // in the log and in the answer.
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            m_pipe, FormatLogText("Received command [ %s ] with no associated handler.", typeName.c_str()));
    }
    // A request is acted upon only when it decodes whole as its type.
    return command->second.run(request);
}

// The same text goes to the log and to the client, and AnswerError picks the message type that
// carries it.
bool ASparseDeviceCommandHandler::AnswerUndecodableRequest(const std::string& typeName) {
    const std::string text = "failed to decode message: command type: " + typeName;
    LOG_ERROR("%s", text.c_str());
    return AnswerError(typeName, text);
}

// kWaitForeverMs puts no time limit on the send, so the calling thread may stay here until the
// pipe takes the answer.
bool ASparseDeviceCommandHandler::Answer(const google::protobuf::MessageLite& answer) {
    return MessageUtils::Send(m_pipe, answer, kWaitForeverMs, nullptr);
}

// A bound command shapes its own error answer; a type name without a binding falls back to
// hvx::Error.
bool ASparseDeviceCommandHandler::AnswerError(const std::string& typeName, const std::string& text) {
    auto command = m_commands.find(typeName);
    if (command == m_commands.end()) {
        return MessageUtils::SendError<hvx::Error>(m_pipe, text);
    }
    return command->second.answerError(text);
}

// The base class looks at nothing and returns an empty text, so it has no reason for a refusal to
// hand to AnswerRefusedRequest.
std::string ASparseDeviceCommandHandler::AdmitRequest(google::protobuf::MessageLite& /*request*/) {
    return std::string();
}

bool ASparseDeviceCommandHandler::AnswerRefusedRequest(const std::string& typeName, const std::string& text) {
    LOG_ERROR("Refused %s: %s", typeName.c_str(), text.c_str());
    return AnswerError(typeName, text);
}

// The function returned captures this and reads m_pipe only when it is called, so it uses the pipe
// set at that time and must not outlive the handler.
ASparseDeviceCommandHandler::ErrorAnswer ASparseDeviceCommandHandler::MakeHubErrorAnswer() {
    return [this](const std::string& text) { return MessageUtils::SendError<hvx::Error>(m_pipe, text); };
}

std::unique_ptr<google::protobuf::MessageLite> ASparseDeviceCommandHandler::DecodeAs(AMessage* request,
                                                                                  const std::string& typeName) const {
    // Null covers both a type name the registry creates nothing for and bytes that do not decode,
    // so a caller cannot tell the two apart. Otherwise the caller owns the message.
    std::unique_ptr<google::protobuf::MessageLite> decoded = MessageRegistry::Create(typeName);
    if (!decoded || !DecodeRequest(request, *decoded)) {
        return nullptr;
    }
    return decoded;
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& name) {
    return MessageUtils::SendError<hvx::Error>(m_pipe, "Command [ " + name + " ] is not implemented.");
}

bool ASparseDeviceCommandHandler::DecodeRequest(AMessage* request, google::protobuf::MessageLite& message) const {
    // The current pipe's own context comes first, then the one the constructor took. With neither,
    // decoding fails and nothing is dereferenced.
    AMessageContext* context = m_pipe != nullptr ? m_pipe->GetMessageContext() : m_messageContext;
    return context != nullptr && context->DecodeMessage(request, &message);
}

}  // namespace qv::sd
