// dorvale-handclient: a client of the hand-tracking device that shares no
// code with the server: plain ZeroMQ sockets, the protocol messages and the
// key-point manifest read with jsoncpp. It creates the hand tracker, puts the
// left hand in the Fist pose, then checks what the hub broadcasts: exactly
// one hand-state sample, and on the left key-point channel, pass after pass,
// the Fist key points of the manifest; finally it reads the left hand back.
// Exit code 0 when everything was as expected; otherwise the first
// difference is printed.
//
// Usage: dorvale-handclient <hub address> <device name> <key-point manifest>
// The hub address is in the hub's own form ("SOCKET:localhost:5555").
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <zmq.hpp>

#include "channels.pb.h"
#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include "zmqclient.h"

namespace {

using qv::testclient::Connection;
using qv::testclient::Endpoint;
using qv::testclient::kTimeoutMs;

constexpr const char* kSender = "dorvale-handclient";

// Polls 100 ms apart while the device may not serve its commands yet.
const int kFirstAnswerAttempts = qv::testclient::PollsOver(10000);
// How long the broadcast is watched after the hand was set.
constexpr int kWatchMs = 2000;
// At a device rate of 30 passes a second, far fewer than the passes seen.
constexpr int kMinKeypointSamples = 5;
constexpr uint64_t kTrackerHandle = 6;

int Fail(const std::string& what) {
    std::fprintf(stderr, "dorvale-handclient: %s\n", what.c_str());
    return 1;
}

// One broadcast event: header "type\0channel\0" + 4-byte channel id, then
// the encoded event.
struct Event {
    std::string typeName;
    std::string channelName;
    std::string payload;
};

bool ReceiveEvent(zmq::socket_t& socket, Event& event) {
    zmq::message_t header;
    zmq::message_t payload;
    if (!socket.recv(header) || !header.more() || !socket.recv(payload)) {
        return false;
    }
    const char* begin = static_cast<const char*>(header.data());
    const size_t size = header.size();
    const char* typeEnd = static_cast<const char*>(std::memchr(begin, '\0', size));
    if (typeEnd == nullptr) {
        return false;
    }
    const char* channelEnd = static_cast<const char*>(std::memchr(typeEnd + 1, '\0', size - (typeEnd + 1 - begin)));
    if (channelEnd == nullptr) {
        return false;
    }
    event.typeName.assign(begin, typeEnd);
    event.channelName.assign(typeEnd + 1, channelEnd);
    event.payload = payload.to_string();
    return true;
}

// The Fist key points of the left hand, in metres, by index: the manifest's
// position (x, y, z) is ((x - 0.25) / 10, y / 10, z / 10).
bool ReadFist(const std::string& path, std::map<uint32_t, std::vector<float>>& points) {
    std::ifstream file(path);
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    if (!Json::parseFromStream(reader, file, &root, &errors) || !root.isObject()) {
        return false;
    }
    for (const Json::Value& entry : root["HandTracking"]) {
        if (entry.isObject() && entry["KeyPose"].asString() == "Fist") {
            for (const Json::Value& point : entry["Keypoints"]) {
                const Json::Value& p = point["Position"];
                points[point["Index"].asUInt()] = {static_cast<float>((p[0].asDouble() - 0.25) * 0.1),
                                                   static_cast<float>(p[1].asDouble() * 0.1),
                                                   static_cast<float>(p[2].asDouble() * 0.1)};
            }
        }
    }
    return !points.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return Fail("usage: dorvale-handclient <hub address> <device name> <key-point manifest>");
    }
    std::map<uint32_t, std::vector<float>> fist;
    if (!ReadFist(argv[3], fist)) {
        return Fail("the key-point manifest has no Fist pose");
    }
    const std::string hubEndpoint = Endpoint(argv[1]);
    if (hubEndpoint.empty()) {
        return Fail("the hub address is not a SOCKET address");
    }
    zmq::context_t context(1);

    std::string deviceEndpoint;
    std::string broadcastEndpoint;
    {
        Connection hub(context, hubEndpoint, kSender);
        qv::hvx::GetDeviceRequestReplyAddress request;
        request.set_device_name(argv[2]);
        request.set_flag(false);
        qv::hvx::GetDeviceRequestReplyAddress::Reply reply;
        if (!hub.Call(request, reply)) {
            return Fail("the hub does not know the device");
        }
        deviceEndpoint = Endpoint(reply.address());
        qv::hvx::GetServerDataEventBroadcastAddress::Reply broadcast;
        if (!hub.Call(qv::hvx::GetServerDataEventBroadcastAddress(), broadcast)) {
            return Fail("the hub gives no broadcast address");
        }
        broadcastEndpoint = Endpoint(broadcast.address());
        if (deviceEndpoint.empty() || broadcastEndpoint.empty()) {
            return Fail("an address is not a SOCKET address");
        }
    }

