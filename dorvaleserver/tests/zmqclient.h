// What the test clients share: the hub's address forms and one
// request/reply connection in the transport's framing, on plain ZeroMQ
// sockets and the protocol messages (no code of the server).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "hvx.pb.h"

namespace qv::testclient {

constexpr int kTimeoutMs = 10000;

// "tcp://host:port" of a hub address "SOCKET:host:port"; empty for any other.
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
    // sender names the client in the request's first frame.
    Connection(zmq::context_t& context, const std::string& endpoint, const char* sender)
        : m_socket(context, zmq::socket_type::req), m_sender(sender) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
        m_socket.set(zmq::sockopt::sndtimeo, kTimeoutMs);
        m_socket.connect(endpoint);
    }

    // False when nothing came back in time; a request socket is then of no
    // further use.
    bool Exchange(const google::protobuf::MessageLite& request, std::string& answerType, std::string& answer) {
        const std::string payload = request.SerializePartialAsString();
        const std::vector<std::string> frames = {m_sender, request.GetTypeName(), payload};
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
    std::string m_sender;
};

}  // namespace qv::testclient
