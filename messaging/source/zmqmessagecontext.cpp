// The message context: protocol messages to and from wire payloads, and
// polling many readers at once.
#include "zmqmessagingimpl.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <google/protobuf/message_lite.h>

#include "hvx.pb.h"

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <systemcalls/interruptedcall.h>
#include <utils/runclock.h>

namespace qv {

// Turns protobuf objects into ZeroMQ frames and back, and lets one thread wait on several pipes.
// The base class supplies failing waits, a slower way to encode ready-made bytes and the decision
// to abandon a wait after a stop; the ZeroMQ class overrides the waits and the encoding. Encoders
// replace the payload of a wire message, and DecodeMessage reads it back once the type names
// agree. PollReaders receives the messages itself, while WaitForReaders and WaitForEmptiedReaders
// only report which readers to receive from, the latter relying on the caller having emptied them
// first. The ZeroMQ context is held by reference and must outlive this object.
AMessageContext::~AMessageContext() = default;

// A context without a wait of its own reports -1, which the ZeroMQ override uses for failure, and
// not 0, which there means that no message came. The cleared list keeps a caller from acting on
// results of an earlier wait.
int AMessageContext::WaitForReaders(const std::vector<AMessageReader*>& /*readers*/, int64_t /*timeoutNs*/,
                                    std::vector<bool>* ready, int /*wakeDescriptor*/) {
    if (ready != nullptr) {
        ready->clear();
    }
    return -1;
}

int AMessageContext::WaitForEmptiedReaders(const std::vector<AMessageReader*>& /*readers*/, int64_t /*timeoutNs*/,
                                           std::vector<bool>& woken, int /*wakeDescriptor*/) {
    woken.clear();
    return -1;
}

// The bytes go through the virtual EncodeMessage, so a derived context's encoder fills the frame.
// Null or malformed bytes fail before wireMessage is touched.
bool AMessageContext::EncodeBytes(std::shared_ptr<const std::string> bytes, AMessage* wireMessage) {
    // A message of no fields keeps every field it reads as an unknown one
    // and writes them back unchanged.
    hvx::Empty carrier;
    return bytes != nullptr && carrier.ParseFromString(*bytes) && EncodeMessage(&carrier, wireMessage);
}

// The grace period runs from the later of the stop and the start of the wait, so a wait begun
// after the stop still gets its full grace. With a stop at 10 s, a wait begun at 12 s and a grace
// of 500 ms, the answer turns true at 12.5 s. A stop time of 0 means no stop was asked for.
// waitBeganNs must come from RunClock, or the difference means nothing.
bool AMessageContext::GiveUpWaitBegunAt(int64_t waitBeganNs) {
    if (m_serverLost.load()) {
        return true;
    }
    const int64_t stopNs = m_stopNs.load();
    if (stopNs == 0) {
        return false;
    }
    const int64_t nowNs = RunClock::now().time_since_epoch().count();
    if (nowNs - std::max(stopNs, waitBeganNs) < m_stopGraceNs.load()) {
        return false;
    }
    // The verdict is kept: later calls return true at the first check, without a grace period of
    // their own.
    m_serverLost.store(true);
    return true;
}

void AMessageContext::SetPipeProvider(std::unique_ptr<AMessagePipeProvider> pipeProvider) {
    m_pipeProvider = std::move(pipeProvider);
}

ZMQMessageContext::ZMQMessageContext(const MessageAddress& serverAddress, zmq::context_t& zmqContext)
    : AMessageContext(serverAddress), m_zmqContext(zmqContext) {
    SetPipeProvider(std::make_unique<ZMQMessagePipeProvider>(this));
}

// The base deletes the provider, closing every socket of this address while
// the ZeroMQ context is still there.
ZMQMessageContext::~ZMQMessageContext() = default;

// Protobuf bytes do not carry their type, and those of another message may well parse without an
// error, so the type names must be equal before the payload is read.
bool ZMQMessageContext::DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite* protoMessage) {
    if (wireMessage == nullptr || protoMessage == nullptr) {
        return false;
    }
    const ZMQPayload* payload = GetZmqPayload(wireMessage);
    if (payload == nullptr || wireMessage->GetTypeName() != MessageUtils::TypeNameOf(*protoMessage)) {
        return false;
    }
    const zmq::message_t& frame = payload->GetPayload();
    // ParseFromArray takes its size as an int; a larger frame would be cut or turn negative in the
    // cast.
    if (frame.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    return protoMessage->ParseFromArray(frame.data(), static_cast<int>(frame.size()));
}

// Fills only the payload; the type name that DecodeMessage compares stays as wireMessage had it.
// The old payload is replaced last, so a failed call leaves it as it was.
bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite* protoMessage, AMessage* wireMessage) {
    ZMQPayload* payload = GetZmqPayload(wireMessage);
    if (wireMessage == nullptr || payload == nullptr) {
        LOG_ERROR("wireMessage is null");
        return false;
    }
    if (protoMessage == nullptr) {
        LOG_ERROR("protoMessage is null");
        return false;
    }
    // A message lacking a required field is refused here, since the receiver's parse would fail on
    // it.
    if (!protoMessage->IsInitialized()) {
        LOG_ERROR("protoMessage '%s' is not initialized", protoMessage->GetTypeName().c_str());
        return false;
    }
    // The message must not change between this measurement and the write below: the frame gets
    // exactly this size, and the write does not check for its end.
    const size_t size = protoMessage->ByteSizeLong();
    if (size > static_cast<size_t>(INT32_MAX)) {
        LOG_ERROR("protoMessage '%s' is too large to encode (%zu bytes)", protoMessage->GetTypeName().c_str(), size);
        return false;
    }
    zmq::message_t frame(size);
    // ByteSizeLong above left the sizes this write uses: the message is
    // measured once, not again as SerializeToArray would.
    protoMessage->SerializeWithCachedSizesToArray(static_cast<uint8_t*>(frame.data()));
    payload->GetPayload() = std::move(frame);
    return true;
}

