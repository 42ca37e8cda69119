// Wire messages of the ZeroMQ pipes, the event header layout and time-out
// conversion for zmq_poll.
#include "zmqmessagingimpl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <typeinfo>

#include <utils/hexdump.h>

namespace qv {

std::ostream& operator<<(std::ostream& stream, const AMessage& message) { return stream << message.ToString(); }

// The two message kinds of this library are found by their exact type: a
// cast across the hierarchy costs hundreds of instructions, which every
// event through the hub's relay would pay several times.
ZMQPayload* GetZmqPayload(AMessage* message) {
    if (message == nullptr) {
        return nullptr;
    }
    if (typeid(*message) == typeid(ZMQChannelMessage)) {
        return static_cast<ZMQChannelMessage*>(message);
    }
    if (typeid(*message) == typeid(ZMQMessage)) {
        return static_cast<ZMQMessage*>(message);
    }
    return dynamic_cast<ZMQPayload*>(message);
}

const ZMQPayload* GetZmqPayload(const AMessage* message) { return GetZmqPayload(const_cast<AMessage*>(message)); }

ZMQChannelMessage* GetZmqChannelMessage(AMessage* message) {
    if (message != nullptr && typeid(*message) == typeid(ZMQChannelMessage)) {
        return static_cast<ZMQChannelMessage*>(message);
    }
    return dynamic_cast<ZMQChannelMessage*>(message);
}

std::string DumpFrame(const zmq::message_t& frame) {
    return HexDump(static_cast<const uint8_t*>(frame.data()), frame.size());
}

std::string ZMQMessage::ToString() const {
    std::ostringstream text;
    text << static_cast<const void*>(this) << ": (" << m_typeName << ")\n\t" << DumpFrame(GetPayload());
    return text.str();
}

std::string ZMQChannelMessage::ToString() const {
    std::ostringstream text;
    text << static_cast<const void*>(this) << ": (" << m_typeName << ") -> " << m_channelName << " : "
         << m_channelId << "\n\t" << DumpFrame(GetPayload());
    return text.str();
}

namespace {

// Whether the frame is the header BuildEventHeader makes of these.
bool IsHeaderOf(const zmq::message_t& frame, const std::string& typeName, const std::string& channelName,
                int32_t channelId) {
    if (frame.size() != typeName.size() + channelName.size() + 6) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(frame.data());
    const char* channel = bytes + typeName.size() + 1;
    const auto* id = reinterpret_cast<const uint8_t*>(channel + channelName.size() + 1);
    const uint32_t idBits = static_cast<uint32_t>(channelId);
    return std::equal(typeName.begin(), typeName.end(), bytes) && bytes[typeName.size()] == '\0' &&
           std::equal(channelName.begin(), channelName.end(), channel) && channel[channelName.size()] == '\0' &&
           id[0] == (idBits & 0xFF) && id[1] == ((idBits >> 8) & 0xFF) && id[2] == ((idBits >> 16) & 0xFF) &&
           id[3] == (idBits >> 24);
}

}  // namespace

bool ZMQChannelMessage::ReadHeader(zmq::message_t&& header) {
    // A message that receives event after event of one channel mostly meets
    // the header it holds the fields of: compared, it is not parsed again.
    if (!(m_fieldsParsed && IsHeaderOf(header, m_typeName, m_channelName, m_channelId))) {
        // A header that fails to parse may have set some fields already:
        // they no longer state the header kept.
        m_fieldsParsed = false;
        if (!ParseEventHeader(static_cast<const uint8_t*>(header.data()), header.size(), m_typeName, m_channelName,
                              m_channelId)) {
            return false;
        }
    }
    m_fieldsParsed = true;
    m_header = std::move(header);
    return true;
}

zmq::message_t ZMQChannelMessage::TakeHeader() {
    // Compared, unless no setter was called since the receive: a caller may
    // change a field and change it back.
    if (m_header.size() > 0 && (m_fieldsParsed || IsHeaderOf(m_header, m_typeName, m_channelName, m_channelId))) {
        return std::move(m_header);
    }
    m_header.rebuild();
    return BuildEventHeader(m_typeName, m_channelName, m_channelId);
}

zmq::message_t BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t channelId) {
    zmq::message_t header(typeName.size() + channelName.size() + 6);
    auto* out = static_cast<char*>(header.data());
    out = std::copy(typeName.begin(), typeName.end(), out);
    *out++ = '\0';
    out = std::copy(channelName.begin(), channelName.end(), out);
    *out++ = '\0';
    const uint32_t id = static_cast<uint32_t>(channelId);
    for (int shift = 0; shift < 32; shift += 8) {
        *out++ = static_cast<char>((id >> shift) & 0xFF);
    }
    return header;
}

bool ParseEventHeader(const uint8_t* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& channelId) {
    const auto* begin = reinterpret_cast<const char*>(data);
    const auto* end = begin + size;
    const auto* typeEnd = static_cast<const char*>(std::memchr(begin, '\0', size));
    if (typeEnd == nullptr) {
        return false;
    }
    const char* channelBegin = typeEnd + 1;
    const auto* channelEnd =
        static_cast<const char*>(std::memchr(channelBegin, '\0', static_cast<size_t>(end - channelBegin)));
    if (channelEnd == nullptr || end - (channelEnd + 1) != 4) {
        return false;
    }
    const auto* id = reinterpret_cast<const uint8_t*>(channelEnd + 1);
    typeName.assign(begin, typeEnd);
    channelName.assign(channelBegin, channelEnd);
    channelId = static_cast<int32_t>(static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                                     static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24);
    return true;
}

long ToPollTimeout(int64_t timeoutMs) {
    if (timeoutMs < 0 || timeoutMs == kWaitForeverMs) {
        return -1;
    }
    // Longer waits than ~24 days are never asked for; they wait the longest
    // time zmq_poll can express.
    return timeoutMs > INT32_MAX ? INT32_MAX : static_cast<long>(timeoutMs);
}

}  // namespace qv
