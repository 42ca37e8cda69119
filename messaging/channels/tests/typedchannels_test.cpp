// Typed channels: type checks of producers, decoding and queuing of
// observers, samples and their messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "channeltestsupport.h"

namespace qv {
namespace {

using Vec3Event = qv::ch::Vec3ChannelDataEvent;
using IntegerEvent = qv::ch::IntegerChannelDataEvent;
using Vec3Producer = ChannelProducerTemplate<Vec3Event>;
using IntegerObserver = ChannelObserverTemplate<IntegerEvent>;

// Runs typed producers and observers over a real pair of event pipes. A producer checks a message
// or bytes against its own event type, keeps it as the latest sample and sends it; an observer
// decodes what the listener received and queues it until it is taken. Tests that read from the
// listener first repeat a send until one arrives, because a subscription takes effect only some
// time after it is made.
class TypedChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pipes = test::NewEventPipes();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // pipes without checking them again.
        ASSERT_TRUE(m_pipes.sender && m_pipes.listener);
    }

    test::EventPipes m_pipes;
    // The third argument is the data type of the channel and has to agree with the event type of
    // the producer or observer that is given the descriptor.
    ChannelDescriptor m_vec3Descriptor{"Gaze", "Gaze", "Vec3", "EyeTracking", false, true};
    ChannelDescriptor m_integerDescriptor{"Counter", "Counter", "Integer", "Counter", false, true};
};

TEST_F(TypedChannelsTest, ProducerPublishesOnlyItsOwnType) {
    Vec3Producer producer(m_pipes.context, &m_vec3Descriptor);
    producer.SetEventSender(m_pipes.sender);
    test::LogCapture log(kLogError);

    // Filled in completely, so that the refusal can only come from the type and not from a missing
    // field.
    qv::ch::QuatChannelDataEvent quat;
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    quat.set_w(1);
    EXPECT_FALSE(producer.SetDataFromMessage(quat));
    EXPECT_EQ(log.Count("Unexpected data type: qv.ch.QuatChannelDataEvent != qv.ch.Vec3ChannelDataEvent", kLogError),
              1);
    // A refused message must not become the latest sample, not even an empty one.
    EXPECT_EQ(producer.GetLatestData(), nullptr);

    Vec3Event vec;
    vec.set_x(1);
    vec.set_y(2);
    vec.set_z(3);
    ASSERT_TRUE(producer.SetDataFromMessage(vec));
    vec.set_x(99);  // the published sample is a copy
    auto latest = std::dynamic_pointer_cast<ProtoMessageDataTemplate<Vec3Event>>(producer.GetLatestData());
    ASSERT_NE(latest, nullptr);
    // Still 1 and not 99: the producer took its own copy while the call ran.
    EXPECT_EQ(latest->event.x(), 1.0f);
    EXPECT_EQ(latest->GetTypeName(), "Vec3");
}

