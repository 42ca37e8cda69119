// What the test clients share: the hub's address forms and one
// request/reply connection in the transport's framing, on plain ZeroMQ
// sockets and the protocol messages (no code of the server).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <utilstestsupport/testwaits.h>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

namespace qv::testclient {

inline const int kTimeoutMs = static_cast<int>(qv::test::ScaledWaitMs(10000));

// The number of polls 100 ms apart that fill a wait of waitMs, scaled in
// sanitizer builds like every other wait of the tests.
inline int PollsOver(int64_t waitMs) {
    return static_cast<int>(qv::test::ScaledWaitMs(waitMs) / 100);
}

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

// How long a channel sample may take to come through the hub.
inline const int kSampleWaitMs = static_cast<int>(qv::test::ScaledWaitMs(5000));

// One channel sample from the hub's broadcast: the header frame holds the
// event's type name, NUL, the channel name, NUL and the channel id; the
// payload frame the encoded event.
struct Sample {
    std::string typeName;
    std::string channelName;
    std::string payload;
};

// The hub's broadcast of every device's channel samples.
class Broadcast {
public:
    Broadcast(zmq::context_t& context, const std::string& endpoint) : m_socket(context, zmq::socket_type::sub) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::subscribe, "qv.");
        m_socket.connect(endpoint);
    }

    // Waits until something arrives (the hub's hellos come every heartbeat),
    // so that no later sample is lost to the subscription's start.
    bool WaitUntilConnected() {
        Sample sample;
        return Next(sample, kSampleWaitMs);
    }

    // The next sample of the type on the channel, within timeoutMs.
    bool NextOf(const std::string& typeName, const std::string& channelName, Sample& sample, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qv::test::ScaledWaitMs(timeoutMs));
        while (std::chrono::steady_clock::now() < deadline) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (!Next(sample, left)) {
                return false;
            }
            if (sample.typeName == typeName && sample.channelName == channelName) {
                return true;
            }
        }
        return false;
    }

    // Waits for the hello of each channel: the hub relays the device's
    // samples from then on (one sent before the hub listens to the device is
    // lost, as with any publisher).
    bool WaitForHellos(const std::vector<std::string>& channelNames) {
        for (const std::string& name : channelNames) {
            Sample sample;
            if (!NextOf("qv.ch.HelloDataEvent", name, sample, kSampleWaitMs)) {
                return false;
            }
        }
        return true;
    }

    // Drops what arrived so far.
    void Drain() {
        Sample sample;
        while (Next(sample, 0)) {
        }
    }

private:
    bool Next(Sample& sample, int timeoutMs) {
        zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) {
            return false;
        }
        std::vector<std::string> frames;
        do {
            zmq::message_t frame;
            if (!m_socket.recv(frame)) {
                return false;
            }
            frames.push_back(frame.to_string());
        } while (m_socket.get(zmq::sockopt::rcvmore));
        sample = Sample();
        const std::string& header = frames.front();
        const size_t typeEnd = header.find('\0');
        sample.typeName = header.substr(0, typeEnd);
        if (typeEnd != std::string::npos) {
            const size_t channelEnd = header.find('\0', typeEnd + 1);
            sample.channelName = header.substr(typeEnd + 1, channelEnd - typeEnd - 1);
        }
        if (frames.size() > 1) {
            sample.payload = frames.back();
        }
        return true;
    }

    zmq::socket_t m_socket;
};

// The address of the hub's broadcast; empty when the hub gives none.
inline std::string BroadcastEndpoint(Connection& hub) {
    qv::hvx::GetServerDataEventBroadcastAddress request;
    qv::hvx::GetServerDataEventBroadcastAddress::Reply reply;
    return hub.Call(request, reply) ? Endpoint(reply.address()) : "";
}


// The address of the hub's broadcast, asked on a connection of its own.
inline std::string BroadcastEndpoint(zmq::context_t& context, const std::string& hubEndpoint, const char* sender) {
    Connection hub(context, hubEndpoint, sender);
    return BroadcastEndpoint(hub);
}

// Attempts, 100 ms apart, to find a device and get its first answer.
constexpr int kFindAttempts = 100;

// The device's request/reply endpoint, once it answers probe.
inline std::string FindDevice(zmq::context_t& context, const std::string& hubEndpoint, const char* sender,
                              const std::string& name, const google::protobuf::MessageLite& probe,
                              const std::string& probeReply) {
    std::string endpoint;
    for (int attempt = 0; attempt < kFindAttempts && endpoint.empty(); ++attempt) {
        Connection hub(context, hubEndpoint, sender);
        qv::hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name(name);
        request.set_flag(false);
        qv::hvx::GetDeviceRequestReplyAddress::Reply reply;
        if (hub.Call(request, reply)) {
            endpoint = Endpoint(reply.address());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (endpoint.empty()) {
        return "";
    }
    for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
        Connection device(context, endpoint, sender);
        std::string answerType;
        std::string answer;
        if (!device.Exchange(probe, answerType, answer)) {
            return "";
        }
        if (answerType == probeReply) {
            return endpoint;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

}  // namespace qv::testclient