bool ZMQMessageContext::EncodeBytes(std::shared_ptr<const std::string> bytes, AMessage* wireMessage) {
    ZMQPayload* payload = GetZmqPayload(wireMessage);
    if (payload == nullptr || bytes == nullptr) {
        LOG_ERROR("EncodeBytes failed, %s", payload == nullptr ? "wireMessage is not a transport message" : "no bytes");
        return false;
    }
    if (bytes->size() > static_cast<size_t>(INT32_MAX)) {
        LOG_ERROR("EncodeBytes failed, %zu bytes are too many for one message", bytes->size());
        return false;
    }
    // Small contents, empty ones included, are copied, which spares the heap-allocated reference
    // and the release callback used below.
    if (bytes->size() <= kCopiedBytesMax) {
        payload->GetPayload() = zmq::message_t(bytes->data(), bytes->size());
        return true;
    }
    // The frame holds a reference to the bytes until ZeroMQ releases it, on
    // whichever thread lets go of the message last.
    using SharedBytes = std::shared_ptr<const std::string>;
    // The heap copy of the shared pointer keeps the string alive while the frame points into it.
    // The callback gets it back as its hint and deletes it. The string may have other holders, so
    // the frame's bytes must not be written to, although ZeroMQ takes them as non-const.
    auto* reference = new SharedBytes(std::move(bytes));
    void* data = const_cast<char*>((*reference)->data());
    const size_t size = (*reference)->size();
    try {
        payload->GetPayload() = zmq::message_t(
            data, size, [](void* /*data*/, void* hint) { delete static_cast<SharedBytes*>(hint); }, reference);
    } catch (const zmq::error_t& error) {
        // The constructor threw, so no frame took over the reference and the callback will not
        // run.
        delete reference;
        LOG_ERROR("EncodeBytes failed, %s", error.what());
        return false;
    }
    return true;
}

