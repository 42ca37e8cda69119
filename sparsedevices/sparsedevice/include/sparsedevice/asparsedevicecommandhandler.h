// ASparseDeviceCommandHandler: a device's table of request handlers keyed by
// the request's type name, and the dispatch of one request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include <messaging/messageutils.h>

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

// Created with new and handed to a device, which owns it and deletes it when
// the device is destroyed. Everything but construction runs on the device's
// thread: registration, dispatch and every per-command handler, which sends
// exactly one reply on the device's request/reply pipe and returns whether it
// went out.
class ASparseDeviceCommandHandler {
public:
    using CommandFunction = std::function<bool(AMessage*)>;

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
    // without acting on it. Here a qv.hvx.Error "failed to decode message:
    // command type: " + the type name; a handler whose requests carry error
    // messages of their own may answer with those instead.
    virtual bool AnswerUndecodableRequest(const std::string& typeName);
    // Answers with the standard not-implemented qv.hvx.Error (not logged);
    // name is the per-command handler's name ("OnQVPlanesCreate").
    bool NotImplemented(const std::string& name);

    // Where every reply of this handler goes; set by the device before
    // RegisterHandlers. Not owned.
    void SetPipe(AMessagePipeRequestReply* pipe) { m_pipe = pipe; }
    AMessagePipeRequestReply* GetPipe() const { return m_pipe; }
    SparseDevice* GetDevice() const { return m_device; }
    AMessageContext* GetMessageContext() const { return m_messageContext; }
    // Type names of the commands this handler dispatches, in byte order.
    const std::map<std::string, CommandFunction>& GetCommands() const { return m_commands; }

protected:
    // Registers one command: its type name goes into the device's index with
    // this handler's index (replacing an earlier value) and into the
    // handler's table bound to method, replacing an earlier binding. A virtual
    // method is called through the virtual table, so an override runs.
    template <ProtoMessage Request, typename Handler>
    void RegisterCommand(CommandIndex& commandIndex, int32_t handlerIndex, bool (Handler::*method)(AMessage*)) {
        const std::string typeName = Request::default_instance().GetTypeName();
        commandIndex[typeName] = handlerIndex;
        Handler* self = static_cast<Handler*>(this);
        m_commands[typeName] = [self, method](AMessage* request) { return (self->*method)(request); };
    }

    // Decodes the request with the pipe's message context (the handler's own
    // when no pipe is set).
    bool DecodeRequest(AMessage* request, google::protobuf::MessageLite& message) const;

private:
    std::map<std::string, CommandFunction> m_commands;
    AMessageContext* m_messageContext = nullptr;
    AMessagePipeRequestReply* m_pipe = nullptr;
    SparseDevice* m_device = nullptr;
};

}  // namespace qv::sd
