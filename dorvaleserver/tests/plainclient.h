// What the plain test clients share: the hub's address form turned into a
// ZeroMQ endpoint, and one request/reply exchange in the transport's framing.
// Plain ZeroMQ and the protocol messages only: the clients share no code with
// the server.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "hvx.pb.h"

namespace plainclient {

constexpr int kTimeoutMs = 10000;
// "SOCKET:host:port" as "tcp://host:port"; empty for another form.
inline std::string Endpoint(const std::string& address) {
    const std::string socketKind = "SOCKET:";
    if (address.compare(0, socketKind.size(), socketKind) == 0) {
        return "tcp://" + address.substr(socketKind.size());
    }
    return "";
}

// One request/reply exchange in the transport's framing: the sender's name,
// the request's type name, the encoded request; the answer the same way.
class Connection {
public:
    Connection(zmq::context_t& context, const std::string& endpoint, const std::string& senderName)
        : m_socket(context, zmq::socket_type::req), m_senderName(senderName) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
        m_socket.set(zmq::sockopt::sndtimeo, kTimeoutMs);
        m_socket.connect(endpoint);
    }

    // False when nothing came back in time; a request socket is then of no
    // further use.
    bool Exchange(const google::protobuf::MessageLite& request, std::string& answerType, std::string& answer) {
        const std::string payload = request.SerializePartialAsString();
        const std::vector<std::string> frames = {m_senderName, request.GetTypeName(), payload};
        for (size_t i = 0; i < frames.size(); ++i) {
            const zmq::send_flags flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            if (!m_socket.send(zmq::buffer(frames[i]), flags)) {
                return false;
            }
        }
        std::vector<std::string> received;
        do {
            zmq::message_t frame;
            if (!m_socket.recv(frame)) {
                return false;
            }
            received.push_back(frame.to_string());
        } while (m_socket.get(zmq::sockopt::rcvmore));
        if (received.size() != 3) {
            return false;
        }
        answerType = received[1];
        answer = received[2];
        return true;
    }

    // Sends request and decodes the answer into expected; false, printed,
    // when the answer is of another type or does not decode.
    bool Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& expected) {
        std::string answerType;
        std::string answer;
        if (!Exchange(request, answerType, answer)) {
            std::fprintf(stderr, "%s: no answer\n", request.GetTypeName().c_str());
            return false;
        }
        if (answerType != expected.GetTypeName()) {
            qv::hvx::Error error;
            std::fprintf(stderr, "%s: answered %s %s\n", request.GetTypeName().c_str(), answerType.c_str(),
                         error.ParseFromString(answer) ? error.error().c_str() : "");
            return false;
        }
        if (!expected.ParseFromString(answer)) {
            std::fprintf(stderr, "%s: undecodable %s\n", request.GetTypeName().c_str(), answerType.c_str());
            return false;
        }
        return true;
    }

private:
    zmq::socket_t m_socket;
    std::string m_senderName;
};

}  // namespace plainclient
