// The pipe interfaces callers hold: readers, writers, request/reply pipes,
// event senders and event listeners. Pipes are owned by their provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include <utils/messageaddress.h>

namespace qv {

class AMessage;
class AChannelMessage;
class AMessageContext;

// Time-outs are milliseconds. 0 does not wait; kWaitForeverMs waits as long
// as the socket allows (a request/reply socket gives up after 60000 ms); any
// other value polls for at most that long.
constexpr int64_t kWaitForeverMs = std::numeric_limits<int64_t>::max();

// Every pipe belongs to the thread that created it. Use from another thread
// works but is noted at trace level.
class AMessagePipe {
public:
    virtual ~AMessagePipe() = default;

    // Borrowed; the context outlives its pipes.
    virtual AMessageContext* GetMessageContext() const = 0;
    // The concrete address the socket was connected or bound to.
    virtual const MessageAddress& GetAddress() const = 0;

    // Once set (by the provider's InvalidatePipes, from any thread) every send
    // and receive fails at once. Never cleared.
    void Invalidate() { m_invalid.store(true, std::memory_order_relaxed); }
    bool IsInvalid() const { return m_invalid.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_invalid{false};
};

class AMessageReader : public virtual AMessagePipe {
public:
    // The next message, owned by the caller, or null on time-out or failure.
    // timedOut (may be null) tells a time-out from a failure.
    virtual AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessageWriter : public virtual AMessagePipe {
public:
    // A new empty message owned by the caller.
    virtual AMessage* CreateMessage() = 0;
    // The caller keeps the message; after a successful send its payload is
    // empty.
    virtual bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) = 0;
};

// Client side (REQ) or server side (REP): sends and receives strictly
// alternate.
class AMessagePipeRequestReply : public AMessageReader, public AMessageWriter {
public:
    AMessagePipeRequestReply(AMessageContext* messageContext, const MessageAddress& address, const std::string& name)
        : m_messageContext(messageContext), m_address(address), m_name(name) {}

    AMessageContext* GetMessageContext() const override { return m_messageContext; }
    const MessageAddress& GetAddress() const override { return m_address; }

    // The first frame of every message this pipe sends.
    const std::string& GetRoute() const { return m_route; }
    void SetRoute(const std::string& route) { m_route = route; }
    // The name under which the provider caches the pipe.
    const std::string& GetName() const { return m_name; }

private:
    AMessageContext* m_messageContext;
    MessageAddress m_address;
    std::string m_route;
    std::string m_name;
};

class AMessagePipeEventListener : public AMessageReader {
public:
    AMessagePipeEventListener(AMessageContext* messageContext, const MessageAddress& address)
        : m_messageContext(messageContext), m_address(address) {}

    AMessageContext* GetMessageContext() const override { return m_messageContext; }
    const MessageAddress& GetAddress() const override { return m_address; }

    // Receives the events whose header begins with the prefix: a type name
    // ("qv.hvx.ServerHeartbeat") or a package ("qv.hvx"). Nothing arrives
    // before the first subscription. False when the socket refuses it.
    virtual bool Subscribe(const std::string& prefix) = 0;

    // As ReceiveNext, into an event the caller keeps: one an event sender
    // made (CreateChannelMessage) or a listener received. Its type, channel
    // and payload are replaced and its storage reused, so that a loop that
    // takes many events (and may send each on, see SendNext) allocates no
    // message per event. False on time-out or failure, the event unchanged.
    virtual bool ReceiveInto(AChannelMessage& event, int64_t timeoutMs, bool* timedOut) = 0;

private:
    AMessageContext* m_messageContext;
    MessageAddress m_address;
};

class AMessagePipeEventSender : public AMessageWriter {
public:
    AMessagePipeEventSender(AMessageContext* messageContext, const MessageAddress& address)
        : m_messageContext(messageContext), m_address(address) {}

    AMessageContext* GetMessageContext() const override { return m_messageContext; }
    const MessageAddress& GetAddress() const override { return m_address; }

    // A new empty event owned by the caller. SendNext accepts these and the
    // events a listener of the same transport received.
    virtual AChannelMessage* CreateChannelMessage() = 0;

    // A sender publishes at once and never waits for its subscribers. Each
    // subscriber has a queue of its own: up to 1,000 events in the sending
    // process (of which 500 are sure room: the sender learns of what a
    // subscriber took in 500 events at a time), what the connection buffers,
    // and 1,000 more in the subscriber's process. An event that finds a
    // subscriber's queue full goes to the others and is lost for that one,
    // as are the events after it until it has taken in part of its queue;
    // SendNext succeeds all the same. How often an event found a full queue
    // since the sender was made (the events lost after it are not seen
    // here). Any thread.
    virtual uint64_t GetFullQueueCount() const = 0;

private:
    AMessageContext* m_messageContext;
    MessageAddress m_address;
};

}  // namespace qv
