// The process-wide entry point of the messaging transport: where the hub is,
// and which message context serves a hub address.
#pragma once

#include <utils/messageaddress.h>

namespace qv {

class AMessageContext;

class AMessageManager {
public:
    // Deletes every context (closing every pipe) and ends the transport's
    // ZeroMQ context; a later GetMessageContext starts afresh.
    virtual void Cleanup() = 0;
    virtual ~AMessageManager() = default;

    // LOOPBACK:default
    virtual MessageAddress GetLoopbackAddress() const = 0;
    // QV_HVX_ADDRESS, else the one registered hub, else the default.
    virtual MessageAddress GetServerAddress() const = 0;
    // SOCKET:localhost:17975
    virtual MessageAddress GetDefaultServerAddress() const = 0;
    // The empty address.
    virtual MessageAddress GetNullAddress() const = 0;
    // The context of the hub address, created on first use; the manager keeps
    // it. Null when the transport cannot start, already logged.
    virtual AMessageContext* GetMessageContext(const MessageAddress& serverAddress) = 0;
    // The context of the hub address or null; creates nothing.
    virtual AMessageContext* FindMessageContext(const MessageAddress& serverAddress) const = 0;
};

}  // namespace qv