// Follows one mesh from the caller's message through the wire to the observer, and compares the
// encoded bytes at each end. The caller's message is cleared in between, so neither end may depend
// on it.
TEST_F(TypedChannelsTest, LargeSampleIsSentAsTheCallersMessage) {
    using MeshEvent = qv::ch::MeshDataEvent;
    ChannelDescriptor descriptor{"Mesh", "Mesh", "Mesh", "Meshing", false, true};
    ChannelProducerTemplate<MeshEvent> producer(m_pipes.context, &descriptor);
    producer.SetEventSender(m_pipes.sender);
    ChannelObserverTemplate<MeshEvent> observer(m_pipes.context, m_pipes.listener, &descriptor);
    ASSERT_TRUE(m_pipes.listener->Subscribe(""));
    // Hellos until the subscription has taken effect.
    ASSERT_TRUE(test::RetryUntilDelivered([&] { producer.SendHello(); }, [&] {
        // A timeout of 0 only polls. The returned message belongs to the caller, so it is wrapped
        // at once and freed on return.
        std::unique_ptr<AMessage> message(m_pipes.listener->ReceiveNext(0, nullptr));
        return message != nullptr;
    }));
    // Several hellos may have been sent before the first arrived. They are drained here because
    // the next message read is taken to be the mesh.
    while (std::unique_ptr<AMessage>(m_pipes.listener->ReceiveNext(10, nullptr))) {
    }

    // Larger than what the transport copies: the encoded bytes are lent.
    MeshEvent mesh;
    mesh.set_result_code(0);
    mesh.mutable_request_handle()->set_handle(5);
    mesh.set_result(qv::sd::QVMeshingResult_Success);
    mesh.set_timestamp(9);
    auto* block = mesh.add_blocks();
    block->set_result(qv::sd::QVMeshingResult_Success);
    block->mutable_cfuid()->add_data(1);
    block->set_level(0);
    block->set_flags(0);
    // Each vertex takes at least 12 bytes for its three floats, so 2000 of them come to more than
    // 24000 bytes before the indices are counted.
    for (uint32_t i = 0; i < 2000; ++i) {
        auto* vertex = block->add_vertices();
        vertex->set_x(static_cast<float>(i));
        vertex->set_y(1.0f);
        vertex->set_z(2.0f);
        block->add_indices(i);
    }
    ASSERT_TRUE(producer.SetDataFromMessage(mesh));
    // Taken before the message is cleared, as the reference for both the received and the kept
    // sample.
    const std::string sent = mesh.SerializeAsString();
    mesh.Clear();  // the caller's message is the caller's again

    std::unique_ptr<AMessage> wire(m_pipes.listener->ReceiveNext(5000, nullptr));
    auto* event = dynamic_cast<AChannelMessage*>(wire.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetChannelName(), "Mesh");
    ASSERT_TRUE(observer.HandleMessage(event));
    // Frees the wire message before the sample is read, which shows that the observer's sample
    // owns its data.
    wire.reset();
    std::shared_ptr<ProtoMessageDataTemplate<MeshEvent>> received = observer.GetLatestData();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->event.SerializeAsString(), sent);
    auto latest = std::dynamic_pointer_cast<ProtoMessageDataTemplate<MeshEvent>>(producer.GetLatestData());
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->event.SerializeAsString(), sent);
    // Asking twice gives the same object, so a large sample is not built anew on each call.
    EXPECT_EQ(producer.GetLatestData(), latest);

    // A message that does not encode still becomes the latest sample; its
    // send fails and is logged.
    test::LogCapture log(kLogError);
    MeshEvent incomplete;
    // True although the send fails: the result tells that the type was accepted and the sample
    // kept, not that it was delivered.
    ASSERT_TRUE(producer.SetDataFromMessage(incomplete));
    EXPECT_EQ(log.Count("FAILED to send event qv.ch.MeshDataEvent", kLogError), 1);
    latest = std::dynamic_pointer_cast<ProtoMessageDataTemplate<MeshEvent>>(producer.GetLatestData());
    ASSERT_NE(latest, nullptr);
    // The mesh before it had timestamp 9, so a missing timestamp proves that the incomplete
    // message has taken its place.
    EXPECT_FALSE(latest->event.has_timestamp());
}

// A mesh event with the given number of vertices (12 bytes and more each).
qv::ch::MeshDataEvent MeshWith(uint32_t vertices, int64_t timestamp) {
    // Everything except the vertices and the timestamp is fixed, so the vertex count alone sets
    // the size class and the timestamp keeps successive events distinct.
    qv::ch::MeshDataEvent mesh;
    mesh.set_result_code(0);
    mesh.mutable_request_handle()->set_handle(5);
    mesh.set_result(qv::sd::QVMeshingResult_Success);
    mesh.set_timestamp(timestamp);
    auto* block = mesh.add_blocks();
    block->set_result(qv::sd::QVMeshingResult_Success);
    block->mutable_cfuid()->add_data(1);
    block->set_level(0);
    block->set_flags(0);
    for (uint32_t i = 0; i < vertices; ++i) {
        auto* vertex = block->add_vertices();
        vertex->set_x(static_cast<float>(i));
        vertex->set_y(1.0f);
        vertex->set_z(2.0f);
        // One index per vertex adds to the size as well, so an event grows steadily with the
        // count.
        block->add_indices(i);
    }
    return mesh;
}

