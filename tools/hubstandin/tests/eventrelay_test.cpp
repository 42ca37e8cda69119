// The channel-data relay: a device's events reach the broadcast unchanged,
// and transform changes come back as absolute poses.
#include <gtest/gtest.h>

#include <memory>

#include "channels.pb.h"

#include <hubstandin/rawpayload.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;

class EventRelay : public HubTest {
protected:
    // Plays a device: asks for its data-event address, binds a publisher
    // there, and listens to the broadcast until its own events come back.
    void ConnectDevice(int32_t deviceId) {
        CreateServerDataEventListenerAddress request;
        request.set_device_id(deviceId);
        CreateServerDataEventListenerAddress_Reply reply;
        ASSERT_TRUE(client->Call(request, reply));
        const MessageAddress address = MessageAddress::FromString(reply.address());
        ASSERT_EQ(address.kind, MessageAddress::LOOPBACK);
        sender = client->Provider()->GetEventSender(address, "", false);
        ASSERT_NE(sender, nullptr);
        broadcast = client->Listen(Addresses().broadcast, "qv.ch.");
        ASSERT_NE(broadcast, nullptr);
        // The hub's listener connects asynchronously: send hellos until one
        // is relayed.
        qv::ch::HelloDataEvent hello;
        hello.set_text("hello from the test device");
        for (int attempt = 0; attempt < 1000; ++attempt) {
            ASSERT_TRUE(Send("qv.ch.HelloDataEvent", "any", 0, hello.SerializeAsString()));
            HubClient::RawEvent event;
            if (client->NextEvent(broadcast, event, 10) && event.typeName == "qv.ch.HelloDataEvent") {
                return;
            }
        }
        FAIL() << "the hub relayed no hello";
    }

    bool Send(const std::string& typeName, const std::string& channel, int32_t channelId,
              const std::string& payload) {
        std::unique_ptr<qv::AChannelMessage> event(sender->CreateChannelMessage());
        if (!WriteRawPayload(*client->Context(), payload, *event)) {
            return false;
        }
        event->SetTypeName(typeName);
        event->SetChannelName(channel);
        event->SetChannelId(channelId);
        return sender->SendNext(event.get(), qv::kWaitForeverMs, nullptr);
    }

    // The next relayed event that is not a hello.
    HubClient::RawEvent Next() {
        HubClient::RawEvent event;
        while (client->NextEvent(broadcast, event) && event.typeName == "qv.ch.HelloDataEvent") {
        }
        return event;
    }

    qv::AMessagePipeEventSender* sender = nullptr;
    qv::AMessagePipeEventListener* broadcast = nullptr;
};

TEST_F(EventRelay, RelaysChannelDataUnchanged) {
    StartHub();
    ConnectDevice(RegisterDevice("producer"));
    qv::ch::Vec3ChannelDataEvent vec3;
    vec3.set_x(1.5f);
    vec3.set_y(-2.0f);
    vec3.set_z(0.25f);
    // A field this system does not know travels with it.
    const std::string payloads[] = {vec3.SerializeAsString() + std::string("\x48\x07", 2), std::string()};
    const char* types[] = {"qv.ch.Vec3ChannelDataEvent", "qv.ch.FeatureChannelDataEvent"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Send(types[i], "position", -3, payloads[i]));
        const HubClient::RawEvent event = Next();
        EXPECT_EQ(event.typeName, types[i]);
        EXPECT_EQ(event.channelName, "position");
        EXPECT_EQ(event.channelId, -3);
        EXPECT_EQ(event.payload, payloads[i]);
    }
}

TEST_F(EventRelay, FoldsTransformChangesIntoAcknowledgedAbsolutePoses) {
    StartHub();
    const int32_t device = RegisterDevice("head");
    ConnectDevice(device);
    auto move = [this, device](float x, int32_t sequence) {
        qv::ch::TransformChannelDataEvent change;
        auto* rotation = change.mutable_transform()->mutable_rotation();
        rotation->set_x(0.0f);
        rotation->set_y(0.0f);
        rotation->set_z(0.0f);
        rotation->set_w(1.0f);
        auto* position = change.mutable_transform()->mutable_position();
        position->set_x(x);
        position->set_y(0.0f);
        position->set_z(0.0f);
        change.set_absolute_position(false);
        change.set_absolute_orientation(false);
        change.set_translate_relative(false);
        change.set_rotate_relative(false);
        auto* contributor = change.add_contributors();
        contributor->set_contributor_id(device);
        contributor->set_sequence(sequence);
        ASSERT_TRUE(Send("qv.ch.TransformChannelDataEvent", "headpose", 5, change.SerializeAsString()));
    };
    move(1.0f, 1);
    move(1.0f, 2);
    for (int sequence = 1; sequence <= 2; ++sequence) {
        const HubClient::RawEvent event = Next();
        ASSERT_EQ(event.typeName, "qv.ch.TransformChannelDataEvent");
        EXPECT_EQ(event.channelName, "headpose");
        EXPECT_EQ(event.channelId, 5);
        qv::ch::TransformChannelDataEvent pose;
        ASSERT_TRUE(pose.ParseFromString(event.payload));
        EXPECT_TRUE(pose.absolute_position());
        EXPECT_TRUE(pose.absolute_orientation());
        EXPECT_FLOAT_EQ(pose.transform().position().x(), static_cast<float>(sequence));
        ASSERT_EQ(pose.contributors_size(), 1);
        EXPECT_EQ(pose.contributors(0).contributor_id(), device);
        EXPECT_EQ(pose.contributors(0).sequence(), sequence);
    }
}

}  // namespace
}  // namespace standin::test
