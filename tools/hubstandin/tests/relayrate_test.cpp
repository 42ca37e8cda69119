// hvx-standin as a process relaying a device's transform events to a plain
// ZeroMQ subscriber at the rate the README promises: none is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "channels.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <hubstandin/poseevent.h>
#include <messaging/messageutils.h>
#include <utilstestsupport/testwaits.h>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;
using Clock = std::chrono::steady_clock;

// Small transform events a second that a subscriber taking in every event
// as it comes gets whole through the hub process, even on a machine loaded
// to several times its cores (the README's figure).
constexpr int kDocumentedRate = 2000;

qv::ch::TransformChannelDataEvent Pose(int32_t sequence) {
    return AbsolutePoseEvent(sequence, 0.001f * static_cast<float>(sequence), 1.6f, 0.0f);
}

// A device registered with a hub process and a plain subscriber on the
// hub's broadcast, both connected.
class RelayRate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
        m_client = std::make_unique<HubClient>(m_hub.Entry().address);
        ASSERT_TRUE(m_client->IsValid());

        // The device: registered, its publisher bound where the hub listens.
        RegisterSparseDevice registration;
        registration.mutable_description()->set_device_name("relayed");
        registration.mutable_description()->set_device_label("relayed");
        registration.mutable_description()->set_device_type("Headpose");
        registration.mutable_description()->set_application_id(0);
        registration.mutable_description()->set_shim_application_id(0);
        registration.set_address("SOCKET:127.0.0.1:1?relayed");
        RegisterSparseDevice_Reply registered;
        ASSERT_TRUE(m_client->Call(registration, registered));
        CreateServerDataEventListenerAddress listen;
        listen.set_device_id(registered.device_id());
        CreateServerDataEventListenerAddress_Reply listening;
        ASSERT_TRUE(m_client->Call(listen, listening));
        m_sender = m_client->Provider()->GetEventSender(MessageAddress::FromString(listening.address()), "", false);
        ASSERT_NE(m_sender, nullptr);

        // The client: a plain subscriber on the broadcast, taking in the
        // device's hellos until one comes through.
        GetServerDataEventBroadcastAddress ask;
        GetServerDataEventBroadcastAddress_Reply broadcast;
        ASSERT_TRUE(m_client->Call(ask, broadcast));
        m_subscriber.set(zmq::sockopt::linger, 0);
        m_subscriber.set(zmq::sockopt::subscribe, "qv.ch.");
        m_subscriber.connect("tcp://" + MessageAddress::FromString(broadcast.address()).address);
        qv::ch::HelloDataEvent hello;
        hello.set_text("relayed");
        zmq::message_t frame;
        m_subscriber.set(zmq::sockopt::rcvtimeo, 10);
        bool connected = false;
        for (int attempt = 0; attempt < 2000 && !connected; ++attempt) {
            ASSERT_TRUE(qv::MessageUtils::SendEvent(m_sender, 1, "Relayed", hello, qv::kWaitForeverMs));
            connected = m_subscriber.recv(frame) && m_subscriber.recv(frame);
        }
        ASSERT_TRUE(connected);
        m_subscriber.set(zmq::sockopt::rcvtimeo, 50);
        while (m_subscriber.recv(frame)) {
            ASSERT_TRUE(m_subscriber.recv(frame));
        }
    }

    struct Outcome {
        int sent = 0;
        // The sequence numbers received, in order, and the transform events
        // that did not decode as one pose of one contributor.
        std::vector<int32_t> sequences;
        int undecoded = 0;
        // Where events were lost: in the device's queue, or in the hub's
        // queue to a subscriber.
        uint64_t deviceFullQueues = 0;
        int64_t relayed = 0;
        int64_t fullSubscriberQueues = 0;
    };

    // The device publishes transform events at the rate (in an optimised
    // build; a sanitizer build at the rate over its slowdown), a
    // millisecond's share at a time, for the duration, while the subscriber
    // takes in and decodes each as a client does.
    Outcome Relay(int rate, std::chrono::milliseconds duration) {
        Outcome outcome;
        const std::string& hubName = m_hub.Entry().name;
        const int64_t relayedBefore = HubStatistic(*m_client, hubName, "Hub_RelayedChannelEvents");
        const int64_t fullBefore = HubStatistic(*m_client, hubName, "Hub_FullSubscriberQueues");
        rate = static_cast<int>(rate / qv::test::WaitFactor());
        const int total = static_cast<int>(static_cast<int64_t>(rate) * duration.count() / 1000);
        const int32_t last = m_sequence + total;
        outcome.sequences.reserve(total);
        // Until the last one came or nothing came for a long while.
        std::thread receiving([&] {
            m_subscriber.set(zmq::sockopt::rcvtimeo, static_cast<int>(qv::test::ScaledWaitMs(5000)));
            qv::ch::TransformChannelDataEvent event;
            zmq::message_t header;
            zmq::message_t payload;
            while ((outcome.sequences.empty() || outcome.sequences.back() < last) && m_subscriber.recv(header) &&
                   m_subscriber.recv(payload)) {
                const std::string_view type(static_cast<const char*>(header.data()), header.size());
                if (type.substr(0, type.find('\0')) != "qv.ch.TransformChannelDataEvent") {
                    continue;
                }
                if (event.ParseFromArray(payload.data(), static_cast<int>(payload.size())) &&
                    event.contributors_size() == 1) {
                    outcome.sequences.push_back(static_cast<int32_t>(event.contributors(0).sequence()));
                } else {
                    ++outcome.undecoded;
                }
            }
        });
        const Clock::time_point start = Clock::now();
        for (int millisecond = 1; outcome.sent < total; ++millisecond) {
            const int due = std::min(total, static_cast<int>(static_cast<int64_t>(rate) * millisecond / 1000));
            for (; outcome.sent < due; ++outcome.sent) {
                if (!qv::MessageUtils::SendEvent(m_sender, 1, "Relayed", Pose(m_sequence + 1), qv::kWaitForeverMs)) {
                    ADD_FAILURE() << "the device could not publish";
                    break;
                }
                ++m_sequence;
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(millisecond));
        }
        receiving.join();
        outcome.deviceFullQueues = m_sender->GetFullQueueCount();
        outcome.relayed = HubStatistic(*m_client, hubName, "Hub_RelayedChannelEvents") - relayedBefore;
        outcome.fullSubscriberQueues = HubStatistic(*m_client, hubName, "Hub_FullSubscriberQueues") - fullBefore;
        return outcome;
    }

    HubProcess m_hub;
    std::unique_ptr<HubClient> m_client;
    qv::AMessagePipeEventSender* m_sender = nullptr;
    zmq::context_t m_context;
    zmq::socket_t m_subscriber{m_context, zmq::socket_type::sub};
    int32_t m_sequence = 0;
};

TEST_F(RelayRate, ASubscriberThatKeepsUpLosesNoEventAtTheDocumentedRate) {
    const Outcome outcome = Relay(kDocumentedRate, std::chrono::seconds(2));
    EXPECT_EQ(outcome.undecoded, 0);
    EXPECT_EQ(outcome.deviceFullQueues, 0u);
    EXPECT_EQ(outcome.relayed, outcome.sent);
    EXPECT_EQ(outcome.fullSubscriberQueues, 0);
    EXPECT_EQ(static_cast<int>(outcome.sequences.size()), outcome.sent);
    for (size_t i = 0; i < outcome.sequences.size(); ++i) {
        ASSERT_EQ(outcome.sequences[i], static_cast<int32_t>(i + 1));
    }
}

}  // namespace
}  // namespace standin::test