TEST_F(TypedChannelsTest, EachPublicationIsSentAndKeptAsItWasWhateverItsSize) {
    // The producer keeps a small event as a copy it reuses and a large one as
    // its encoded bytes, and sends every event through one reused wire
    // message: from one publication to the next, of either size, each event
    // goes out whole under the channel's id of the time, and a sample taken
    // earlier stays what it was.
    using MeshEvent = qv::ch::MeshDataEvent;
    ChannelDescriptor descriptor{"Mesh", "Mesh", "Mesh", "Meshing", false, true};
    ChannelProducerTemplate<MeshEvent> producer(m_pipes.context, &descriptor);
    producer.SetEventSender(m_pipes.sender);
    ASSERT_TRUE(m_pipes.listener->Subscribe(""));
    ASSERT_TRUE(test::RetryUntilDelivered([&] { producer.SendHello(); }, [&] {
        std::unique_ptr<AMessage> message(m_pipes.listener->ReceiveNext(0, nullptr));
        return message != nullptr;
    }));
    while (std::unique_ptr<AMessage>(m_pipes.listener->ReceiveNext(10, nullptr))) {
    }

    struct Case {
        const char* what;
        uint32_t vertices;
        int32_t channelId;
    };
    // The order is the point of the table. It covers small after small in both directions of size,
    // each switch between small and large, and large after large, with the id changing at both
    // switches.
    const Case cases[] = {
        {"small", 3, 1},
        {"small again, more vertices", 40, 1},
        {"small again, fewer vertices", 2, 1},
        {"large", 2000, 1},
        {"small after large, another id", 5, 2},
        {"large after small, another id", 2001, 3},
        {"large again", 2002, 3},
        {"small once more", 1, 3},
    };
    // Holds on to every sample with the bytes it had when published. While a sample is held here,
    // the producer may not reuse its storage for the next event.
    std::vector<std::pair<std::shared_ptr<ProtoMessageDataTemplate<MeshEvent>>, std::string>> taken;
    int64_t timestamp = 0;
    for (const Case& c : cases) {
        // Set before each publication, because the reused wire message has to pick up the current
        // id and not the one it was last sent with.
        producer.SetId(c.channelId);
        const MeshEvent mesh = MeshWith(c.vertices, ++timestamp);
        const std::string sent = mesh.SerializeAsString();
        // Guards the table itself: if the limit moved, a case labelled small or large could
        // silently test the other path.
        ASSERT_EQ(sent.size() > ChannelProducer::kCopiedMessageBytesMax, c.vertices >= 2000) << c.what;
        ASSERT_TRUE(producer.SetDataFromMessage(mesh)) << c.what;

        // Read straight after each publication, so at most one event is in flight and it can be
        // matched to its case.
        std::unique_ptr<AMessage> wire(m_pipes.listener->ReceiveNext(5000, nullptr));
        auto* event = dynamic_cast<AChannelMessage*>(wire.get());
        ASSERT_NE(event, nullptr) << c.what;
        EXPECT_EQ(event->GetTypeName(), "qv.ch.MeshDataEvent") << c.what;
        EXPECT_EQ(event->GetChannelName(), "Mesh") << c.what;
        EXPECT_EQ(event->GetChannelId(), c.channelId) << c.what;
        MeshEvent received;
        // Decoded from the wire on its own, so this checks what was sent independently of what the
        // producer kept.
        ASSERT_TRUE(m_pipes.context->DecodeMessage(event, &received)) << c.what;
        EXPECT_EQ(received.SerializeAsString(), sent) << c.what;

        auto latest = std::dynamic_pointer_cast<ProtoMessageDataTemplate<MeshEvent>>(producer.GetLatestData());
        ASSERT_NE(latest, nullptr) << c.what;
        EXPECT_EQ(latest->event.SerializeAsString(), sent) << c.what;
        EXPECT_EQ(producer.GetLatestData(), latest) << c.what;
        taken.emplace_back(latest, sent);
    }
    // Checked again after the last publication: a later event written into shared storage would
    // show here as changed bytes. Entry i belongs to case i, since each completed pass adds
    // exactly one.
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].first->event.SerializeAsString(), taken[i].second) << cases[i].what;
    }
}

