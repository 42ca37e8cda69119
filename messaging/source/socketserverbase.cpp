// Polled transfers and byte-order helpers of the socket-server protocol.
#include "socketserverbase.h"
#include "tsanhandover.h"

#include <cerrno>
#include <chrono>

#include <logging/logger.h>

namespace qv {

// Polls one socket for the requested events and reports whether they arrived. Send and Recv both
// come through here, and the flag is cleared first, so a false return with timedOut still false
// means the poll itself failed rather than ran out of time.
bool SocketServerBase::WaitFor(zmq::socket_t& socket, short events, int timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    zmq_pollitem_t item{socket.handle(), 0, events, 0};
    int ready = zmq_poll(&item, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) {
        LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }
    if (ready == 0 || (item.revents & events) == 0) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

bool SocketServerBase::Send(zmq::socket_t& socket, zmq::message_t& frame, int timeoutMs, bool* timedOut) {
    if (!WaitFor(socket, ZMQ_POLLOUT, timeoutMs, timedOut)) {
        return false;
    }
    // Runs before the send, because after a successful zmq_msg_send the frame's content belongs to
    // ZeroMQ and the message is left empty.
    detail::ReleaseFrameToPeer(frame);
    return zmq_msg_send(frame.handle(), socket.handle(), ZMQ_DONTWAIT) >= 0;
}

bool SocketServerBase::Recv(zmq::socket_t& socket, zmq::message_t& frame, int timeoutMs, bool* timedOut) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once on the steady clock, so wall-clock changes cannot stretch it and
    // repeated waits share one budget. With 1000 ms, a wake-up at 300 ms that yields no message
    // leaves about 700 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int remainingMs = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // An expired deadline becomes 0, never a negative number, which WaitFor would take as
            // waiting without limit.
            remainingMs = left > 0 ? static_cast<int>(left) : 0;
        }
        if (!WaitFor(socket, ZMQ_POLLIN, remainingMs, timedOut)) {
            return false;
        }
        if (zmq_msg_recv(frame.handle(), socket.handle(), ZMQ_DONTWAIT) >= 0) {
            detail::AcquireFrameFromPeer(frame);
            return true;
        }
        // The socket may have dropped what woke the poll (a reply to an
        // earlier request); wait on for the rest of the time.
        if (zmq_errno() != EAGAIN) {
            // A receive error other than EAGAIN ends the wait with timedOut false, since the
            // successful poll just cleared it.
            return false;
        }
    }
}

// For example, 0x1234 is stored as 0x12 at offset and 0x34 after it.
void SocketServerBase::WriteUInt16(uint8_t* buffer, size_t offset, uint16_t value) {
    buffer[offset] = static_cast<uint8_t>(value >> 8);
    buffer[offset + 1] = static_cast<uint8_t>(value);
}

void SocketServerBase::WriteUInt32(uint8_t* buffer, size_t offset, uint32_t value) {
    buffer[offset] = static_cast<uint8_t>(value >> 24);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 16);
    buffer[offset + 2] = static_cast<uint8_t>(value >> 8);
    buffer[offset + 3] = static_cast<uint8_t>(value);
}

uint16_t SocketServerBase::ReadUInt16(const uint8_t* buffer, size_t offset) {
    return static_cast<uint16_t>((buffer[offset] << 8) | buffer[offset + 1]);
}

uint32_t SocketServerBase::ReadUInt32(const uint8_t* buffer, size_t offset) {
    // Each byte is widened to 32 unsigned bits before shifting; a plain uint8_t would promote to
    // signed int, and a top byte of 0x80 or more would shift into the sign bit.
    return (static_cast<uint32_t>(buffer[offset]) << 24) | (static_cast<uint32_t>(buffer[offset + 1]) << 16) |
           (static_cast<uint32_t>(buffer[offset + 2]) << 8) | static_cast<uint32_t>(buffer[offset + 3]);
}

std::string SocketServerBase::SocketTypeName(int type) {
    // The index is the ZeroMQ constant itself, from ZMQ_PAIR at 0 to ZMQ_STREAM at 11, so the
    // order must not change. Type 3 gives "ZMQ_REQ", while 12 gives "12".
    static const char* const kNames[] = {"ZMQ_PAIR", "ZMQ_PUB",  "ZMQ_SUB",  "ZMQ_REQ",  "ZMQ_REP",   "ZMQ_DEALER",
                                         "ZMQ_ROUTER", "ZMQ_PULL", "ZMQ_PUSH", "ZMQ_XPUB", "ZMQ_XSUB", "ZMQ_STREAM"};
    if (type >= 0 && type < static_cast<int>(std::size(kNames))) {
        return kNames[type];
    }
    return std::to_string(type);
}

}  // namespace qv