// Waits once, then empties each readable reader into received. A wait that runs out also returns
// true, with received empty; false means that no reader could be polled or that zmq_poll failed.
bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received,
                                    int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    received.clear();

    std::vector<zmq_pollitem_t> items;
    std::vector<AMessageReader*> polled;
    items.reserve(readers.size());
    polled.reserve(readers.size());
    for (AMessageReader* reader : readers) {
        auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        if (pipe == nullptr) {
            LOG_WARNING("Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
            continue;
        }
        void* socket = pipe->GetSocket().handle();
        bool seen = false;
        for (const zmq_pollitem_t& item : items) {
            seen = seen || item.socket == socket;
        }
        // Readers may share a socket. It is polled once, for the first of them in the list, and
        // that reader receives whatever arrives. items and polled grow together, so one index
        // serves both.
        if (seen) {
            continue;
        }
        items.push_back(zmq_pollitem_t{socket, 0, ZMQ_POLLIN, 0});
        polled.push_back(reader);
    }
    if (items.empty()) {
        return false;
    }

    if (zmq_poll(items.data(), static_cast<int>(items.size()), ToPollTimeout(timeoutMs)) < 0) {
        LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // A timeout of 0 keeps the emptying from blocking; the first null ends it.
        while (AMessage* message = polled[i]->ReceiveNext(0, nullptr)) {
            received.emplace_back(polled[i], message);
        }
    }
    return true;
}

// Returns how many readers have a message, 0 when the time ran out or only the wake descriptor
// fired, and -1 on failure. Nothing is received here. A negative timeout counts as 0, unlike in
// PollReaders, where it waits forever.
int ZMQMessageContext::WaitForReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                                      std::vector<bool>* ready, int wakeDescriptor) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(timeoutNs, 0));
    if (ready != nullptr) {
        ready->assign(readers.size(), false);
    }
    // zmq_poll counts in whole milliseconds, which would stretch a wait of a
    // fraction of one (a device at its unlimited rate) to a millisecond or
    // more. Each socket's notification descriptor is waited on instead, with
    // the socket's own event state read before every wait: reading it is
    // what re-arms the descriptor, so no message slips between the two.
    std::vector<void*> sockets;
    std::vector<pollfd> descriptors;
    sockets.reserve(readers.size());
    descriptors.reserve(readers.size());
    for (AMessageReader* reader : readers) {
        auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        // One unusable reader fails the whole wait. Skipping it would shift the indexes that
        // readers, sockets and ready share.
        if (pipe == nullptr || reader->IsInvalid()) {
            return -1;
        }
        void* socket = pipe->GetSocket().handle();
        int descriptor = -1;
        size_t size = sizeof(descriptor);
        if (zmq_getsockopt(socket, ZMQ_FD, &descriptor, &size) != 0) {
            LOG_ERROR("WaitForReaders failed, no descriptor for %s: %s", reader->GetAddress().ToString().c_str(),
                      zmq_strerror(zmq_errno()));
            return -1;
        }
        sockets.push_back(socket);
        descriptors.push_back(pollfd{descriptor, POLLIN, 0});
    }
    if (sockets.empty()) {
        return -1;
    }
    // Placed last, so the sockets keep their indexes and back() finds it. It is only polled, not
    // read, so emptying it is left to the caller.
    if (wakeDescriptor >= 0) {
        descriptors.push_back(pollfd{wakeDescriptor, POLLIN, 0});
    }
    bool woken = false;
    // The sockets are checked before the first sleep, so a timeout of 0 still finds waiting
    // messages. A descriptor can also become readable without a message to receive; the loop then
    // sleeps again for the rest of the time.
    for (;;) {
        int count = 0;
        for (size_t i = 0; i < sockets.size(); ++i) {
            int events = 0;
            size_t size = sizeof(events);
            if (zmq_getsockopt(sockets[i], ZMQ_EVENTS, &events, &size) != 0) {
                LOG_ERROR("WaitForReaders failed, no events of %s: %s", readers[i]->GetAddress().ToString().c_str(),
                          zmq_strerror(zmq_errno()));
                return -1;
            }
            if ((events & ZMQ_POLLIN) != 0) {
                ++count;
                if (ready != nullptr) {
                    (*ready)[i] = true;
                }
            }
        }
        const int64_t remainingNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (count > 0 || woken || remainingNs <= 0) {
            return count;
        }
        const auto polled = RetryInterrupted("ppoll", [&] {
            // Computed inside the call, so a repeated ppoll waits only for what is left until the
            // deadline.
            const int64_t leftNs =
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
            const timespec wait{static_cast<time_t>(leftNs / 1'000'000'000), static_cast<long>(leftNs % 1'000'000'000)};
            return ppoll(descriptors.data(), descriptors.size(), &wait, nullptr);
        });
        if (polled.Failed()) {
            LOG_ERROR("WaitForReaders failed, %s", polled.ErrorText().c_str());
            return -1;
        }
        // The sockets' states are read once more before returning.
        woken = wakeDescriptor >= 0 && (descriptors.back().revents & POLLIN) != 0;
    }
}