// Raw bytes are accepted only if they parse as a complete event of the producer's type. A refusal
// logs one error and leaves the latest sample as it was.
TEST_F(TypedChannelsTest, BytesThatDoNotParseWholeAreRefused) {
    Vec3Producer producer(m_pipes.context, &m_vec3Descriptor);
    producer.SetEventSender(m_pipes.sender);
    Vec3Event good;
    good.set_x(1);
    good.set_y(2);
    good.set_z(3);
    const std::string goodBytes = good.SerializeAsString();
    Vec3Event partial;
    partial.set_x(1);
    // The partial form is needed because the event lacks required fields. These bytes are well
    // formed, so only the check for completeness can refuse them.
    const std::string partialBytes = partial.SerializePartialAsString();
    const std::string garbage = "\xff\xff\xff";

    struct Case {
        const char* label;
        const void* bytes;
        int32_t length;
        bool accepted;
    };
    // The bad pointer comes with a plausible length and the bad length with valid bytes, so each
    // check is tested by itself. The one accepted case is last.
    const Case cases[] = {
        {"no bytes", "", 0, false},
        {"null pointer", nullptr, 4, false},
        {"negative length", goodBytes.data(), -1, false},
        {"required fields missing", partialBytes.data(), static_cast<int32_t>(partialBytes.size()), false},
        {"garbage", garbage.data(), static_cast<int32_t>(garbage.size()), false},
        {"whole event", goodBytes.data(), static_cast<int32_t>(goodBytes.size()), true},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the counts below belong to a single call.
        test::LogCapture log(kLogError);
        // Null up to the last case, since nothing before it is accepted.
        std::shared_ptr<IData> before = producer.GetLatestData();
        EXPECT_EQ(producer.SetDataFromBytes(c.bytes, c.length), c.accepted) << c.label;
        if (c.accepted) {
            EXPECT_NE(producer.GetLatestData(), before) << c.label;
            EXPECT_EQ(log.Count("FAILED to send event", kLogError), 0) << c.label;
        } else {
            EXPECT_EQ(producer.GetLatestData(), before) << c.label;
            EXPECT_EQ(log.Count("SetDataFromBytes failed", kLogError), 1) << c.label;
        }
    }
}

// One observer receives all the messages in turn. Events of its type are queued; hellos only set a
// flag.
TEST_F(TypedChannelsTest, ObserverQueuesItsTypeAndNotesHellos) {
    IntegerObserver observer(m_pipes.context, m_pipes.listener, &m_integerDescriptor);
    IntegerEvent integer;
    integer.set_value(7);
    qv::ch::HelloDataEvent hello;
    hello.set_text("hello");
    Vec3Event vec;
    vec.set_x(1);
    vec.set_y(2);
    vec.set_z(3);

    // The queue size and the hello flag are running totals after the message, not the effect of
    // that message alone, so the cases depend on their order.
    struct Case {
        std::unique_ptr<AChannelMessage> message;
        bool handled;
        uint64_t queued;
        bool helloSeen;
    };
    // The first message is refused by its type name, the second by its payload, and neither leaves
    // anything in the queue. The hellos count as handled while the queue stays at 1, and the flag
    // stays set once raised.
    Case cases[] = {
        {test::MakeEvent(m_pipes.sender, vec, "Counter"), false, 0, false},
        // An Integer type name over a payload that does not parse as one.
        {test::MakeEvent(m_pipes.sender, vec, "Counter", "qv.ch.IntegerChannelDataEvent"), false, 0, false},
        {test::MakeEvent(m_pipes.sender, integer, "Counter"), true, 1, false},
        {test::MakeEvent(m_pipes.sender, hello, "Counter"), true, 1, true},
        {test::MakeEvent(m_pipes.sender, hello, "Counter"), true, 1, true},
    };
    for (Case& c : cases) {
        ASSERT_NE(c.message, nullptr);
        EXPECT_EQ(observer.HandleMessage(c.message.get()), c.handled) << c.message->GetTypeName();
        EXPECT_EQ(observer.GetQueueSize(), c.queued) << c.message->GetTypeName();
        EXPECT_EQ(observer.IsHelloSeen(), c.helloSeen) << c.message->GetTypeName();
    }

    std::shared_ptr<IData> item = observer.TakeOldestData();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetTypeName(), "Integer");
    EXPECT_EQ(item->GetDataType(), "Integer");
    // Turns the queued sample back into a protobuf message; equal bytes show that nothing was lost
    // in decoding.
    std::unique_ptr<google::protobuf::MessageLite> message = item->CreateMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->SerializeAsString(), integer.SerializeAsString());
}