    // The broadcast, live once the hub's first hello arrived.
    zmq::socket_t events(context, zmq::socket_type::sub);
    events.set(zmq::sockopt::linger, 0);
    events.set(zmq::sockopt::rcvtimeo, 200);
    events.set(zmq::sockopt::subscribe, "qv.ch.HandTracking");
    events.set(zmq::sockopt::subscribe, "qv.hvx.HelloEvent");
    events.connect(broadcastEndpoint);
    Event event;
    bool live = false;
    for (int i = 0; i < kTimeoutMs / 200 && !live; ++i) {
        live = ReceiveEvent(events, event) && event.typeName == "qv.hvx.HelloEvent";
    }
    if (!live) {
        return Fail("no hello on the hub's broadcast");
    }

    // The tracker; the device may not serve yet on the first tries.
    qv::sd::QVHandTrackingCreate::Reply created;
    bool serving = false;
    for (int attempt = 0; attempt < kFirstAnswerAttempts && !serving; ++attempt) {
        Connection probe(context, deviceEndpoint, kSender);
        std::string answerType;
        std::string answer;
        if (!probe.Exchange(qv::sd::QVHandTrackingCreate(), answerType, answer)) {
            return Fail("the device does not answer");
        }
        serving = answerType == created.GetTypeName() && created.ParseFromString(answer);
        if (!serving) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!serving || created.result() != 0 || created.handle().handle() != kTrackerHandle) {
        return Fail("the tracker was not created with handle 6");
    }
    Connection device(context, deviceEndpoint, kSender);

    // Whatever was broadcast before goes. The key points may be published on
    // every pass, so the broadcast need not fall silent: drain for a while.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < drained && ReceiveEvent(events, event)) {
    }

    qv::sd::SetHandTrackingState set;
    set.set_hand(qv::sd::HAND_INDEX_LEFT);
    qv::sd::QVHandTrackingHandState* state = set.mutable_state();
    state->set_keypose(qv::sd::QVHandTrackingKeyPose_Fist);
    state->set_hand_confidence(0.8f);
    state->mutable_hand_center_normalized()->set_x(0.5f);
    state->mutable_hand_center_normalized()->set_y(0.5f);
    state->mutable_hand_center_normalized()->set_z(0.5f);
    qv::sd::SetHandTrackingState::Reply setReply;
    if (!device.Call(set, setReply) || !setReply.success()) {
        return Fail("the left hand was not set");
    }

    int stateSamples = 0;
    int keypointSamples = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchMs);
    while (std::chrono::steady_clock::now() < end) {
        if (!ReceiveEvent(events, event)) {
            continue;
        }
        if (event.channelName == "Hand Tracking Data") {
            qv::ch::HandTrackingDataEvent data;
            if (!data.ParseFromString(event.payload) ||
                data.data().left_hand_state().keypose() != qv::sd::QVHandTrackingKeyPose_Fist) {
                return Fail("a hand-state sample without the left Fist");
            }
            ++stateSamples;
        } else if (event.channelName == "Left Hand Keypoints") {
            qv::ch::HandTrackingKeypointDataEvent keypoints;
            if (!keypoints.ParseFromString(event.payload) ||
                keypoints.keypoints_size() != static_cast<int>(fist.size())) {
                return Fail("a key-point sample without the Fist's key points");
            }
            for (const qv::ch::HandTrackingKeypoint& point : keypoints.keypoints()) {
                const std::vector<float>& expected = fist[point.index()];
                const qv::math::QVVec3f& position = point.transform().position();
                if (expected.size() != 3 || std::fabs(position.x() - expected[0]) > 1e-5f ||
                    std::fabs(position.y() - expected[1]) > 1e-5f || std::fabs(position.z() - expected[2]) > 1e-5f) {
                    return Fail("key point " + std::to_string(point.index()) + " is not where the Fist has it");
                }
            }
            ++keypointSamples;
        }
    }
    if (stateSamples != 1) {
        return Fail("hand-state samples: " + std::to_string(stateSamples) + ", expected 1");
    }
    if (keypointSamples < kMinKeypointSamples) {
        return Fail("left key-point samples: " + std::to_string(keypointSamples));
    }

    qv::sd::GetHandTrackingState get;
    get.set_hand(qv::sd::HAND_INDEX_LEFT);
    qv::sd::GetHandTrackingState::Reply got;
    if (!device.Call(get, got) || got.state().keypose() != qv::sd::QVHandTrackingKeyPose_Fist ||
        std::fabs(got.state().hand_confidence() - 0.8f) > 1e-6f) {
        return Fail("the left hand does not read back as set");
    }
    std::printf("state samples %d, left key-point samples %d\n", stateSamples, keypointSamples);
    return 0;
}
