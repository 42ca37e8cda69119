// ASparseDeviceCommandHandler: a device's table of request handlers keyed by
// the request's type name, their registration, and the dispatch of one
// request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <messaging/messageutils.h>
#include <sparsedevice/requesttexts.h>

namespace qv {
class AMessage;
class AMessageContext;
class AMessagePipeRequestReply;
}  // namespace qv

namespace qv::sd {

class SparseDevice;

// The device's index from request type name to handler index.
using CommandIndex = std::unordered_map<std::string, int32_t>;

// Fixed handler indexes: each handler class writes its own into the command
// index, and the device keeps the handler at that index. When two handlers
// register one type name, the higher index receives it.
constexpr int32_t kGenericCommandHandlerIndex = 0;
constexpr int32_t kDeviceKindCommandHandlerIndex = 1;

// A request type whose Error carries a text (error_message, or error in the
// generic device requests). Requests with no Error, or with an Error of
// other fields only, are refused with qv.hvx.Error.
template <typename Request>
concept HasTextError = requires(typename Request::Error error) { error.set_error_message(std::string()); } ||
                       requires(typename Request::Error error) { error.set_error(std::string()); };

// Created with new and handed to a device, which owns it and deletes it when
// the device is destroyed. Everything but construction runs on the device's
// thread: registration, dispatch and every per-command handler, which sends
// exactly one reply on the device's request/reply pipe and returns whether it
// went out. The tables are written by RegisterHandlers and read by dispatch,
// both on that thread, so they take no lock.
//
// Adding a command to a handler class Foo takes one line in its
// RegisterHandlers:
//
//     RegisterCommand<sd::GetThing>(commandIndex, kDeviceKindCommandHandlerIndex, &Foo::OnGetThing);
//
// with the handler declared as
//
//     bool OnGetThing(const sd::GetThing& request);
//
// The request reaches the handler decoded (once, here); a request that does
// not decode whole is answered through AnswerUndecodableRequest and the
// handler is not called, nor is it for a request with a text longer than
// the process's bound (AdmitRequestTexts, requesttexts.h; raw commands too)
// or one AdmitRequest refuses. The handler answers with Answer or
// AnswerError.
// What is registered is what GetCommands lists, so a test of the command
// table walks the registration and nothing is listed twice by hand.
class ASparseDeviceCommandHandler {
public:
    using CommandFunction = std::function<bool(AMessage*)>;
    using ErrorAnswer = std::function<bool(const std::string& text)>;

    // One registered command.
    struct Command {
        // Decodes the request and calls the handler (typed commands), or
        // checks that it decodes and hands it on undecoded (raw commands).
        CommandFunction run;
        // Sends the command's error answer with a text: the request's own
        // Error when it carries a text, else qv.hvx.Error.
        ErrorAnswer answerError;
        // Whether the handler takes the decoded request.
        bool typed = false;
    };

    // Takes the message context of the hub's address from the process-wide
    // message manager (null when the transport cannot start).
    ASparseDeviceCommandHandler();
    virtual ~ASparseDeviceCommandHandler() = default;
    ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
    ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;

    // A derived handler that keeps a pointer of its own device kind overrides
    // this and then calls the base version. The device is not owned.
    virtual void SetDevice(SparseDevice* device) { m_device = device; }
    // Enters every command of the handler into the device's index and into
    // the handler's own table (RegisterCommand); true when done.
    virtual bool RegisterHandlers(CommandIndex& commandIndex) = 0;
    // A device kind calls it on its handler when the hub reports that the
    // shim device has unregistered; handlers that keep per-client state drop
    // it here.
    virtual void OnShimUnregistered() {}

    // Dispatches one request, which stays the caller's. A request of a type
    // this handler does not know is answered with a qv.hvx.Error naming the
    // type, a request whose payload does not decode as its type through
    // AnswerUndecodableRequest; the result is then whether that answer went
    // out.
    bool HandleCommand(AMessage* request);
    // Answers a request whose payload does not decode whole as its type,
    // without acting on it, with the text "failed to decode message: command
    // type: " + the type name (logged as an error). A typed command answers
    // with its own error (AnswerError); a raw one with qv.hvx.Error.
    virtual bool AnswerUndecodableRequest(const std::string& typeName);
    // Answers a request that AdmitRequest refused with text, without acting
    // on it: logged as an error, answered through AnswerError.
    virtual bool AnswerRefusedRequest(const std::string& typeName, const std::string& text);
    // Answers with the standard not-implemented qv.hvx.Error (not logged);
    // name is the per-command handler's name ("OnQVPlanesCreate").
    bool NotImplemented(const std::string& name);