// The name is compared as a whole and with case: one trailing space or a lower-case spelling is
// enough to be refused.
TEST_F(TypedChannelsTest, ObserverAcceptsItsTypeAndHellosExactly) {
    IntegerObserver observer(m_pipes.context, m_pipes.listener, &m_integerDescriptor);
    struct Case {
        const char* typeName;
        bool accepted;
    };
    const Case cases[] = {
        {"qv.ch.IntegerChannelDataEvent", true},
        {"qv.ch.HelloDataEvent", true},
        {"qv.ch.IntegerChannelDataEvent ", false},
        {"qv.ch.integerchanneldataevent", false},
        {"qv.ch.Vec3ChannelDataEvent", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(observer.AcceptsMessageType(c.typeName), c.accepted) << c.typeName;
    }
}

TEST_F(TypedChannelsTest, GetLatestDataTakesTheNewestAndDropsTheRest) {
    IntegerObserver observer(m_pipes.context, m_pipes.listener, &m_integerDescriptor);
    // An empty queue gives null at once instead of waiting for data.
    EXPECT_EQ(observer.GetLatestData(), nullptr);
    // Pushed straight into the queue, oldest first, without going through the listener.
    for (int32_t value : {1, 2, 3}) {
        auto data = std::make_shared<ProtoMessageDataTemplate<IntegerEvent>>();
        data->event.set_value(value);
        observer.PushData(data);
    }
    std::shared_ptr<ProtoMessageDataTemplate<IntegerEvent>> latest = observer.GetLatestData();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->event.value(), 3);
    // The samples 1 and 2 were discarded along with the read. A reader that needs each one has to
    // use TakeOldestData instead.
    EXPECT_EQ(observer.GetQueueSize(), 0u);
}

// The full path with the observer's own subscriptions in place of one made by the test.
TEST_F(TypedChannelsTest, ProducerToObserverThroughTheListener) {
    ChannelProducerTemplate<IntegerEvent> producer(m_pipes.context, &m_integerDescriptor);
    producer.SetEventSender(m_pipes.sender);
    IntegerObserver observer(m_pipes.context, m_pipes.listener, &m_integerDescriptor);
    IntegerEvent integer;
    integer.set_value(5);
    // The observer's subscriptions (hello and its type) reach the sender
    // asynchronously.
    ASSERT_TRUE(test::RetryUntilDelivered([&] { producer.SetDataFromMessage(integer); },
                                          [&] {
                                              std::unique_ptr<AMessage> message(
                                                  m_pipes.listener->ReceiveNext(0, nullptr));
                                              auto* event = dynamic_cast<AChannelMessage*>(message.get());
                                              // Only an event that the observer has decoded and
                                              // queued ends the retries. No message, or one of
                                              // another kind, means trying again.
                                              return event != nullptr && observer.HandleMessage(event);
                                          }));
    auto latest = observer.GetLatestData();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->event.value(), 5);
}

}  // namespace
}  // namespace qv
