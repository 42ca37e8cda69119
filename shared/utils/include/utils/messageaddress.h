// Endpoint addresses of the messaging transport and the hub, and a finder of
// free local TCP ports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A messaging endpoint: a kind, an address text and an optional logical name.
// Text form "KIND:address" or "KIND:address?name". The default value (kind
// NONE, empty texts) is the empty address: there is no address. An address
// with a name is logical and must be resolved by the transport before use.
struct MessageAddress {
    enum Kind : int32_t {
        NONE = 0,
        LOOPBACK = 1,  // in-process endpoint name ("default")
        SOCKET = 2,    // "host:port"
        IPC = 3,       // inter-process endpoint name
    };

    MessageAddress() = default;
    MessageAddress(Kind kind, const std::string& address, const std::string& name)
        : address(address), kind(kind), name(name) {}

    // The same kind and address with the given logical name.
    MessageAddress WithName(const std::string& name) const;

    // The empty address when the text has no ':'; the empty address and an
    // error when the text before the first ':' is not one of the four kind
    // texts (upper case). The first '?' ends the address; the name may hold
    // any character.
    static MessageAddress FromString(const std::string& text);
    // A kind outside the four is written as its decimal number.
    std::string ToString() const;

    // The port of a concrete SOCKET address (atoi of the text after the last
    // ':'), else -1.
    int GetPort() const;

    bool operator==(const MessageAddress& other) const = default;

    std::string address;
    Kind kind = NONE;
    std::string name;
};

namespace qv {

// Binds an IPv4 TCP socket to 127.0.0.1 port 0, reads the port the system
// chose and closes the socket: the port was free at the moment of the probe
// only. False (and *port 0) after one error line.
bool GetEphemeralPort(int* port);

// Whether something accepts a TCP connection at a SOCKET address
// ("host:port"), tried on each address the host resolves to within timeoutMs
// in all; the connection is closed at once. Other kinds, whose endpoints are
// no TCP ports, count as reachable. False with outReason ("Connection
// refused", "no connection within 1000 ms", "the host cannot be resolved:
// ...") when none took it. Logs nothing. givesWay, when given, is asked
// about every kAcceptsConnectionsLookMs while a connection is awaited (on
// the calling thread): true gives the probe up at once, false with
// outReason "the probe was given up".
constexpr int64_t kAcceptsConnectionsLookMs = 50;
bool AcceptsConnections(const MessageAddress& address, int64_t timeoutMs, std::string& outReason,
                        const std::function<bool()>& givesWay = nullptr);

}  // namespace qv