    // Where every reply of this handler goes; set by the device before
    // RegisterHandlers. Not owned.
    void SetPipe(AMessagePipeRequestReply* pipe) { m_pipe = pipe; }
    AMessagePipeRequestReply* GetPipe() const { return m_pipe; }
    SparseDevice* GetDevice() const { return m_device; }
    AMessageContext* GetMessageContext() const { return m_messageContext; }
    // The commands this handler dispatches, by type name in byte order.
    const std::map<std::string, Command>& GetCommands() const { return m_commands; }

    // Sends answer (a reply or an error) on the device's pipe without
    // time-out; whether it went out.
    bool Answer(const google::protobuf::MessageLite& answer);
    // Sends the error answer of the command typeName with text: the one its
    // registration chose, qv.hvx.Error for a type not registered here.
    bool AnswerError(const std::string& typeName, const std::string& text);

protected:
    // Registers one typed command: its type name goes into the device's index
    // with handlerIndex (replacing an earlier value) and into the handler's
    // table bound to method (replacing an earlier binding). Dispatch decodes
    // the request once and calls method with it; the request is the
    // dispatcher's and lives for the call only. A virtual method is called
    // through the virtual table, so an override runs.
    template <ProtoMessage Request, typename Handler>
    void RegisterCommand(CommandIndex& commandIndex, int32_t handlerIndex, bool (Handler::*method)(const Request&)) {
        Handler* self = static_cast<Handler*>(this);
        RegisterCommand<Request>(commandIndex, handlerIndex,
                                 [self, method](const Request& request) { return (self->*method)(request); });
    }

    // The same with any callable as the handler (a lambda that binds what
    // the handler acts on, say).
    template <ProtoMessage Request>
    void RegisterCommand(CommandIndex& commandIndex, int32_t handlerIndex,
                         std::function<bool(const Request&)> handler) {
        const std::string typeName = Request::default_instance().GetTypeName();
        commandIndex[typeName] = handlerIndex;
        Command command;
        command.typed = true;
        command.run = [this, handler = std::move(handler), typeName](AMessage* message) {
            Request request;
            if (!DecodeRequest(message, request)) {
                return AnswerUndecodableRequest(typeName);
            }
            if (std::string refusal = AdmitRequestTexts(request); !refusal.empty()) {
                return AnswerRefusedRequest(typeName, refusal);
            }
            if (std::string refusal = AdmitRequest(request); !refusal.empty()) {
                return AnswerRefusedRequest(typeName, refusal);
            }
            return handler(request);
        };
        command.answerError = MakeErrorAnswer<Request>();
        m_commands[typeName] = std::move(command);
    }

    // Registers one raw command, whose handler decodes the request itself.
    // Dispatch checks first that the request decodes whole as its type and
    // that its texts are within the bound; the command's errors are
    // qv.hvx.Error.
    template <ProtoMessage Request, typename Handler>
    void RegisterCommand(CommandIndex& commandIndex, int32_t handlerIndex, bool (Handler::*method)(AMessage*)) {
        const std::string typeName = Request::default_instance().GetTypeName();
        commandIndex[typeName] = handlerIndex;
        Handler* self = static_cast<Handler*>(this);
        Command command;
        command.run = [this, self, method, typeName](AMessage* request) {
            std::unique_ptr<google::protobuf::MessageLite> decoded = DecodeAs(request, typeName);
            if (!decoded) {
                return AnswerUndecodableRequest(typeName);
            }
            if (std::string refusal = AdmitRequestTexts(*decoded); !refusal.empty()) {
                return AnswerRefusedRequest(typeName, refusal);
            }
            return (self->*method)(request);
        };
        command.answerError = MakeHubErrorAnswer();
        m_commands[typeName] = std::move(command);
    }

    // Decodes the request with the pipe's message context (the handler's own
    // when no pipe is set).
    bool DecodeRequest(AMessage* request, google::protobuf::MessageLite& message) const;

    // Runs on every typed request once it decoded whole, before its handler,
    // and may change the request's values in place (the handler gets the
    // changed request). Returns "" to hand the request on, else the text it
    // is refused with: then the handler is not called and the request is
    // answered through AnswerRefusedRequest. The base hands every request
    // on.
    virtual std::string AdmitRequest(google::protobuf::MessageLite& request);

private:
    template <ProtoMessage Request>
    ErrorAnswer MakeErrorAnswer() {
        if constexpr (HasTextError<Request>) {
            return [this](const std::string& text) {
                return MessageUtils::SendError<typename Request::Error>(m_pipe, text);
            };
        } else {
            return MakeHubErrorAnswer();
        }
    }
    ErrorAnswer MakeHubErrorAnswer();
    // The request decoded whole as the registered message typeName; empty
    // when it does not decode so.
    std::unique_ptr<google::protobuf::MessageLite> DecodeAs(AMessage* request, const std::string& typeName) const;

    std::map<std::string, Command> m_commands;
    AMessageContext* m_messageContext = nullptr;
    AMessagePipeRequestReply* m_pipe = nullptr;
    SparseDevice* m_device = nullptr;
};

}  // namespace qv::sd
