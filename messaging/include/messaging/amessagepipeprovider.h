// Hands out, caches and disposes of the pipes of one hub address.
#pragma once

#include <string>

#include <utils/messageaddress.h>

namespace qv {

class AMessageContext;
class AMessagePipe;
class AMessagePipeRequestReply;
class AMessagePipeEventSender;
class AMessagePipeEventListener;
class RemoteDeviceHandler;

// A pipe is named by a logical address and a pipe name; the same pair gives
// the same pipe until it is disposed of. The provider owns every pipe it hands
// out: callers hold plain pointers and never delete them. Every Get returns
// null on failure, already logged.
class AMessagePipeProvider {
public:
    virtual ~AMessagePipeProvider() = default;

    // Disposes of every pipe and forgets every port chosen for a logical name.
    virtual void Cleanup() = 0;
    virtual AMessageContext* GetMessageContext() const = 0;
    virtual RemoteDeviceHandler* GetRemoteDeviceHandler() const = 0;
    // The concrete address of a logical one (a free port is picked for a new
    // logical SOCKET name; forceNew picks another), or the empty address.
    virtual MessageAddress Resolve(const MessageAddress& address, bool forceNew) = 0;
    // A REP socket bound to the resolved address.
    virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address, const std::string& name) = 0;
    // A REQ socket connected to the resolved address.
    virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address, const std::string& name) = 0;
    // A PUB socket, connected (connect true) or bound.
    virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& name,
                                                    bool connect) = 0;
    // A SUB socket, connected (connect true) or bound.
    virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& name,
                                                        bool connect) = 0;
    // Closes the pipe's socket and deletes the pipe.
    virtual void DisposePipe(AMessagePipe* pipe) = 0;
    // Makes every cached pipe fail its sends and receives; they stay cached.
    virtual void InvalidatePipes() = 0;
};

}  // namespace qv
