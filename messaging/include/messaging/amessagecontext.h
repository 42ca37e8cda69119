// The codec between protocol messages and wire messages for one hub address,
// and the owner of that address's pipe provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <messaging/amessagepipeprovider.h>
#include <utils/messageaddress.h>

namespace google::protobuf {
class MessageLite;
}

namespace qv {

class AMessage;
class AMessageReader;

using ReceivedMessages = std::list<std::pair<AMessageReader*, AMessage*>>;

// Kept by the message manager, one per hub address, shared by every thread
// that talks to that hub. EncodeMessage and DecodeMessage touch only their
// arguments and may run on several threads at once.
class AMessageContext {
public:
    // Deletes the pipe provider, which closes every pipe of the address.
    virtual ~AMessageContext();
    AMessageContext(const AMessageContext&) = delete;
    AMessageContext& operator=(const AMessageContext&) = delete;

    const MessageAddress& GetServerAddress() const { return m_serverAddress; }
    // Owned by the context; never null once the context is built.
    AMessagePipeProvider* GetPipeProvider() const { return m_pipeProvider.get(); }

    // Fills protoMessage from the payload only when the wire message's type
    // name equals the protocol message's (byte for byte) and the payload
    // parses whole. Logs nothing itself.
    virtual bool DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite* protoMessage) = 0;
    // Replaces the payload with the encoding. Does not set the type name.
    // A message with a required field unset is refused; the payload is kept.
    virtual bool EncodeMessage(const google::protobuf::MessageLite* protoMessage, AMessage* wireMessage) = 0;
    // Makes bytes (one whole encoded message) the payload. The context may
    // share them with the transport instead of copying them, so they must not
    // change afterwards. The base passes them through a carrier message and
    // EncodeMessage. Does not set the type name.
    virtual bool EncodeBytes(std::shared_ptr<const std::string> bytes, AMessage* wireMessage);
    // Waits until a reader has data or the time-out passes, then drains every
    // reader that has data into received (messages owned by the caller). A
    // time-out is a true result with an empty list. Runs on the thread that
    // owns the readers.
    virtual bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received,
                             int64_t timeoutMs, bool* timedOut) = 0;
    // Waits until a reader has a message or timeoutNs nanoseconds passed,
    // receiving nothing; ready (may be null) gets, in the readers' order,
    // whether each has a message. The wait keeps to the microsecond. Returns
    // the number of ready readers (0: time-out), or -1 when the readers cannot
    // be waited on (none given, one of another transport, invalidated); the
    // base context can wait on none. The wait also ends, with the count of
    // ready readers (maybe 0), once wakeDescriptor (-1: none) is readable;
    // it is not read here. Runs on the thread that owns the readers.
    virtual int WaitForReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                               std::vector<bool>* ready, int wakeDescriptor = -1);
    // WaitForReaders for readers the caller has read until each refused a
    // receive without waiting (none has a message now), as a relay loop
    // does after every pass: waits without first asking each reader for its
    // state, which costs system calls per reader, and marks in woken each
    // reader that something reached since (it may still hold no message:
    // read it until empty again). A reader never read that way must not be
    // waited on here, since what reached it before may not wake the wait.
    // Returns the number of woken readers, or -1 as WaitForReaders does;
    // wakeDescriptor ends the wait as it ends WaitForReaders'.
    virtual int WaitForEmptiedReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                                      std::vector<bool>& woken, int wakeDescriptor = -1);

    // Set when the hub of this address is known to be gone (its heartbeat
    // stopped): every client pipe of the context then gives up a wait for an
    // answer at once, so that a shutdown never waits on a dead or frozen hub.
    // Cleared when an application registers anew. Any thread.
    void SetServerLost(bool lost) { m_serverLost.store(lost); }
    bool IsServerLost() const { return m_serverLost.load(); }

    // Once the application that talks to this hub stops while a hub that
    // answers may no longer be taken for granted (it stops during its
    // start), a wait of a client pipe gives the hub graceNs to answer,
    // counted from stopNs or from the wait's own start when that came later;
    // a wait still unanswered then marks the hub lost, as above. A hub that
    // answers in time is never cut short, so the devices that started still
    // leave it in order. stopNs is on the run clock (utils/runclock.h) in nanoseconds; 0
    // lifts the limit. Any thread.
    void LimitWaitsAfterStop(int64_t stopNs, int64_t graceNs) {
        m_stopGraceNs.store(graceNs);
        m_stopNs.store(stopNs);
    }
    // True when the hub is lost, or when a wait begun at waitBeganNs (run
    // clock) has waited past the limit after a stop; the hub is then marked
    // lost. The client pipes' waits ask it between their slices.
    bool GiveUpWaitBegunAt(int64_t waitBeganNs);

protected:
    explicit AMessageContext(const MessageAddress& serverAddress) : m_serverAddress(serverAddress) {}
    void SetPipeProvider(std::unique_ptr<AMessagePipeProvider> pipeProvider);

private:
    MessageAddress m_serverAddress;
    std::unique_ptr<AMessagePipeProvider> m_pipeProvider;
    std::atomic<bool> m_serverLost{false};
    std::atomic<int64_t> m_stopNs{0};
    std::atomic<int64_t> m_stopGraceNs{0};
};

}  // namespace qv
