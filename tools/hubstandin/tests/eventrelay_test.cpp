// The channel-data relay: a device's events reach the broadcast unchanged,
// and transform changes come back as absolute poses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>

#include "transformfolder.h"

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

    // The payload goes as it is, a protobuf encoding or not.
    bool Send(const std::string& typeName, const std::string& channel, int32_t channelId,
              const std::string& payload) {
        std::unique_ptr<qv::AChannelMessage> event(sender->CreateChannelMessage());
        if (!client->Context()->EncodeBytes(std::make_shared<const std::string>(payload), event.get())) {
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

TEST_F(EventRelay, CountsRelayedEventsAndAFullSubscriberQueueWhileOthersGetEveryEvent) {
    StartHub();
    ConnectDevice(RegisterDevice("producer"));
    qv::AMessagePipeEventListener* stalled = client->Listen(Addresses().broadcast, "qv.ch.");
    ASSERT_NE(stalled, nullptr);
    const std::string hub = options.name;
    EXPECT_EQ(HubStatistic(*client, hub, "Hub_FullSubscriberQueues"), 0);
    const int64_t relayedBefore = HubStatistic(*client, hub, "Hub_RelayedChannelEvents");
    ASSERT_GE(relayedBefore, 1);  // the hellos that connected the device
    // Three queues' worth while one subscriber takes in nothing, in parts
    // the other one takes in before the next is sent, so that the device's
    // own queue never fills.
    constexpr int kSent = 6000;
    constexpr int kPart = 100;
    qv::ch::Vec3ChannelDataEvent vec3;
    vec3.set_y(0.0f);
    vec3.set_z(0.0f);
    for (int first = 0; first < kSent; first += kPart) {
        for (int i = first; i < first + kPart; ++i) {
            vec3.set_x(static_cast<float>(i));
            ASSERT_TRUE(Send("qv.ch.Vec3ChannelDataEvent", "position", 1, vec3.SerializeAsString()));
        }
        for (int i = first; i < first + kPart; ++i) {
            const HubClient::RawEvent event = Next();
            ASSERT_TRUE(vec3.ParseFromString(event.payload)) << i;
            ASSERT_EQ(vec3.x(), static_cast<float>(i));
        }
    }
    EXPECT_EQ(HubStatistic(*client, hub, "Hub_RelayedChannelEvents"), relayedBefore + kSent);
    EXPECT_GE(HubStatistic(*client, hub, "Hub_FullSubscriberQueues"), 1);
    // The stalled subscriber kept the oldest events, a full queue of them.
    int kept = 0;
    HubClient::RawEvent event;
    while (client->NextEvent(stalled, event, 50)) {
        if (event.typeName == "qv.ch.Vec3ChannelDataEvent") {
            ASSERT_TRUE(vec3.ParseFromString(event.payload));
            EXPECT_EQ(vec3.x(), static_cast<float>(kept));
            ++kept;
        }
    }
    EXPECT_GE(kept, 1000);
    EXPECT_LT(kept, kSent);
}

TEST_F(EventRelay, DropsChannelDataThatIsNoProtobufEncoding) {
    StartHub();
    ConnectDevice(RegisterDevice("producer"));
    // A tag of wire type 7, which no encoding has, and a fixed32 cut short.
    ASSERT_TRUE(Send("qv.ch.Vec3ChannelDataEvent", "position", 1, std::string("\x0f", 1)));
    ASSERT_TRUE(Send("qv.ch.Vec3ChannelDataEvent", "position", 1, std::string("\x0d\x00\x00", 3)));
    qv::ch::Vec3ChannelDataEvent vec3;
    vec3.set_x(1.0f);
    vec3.set_y(2.0f);
    vec3.set_z(3.0f);
    ASSERT_TRUE(Send("qv.ch.Vec3ChannelDataEvent", "position", 1, vec3.SerializeAsString()));
    const HubClient::RawEvent event = Next();
    EXPECT_EQ(event.typeName, "qv.ch.Vec3ChannelDataEvent");
    EXPECT_EQ(event.payload, vec3.SerializeAsString());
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

qv::ch::TransformChannelDataEvent MakeChange(float x, float yaw, bool absolute, bool relative, int32_t contributor,
                                             int32_t sequence) {
    qv::ch::TransformChannelDataEvent change;
    const glm::quat r = glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f));
    auto* rotation = change.mutable_transform()->mutable_rotation();
    rotation->set_x(r.x);
    rotation->set_y(r.y);
    rotation->set_z(r.z);
    rotation->set_w(r.w);
    auto* position = change.mutable_transform()->mutable_position();
    position->set_x(x);
    position->set_y(0.5f * x);
    position->set_z(-x);
    change.set_absolute_position(absolute);
    change.set_absolute_orientation(absolute);
    change.set_translate_relative(relative);
    change.set_rotate_relative(relative);
    auto* entry = change.add_contributors();
    entry->set_contributor_id(contributor);
    entry->set_sequence(sequence);
    return change;
}

std::string Indexed(const qv::ch::TransformChannelDataEvent& change, std::vector<uint64_t> frame) {
    qv::ch::IndexedTransformChannelDataEvent event;
    *event.mutable_transform() = change;
    for (uint64_t word : frame) {
        event.mutable_cfuid()->add_data(word);
    }
    // Without a frame id the event lacks a required field.
    return event.SerializePartialAsString();
}

// What the relay delivered for a transform change before it folded events
// in place: a fresh absolute event, built from the pose, serialized whole.
class ReferenceFolder {
public:
    // Empty when the change does not parse.
    std::string Fold(const std::string& typeName, const std::string& channel, const std::string& payload) {
        if (typeName == TransformFolder::kTransformType) {
            qv::ch::TransformChannelDataEvent change;
            if (!change.ParseFromString(payload)) {
                return std::string();
            }
            TransformFolder::Pose& pose = m_poses[channel];
            TransformFolder::Apply(change, pose);
            qv::ch::TransformChannelDataEvent absolute;
            TransformFolder::Describe(pose, absolute);
            return absolute.SerializeAsString();
        }
        qv::ch::IndexedTransformChannelDataEvent change;
        if (!change.ParseFromString(payload)) {
            return std::string();
        }
        std::string key = channel;
        for (uint64_t word : change.cfuid().data()) {
            key += '/' + std::to_string(word);
        }
        TransformFolder::Pose& pose = m_poses[key];
        TransformFolder::Apply(change.transform(), pose);
        qv::ch::IndexedTransformChannelDataEvent absolute;
        TransformFolder::Describe(pose, *absolute.mutable_transform());
        *absolute.mutable_cfuid() = change.cfuid();
        return absolute.SerializeAsString();
    }

private:
    std::map<std::string, TransformFolder::Pose> m_poses;
};

TEST_F(EventRelay, RelaysTheSameBytesForEveryFoldedTransformEvent) {
    StartHub();
    const int32_t device = RegisterDevice("head");
    ConnectDevice(device);
    const std::string plain = TransformFolder::kTransformType;
    const std::string indexed = TransformFolder::kIndexedTransformType;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    qv::ch::TransformChannelDataEvent withNaN = MakeChange(4.0f, 0.0f, false, false, 3, 9);
    withNaN.mutable_transform()->mutable_rotation()->set_w(nan);
    qv::ch::TransformChannelDataEvent noTransform = MakeChange(1.0f, 0.0f, false, false, 3, 10);
    noTransform.clear_transform();
    // A field this system does not know, in the event and in its pose.
    const std::string unknown("\x48\x07", 2);
    qv::ch::TransformChannelDataEvent unknownInside = MakeChange(0.5f, 0.25f, false, true, 3, 11);
    unknownInside.mutable_transform()->mutable_position()->set_x(0.75f);
    struct Case {
        std::string type;
        std::string channel;
        int32_t channelId;
        std::string payload;
    };
    // Sent back to back before any is read, so that the hub has several
    // events of a channel pending at once.
    const std::vector<Case> cases = {
        {plain, "headpose", 5, MakeChange(1.0f, 0.5f, true, false, device, 1).SerializeAsString()},
        {plain, "headpose", 5, MakeChange(2.0f, 0.25f, false, false, device, 2).SerializeAsString()},
        {plain, "headpose", 5, MakeChange(-1.0f, 1.0f, false, true, device, 3).SerializeAsString()},
        // Another contributor, and a late change of the first one.
        {plain, "headpose", 5, MakeChange(0.5f, 0.0f, false, false, 3, 7).SerializeAsString()},
        {plain, "headpose", 5, MakeChange(0.5f, 0.0f, false, false, device, 2).SerializeAsString()},
        {plain, "headpose", 5, withNaN.SerializeAsString()},
        {plain, "headpose", 5, MakeChange(3.0f, 0.0f, false, false, 3, 8).SerializeAsString() + unknown},
        {plain, "headpose", 5, unknownInside.SerializeAsString()},
        // Dropped: no transform, or the transform's number with a number.
        {plain, "headpose", 5, noTransform.SerializePartialAsString()},
        {plain, "headpose", 5, std::string("\x08\x01", 2)},
        // Another channel starts from the identity.
        {plain, "lefthand", -2, MakeChange(1.0f, 0.0f, false, true, device, 1).SerializeAsString()},
        // One pose per frame of an indexed channel.
        {indexed, "targets", 7, Indexed(MakeChange(1.0f, 0.5f, false, false, device, 1), {11, 0})},
        {indexed, "targets", 7, Indexed(MakeChange(2.0f, 0.5f, false, true, device, 1), {12, 0})},
        {indexed, "targets", 7, Indexed(MakeChange(1.0f, 0.5f, false, false, device, 2), {11, 0}) + unknown},
        {indexed, "targets", 7, Indexed(MakeChange(1.0f, 0.5f, false, false, device, 3), {})},
        {indexed, "targets", 7, MakeChange(1.0f, 0.0f, false, false, device, 4).SerializeAsString()},
        {plain, "headpose", 5, MakeChange(1.0f, 0.0f, false, false, device, 4).SerializeAsString()},
    };
    ReferenceFolder reference;
    std::vector<Case> expected;
    for (const Case& test : cases) {
        ASSERT_TRUE(Send(test.type, test.channel, test.channelId, test.payload));
        const std::string folded = reference.Fold(test.type, test.channel, test.payload);
        if (!folded.empty()) {
            expected.push_back(Case{test.type, test.channel, test.channelId, folded});
        }
    }
    // The two malformed ones, the indexed event without a frame id and the
    // plain event sent as an indexed one.
    ASSERT_EQ(expected.size(), cases.size() - 4);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const HubClient::RawEvent event = Next();
        EXPECT_EQ(event.typeName, expected[i].type);
        EXPECT_EQ(event.channelName, expected[i].channel);
        EXPECT_EQ(event.channelId, expected[i].channelId);
        EXPECT_EQ(event.payload, expected[i].payload);
    }
}

}  // namespace
}  // namespace standin::test
