// What the test clients of the device kinds share besides the connection:
// the hub's broadcast of channel samples and finding a device that serves.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "hvxrequests.pb.h"

#include "zmqclient.h"

namespace qv::testclient {

// How long a sample may take to come through the hub.
constexpr int kBroadcastWaitMs = 5000;
// Attempts, 100 ms apart, to find a device and get its first answer.
constexpr int kFindAttempts = 100;

// One channel sample from the broadcast: the header frame holds the event's
// type name, NUL, the channel name, NUL and the channel id; the payload frame
// the encoded event.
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
        return Next(sample, kBroadcastWaitMs);
    }

    // The next sample of the type on the channel, within timeoutMs.
    bool NextOf(const std::string& typeName, const std::string& channelName, Sample& sample, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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
            if (!NextOf("qv.ch.HelloDataEvent", name, sample, kBroadcastWaitMs)) {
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

inline std::string BroadcastEndpoint(zmq::context_t& context, const std::string& hubEndpoint, const char* sender) {
    Connection hub(context, hubEndpoint, sender);
    qv::hvx::GetServerDataEventBroadcastAddress request;
    qv::hvx::GetServerDataEventBroadcastAddress::Reply reply;
    return hub.Call(request, reply) ? Endpoint(reply.address()) : "";
}


}  // namespace qv::testclient
