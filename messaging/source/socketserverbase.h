// SocketServerBase: the ZeroMQ context, polled single-frame transfers and the
// big-endian helpers of the device socket-server protocol.
#pragma once

#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace qv {

class SocketServerBase {
public:
    // The context is borrowed and outlives this object.
    explicit SocketServerBase(zmq::context_t& zmqContext) : m_zmqContext(zmqContext) {}
    virtual ~SocketServerBase() = default;
    SocketServerBase(const SocketServerBase&) = delete;
    SocketServerBase& operator=(const SocketServerBase&) = delete;

    // Waits at most timeoutMs (negative: without limit) until the socket can
    // send (receive), then moves one frame. Not ready in time: timedOut
    // (may be null) is set, false. A poll error is logged.
    static bool Send(zmq::socket_t& socket, zmq::message_t& frame, int timeoutMs, bool* timedOut);
    static bool Recv(zmq::socket_t& socket, zmq::message_t& frame, int timeoutMs, bool* timedOut);

    // Unsigned, most significant byte first. The caller sizes the buffer.
    static void WriteUInt16(uint8_t* buffer, size_t offset, uint16_t value);
    static void WriteUInt32(uint8_t* buffer, size_t offset, uint32_t value);
    static uint16_t ReadUInt16(const uint8_t* buffer, size_t offset);
    static uint32_t ReadUInt32(const uint8_t* buffer, size_t offset);

    // "ZMQ_REQ" and the like; another number as its decimal text.
    static std::string SocketTypeName(int type);

protected:
    zmq::context_t& m_zmqContext;

private:
    static bool WaitFor(zmq::socket_t& socket, short events, int timeoutMs, bool* timedOut);
};

}  // namespace qv