// Each reader must have been received from until it was empty; a message already waiting may not
// wake this call. A woken reader may still have nothing to receive, as the sockets' event states
// are not read here.
int ZMQMessageContext::WaitForEmptiedReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                                             std::vector<bool>& woken, int wakeDescriptor) {
    woken.assign(readers.size(), false);
    // A socket's notification descriptor turns readable when a command
    // reaches it; a receive that found the socket empty took every command
    // before, and a message arriving after it sends one. So the descriptors
    // alone tell which sockets may have something new.
    // Kept for their capacity, per thread: a relay waits once per pass.
    thread_local std::vector<pollfd> descriptors;
    // The list still holds the descriptors of this thread's previous call, which may belong to
    // other readers.
    descriptors.clear();
    for (AMessageReader* reader : readers) {
        auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        if (pipe == nullptr || reader->IsInvalid()) {
            return -1;
        }
        int descriptor = -1;
        size_t size = sizeof(descriptor);
        if (zmq_getsockopt(pipe->GetSocket().handle(), ZMQ_FD, &descriptor, &size) != 0) {
            LOG_ERROR("WaitForEmptiedReaders failed, no descriptor for %s: %s",
                      reader->GetAddress().ToString().c_str(), zmq_strerror(zmq_errno()));
            return -1;
        }
        descriptors.push_back(pollfd{descriptor, POLLIN, 0});
    }
    if (descriptors.empty()) {
        return -1;
    }
    if (wakeDescriptor >= 0) {
        descriptors.push_back(pollfd{wakeDescriptor, POLLIN, 0});
    }
    const int64_t waitNs = std::max<int64_t>(timeoutNs, 0);
    // ppoll wants seconds and nanoseconds apart: 2,500,000,000 ns become 2 s and 500,000,000 ns.
    const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
    const auto polled =
        RetryInterrupted("ppoll", [&] { return ppoll(descriptors.data(), descriptors.size(), &wait, nullptr); });
    if (polled.Failed()) {
        LOG_ERROR("WaitForEmptiedReaders failed, %s", polled.ErrorText().c_str());
        return -1;
    }
    int wokenCount = 0;
    // Runs over the readers, not the descriptors, so the wake descriptor at the end is not
    // counted; if it alone fired, the result is 0.
    for (size_t i = 0; i < readers.size(); ++i) {
        woken[i] = (descriptors[i].revents & POLLIN) != 0;
        wokenCount += woken[i] ? 1 : 0;
    }
    return wokenCount;
}

}  // namespace qv
