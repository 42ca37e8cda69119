// Channel endpoints: the observer's bounded queue and hellos, publishing and
// hellos of producers over a real event pipe, and the registration record.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "descriptors.pb.h"

#include <channels/channelobserver.h>
#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "channeltestsupport.h"

namespace qv {
namespace {

using IntegerEvent = qv::ch::IntegerChannelDataEvent;
using IntegerData = ProtoMessageDataTemplate<IntegerEvent>;

// Tests channel endpoints with integer samples: the observer's bounded queue, how it treats
// hellos, what a producer sends over a real event pipe and how it reports failures, and the
// description filled in for registration. Sample, ValueOf and Values turn numbers into samples and
// back, so queue contents can be compared as plain lists. The fixture gives each test its own
// pipes and a shared form of channel descriptor.
std::shared_ptr<IData> Sample(int32_t value) {
    auto data = std::make_shared<IntegerData>();
    data->event.set_value(value);
    return data;
}

int32_t ValueOf(const std::shared_ptr<IData>& data) {
    auto integer = std::dynamic_pointer_cast<IntegerData>(data);
    // Null or a sample of another type gives -1, so a wrong result shows up as a failed comparison
    // and not as a crash. The tests use positive values for that reason to work.
    return integer ? integer->event.value() : -1;
}

std::vector<int32_t> Values(const std::list<std::shared_ptr<IData>>& items) {
    std::vector<int32_t> values;
    for (const auto& item : items) {
        values.push_back(ValueOf(item));
    }
    return values;
}

class ChannelEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pipes = test::NewEventPipes();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use both
        // pipes without checking them again.
        ASSERT_TRUE(m_pipes.sender && m_pipes.listener);
    }

    test::EventPipes m_pipes;
    ChannelDescriptor m_descriptor{"CounterChannel", "Counter", "Integer", "Counter", false, true};
};

// Pushing 1 to 25 into a queue of 20 discards 1 to 5 and leaves 6 to 25. Taking the latest (25)
// and the oldest (6) leaves 7 to 24.
TEST_F(ChannelEndpointsTest, ObserverQueueKeepsTheNewestTwenty) {
    test::LogCapture log(kLogVerbose);
    ChannelObserver observer(m_pipes.context, m_pipes.listener);
    for (int32_t i = 1; i <= 25; ++i) {
        observer.PushData(Sample(i));
    }
    // One message for each push that found the queue full, numbers 21 to 25.
    EXPECT_EQ(log.Count("Observer buffer full - older data will be discarded.", kLogVerbose), 5);
    EXPECT_EQ(observer.GetQueueSize(), 20u);
    EXPECT_EQ(ValueOf(observer.TakeLatestData()), 25);
    EXPECT_EQ(ValueOf(observer.TakeOldestData()), 6);

    // The list starts with a foreign sample to show that TakeAllData appends and does not
    // overwrite.
    std::list<std::shared_ptr<IData>> taken = {Sample(100)};
    EXPECT_TRUE(observer.TakeAllData(taken));
    std::vector<int32_t> expected = {100};
    for (int32_t i = 7; i <= 24; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Values(taken), expected);
    // An empty queue gives false and leaves the list as it was, at 19 entries.
    EXPECT_FALSE(observer.TakeAllData(taken));
    EXPECT_EQ(taken.size(), expected.size());
    EXPECT_EQ(observer.TakeLatestData(), nullptr);
    EXPECT_EQ(observer.TakeOldestData(), nullptr);
}

TEST_F(ChannelEndpointsTest, ObserverQueueResizesAndClears) {
    test::LogCapture log(kLogWarning);
    ChannelObserver observer(m_pipes.context, m_pipes.listener);
    for (int32_t i = 1; i <= 20; ++i) {
        observer.PushData(Sample(i));
    }
    // Shrinking keeps the newest five, 16 to 20. Pushing 21 then discards 16, and growing back to
    // 20 keeps the remaining 17 to 21.
    observer.SetQueueCapacity(5);
    observer.PushData(Sample(21));
    observer.SetQueueCapacity(20);
    // The repeated 20 and the 0 after it are refused, with one warning each, and the capacity
    // stays at 20.
    observer.SetQueueCapacity(20);
    observer.SetQueueCapacity(0);
    EXPECT_EQ(observer.GetQueueCapacity(), 20u);
    std::list<std::shared_ptr<IData>> taken;
    observer.TakeAllData(taken);
    EXPECT_EQ(Values(taken), (std::vector<int32_t>{17, 18, 19, 20, 21}));
    EXPECT_EQ(log.Count("Resize ignored. Reason: new capacity is identical to current", kLogWarning), 1);
    EXPECT_EQ(log.Count("Resize ignored. Reason: capacity is zero", kLogWarning), 1);

    observer.PushData(Sample(1));
    observer.ClearData();
    EXPECT_EQ(observer.GetQueueSize(), 0u);
    observer.RequestInitialDataState();
    EXPECT_EQ(log.Count("ChannelObserver::RequestInitialDataState() Not Implemented", kLogWarning), 1);
}

TEST_F(ChannelEndpointsTest, ObserverNotesHellosWithoutQueuingThem) {
    ChannelObserver observer(m_pipes.context, m_pipes.listener);
    EXPECT_FALSE(observer.IsHelloSeen());
    EXPECT_EQ(observer.GetRole(), qv::ch::ChannelRole_Observer);
    EXPECT_EQ(observer.GetId(), 0);

    qv::ch::HelloDataEvent hello;
    hello.set_text("hi");
    IntegerEvent integer;
    integer.set_value(3);
    auto helloEvent = test::MakeEvent(m_pipes.sender, hello, "CounterChannel");
    auto integerEvent = test::MakeEvent(m_pipes.sender, integer, "CounterChannel");
    ASSERT_TRUE(helloEvent && integerEvent);

    // The plain observer does not handle integer events, and such a message must not count as a
    // hello.
    EXPECT_FALSE(observer.HandleMessage(integerEvent.get()));
    EXPECT_FALSE(observer.IsHelloSeen());
    EXPECT_TRUE(observer.HandleMessage(helloEvent.get()));
    EXPECT_TRUE(observer.IsHelloSeen());
    // True although only the hello of the two is handled: one handled message is enough.
    EXPECT_TRUE(observer.HandleMessages({helloEvent.get(), integerEvent.get()}));
    EXPECT_TRUE(observer.IsHelloSeen());
    // Hellos set the flag but take no room in the sample queue.
    EXPECT_EQ(observer.GetQueueSize(), 0u);
    EXPECT_FALSE(observer.HandleMessage(nullptr));

    EXPECT_TRUE(observer.AcceptsMessageType("qv.ch.HelloDataEvent"));
    EXPECT_FALSE(observer.AcceptsMessageType("qv.ch.IntegerChannelDataEvent"));
}

TEST_F(ChannelEndpointsTest, ProducerPublishesEventsAndHellosOnTheChannel) {
    ChannelProducerTemplate<IntegerEvent> producer(m_pipes.context, &m_descriptor);
    producer.SetEventSender(m_pipes.sender);
    EXPECT_EQ(producer.GetRole(), qv::ch::ChannelRole_Producer);
    // Subscriptions match by prefix, so this one covers both the hello and the integer event
    // types.
    ASSERT_TRUE(m_pipes.listener->Subscribe("qv.ch."));

    // The hello of an unregistered channel carries id 0.
    std::unique_ptr<AMessage> received;
    ASSERT_TRUE(test::RetryUntilDelivered([&] { EXPECT_TRUE(producer.SendHello()); },
                                          [&] {
                                              // The listener hands over a raw pointer; the
                                              // unique_ptr owns it and frees the message of an
                                              // earlier attempt.
                                              received.reset(m_pipes.listener->ReceiveNext(0, nullptr));
                                              return received != nullptr;
                                          }));
    auto* hello = dynamic_cast<AChannelMessage*>(received.get());
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->GetTypeName(), "qv.ch.HelloDataEvent");
    EXPECT_EQ(hello->GetChannelName(), "CounterChannel");
    EXPECT_EQ(hello->GetChannelId(), 0);
    qv::ch::HelloDataEvent helloMessage;
    ASSERT_TRUE(m_pipes.context->DecodeMessage(hello, &helloMessage));
    // Checks just the length of the text, not its wording.
    EXPECT_EQ(helloMessage.text().size(), 74u);
    EXPECT_FALSE(helloMessage.has_device_id());
    // Sending a hello must not count as publishing data.
    EXPECT_EQ(producer.GetLatestData(), nullptr);

    producer.SetId(12);
    // Disabling the producer does not stop publication: the value set below still arrives.
    producer.Disable();
    IntegerEvent value;
    value.set_value(41);
    ASSERT_TRUE(producer.SetDataFromMessage(value));
    // Hellos of the retries may still be queued before the event.
    do {
        // The loop also ends on a null result, so a lost event fails at the assertion below and
        // does not hang the test.
        received.reset(m_pipes.listener->ReceiveNext(5000, nullptr));
    } while (received && received->GetTypeName() == "qv.ch.HelloDataEvent");
    auto* event = dynamic_cast<AChannelMessage*>(received.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetTypeName(), "qv.ch.IntegerChannelDataEvent");
    EXPECT_EQ(event->GetChannelName(), "CounterChannel");
    EXPECT_EQ(event->GetChannelId(), 12);
    IntegerEvent decoded;
    ASSERT_TRUE(m_pipes.context->DecodeMessage(event, &decoded));
    EXPECT_EQ(decoded.value(), 41);
    EXPECT_EQ(ValueOf(producer.GetLatestData()), 41);
}

TEST_F(ChannelEndpointsTest, FailedSendIsLoggedOncePerPublication) {
    ChannelProducerTemplate<IntegerEvent> producer(m_pipes.context, &m_descriptor);
    producer.SetEventSender(m_pipes.sender);
    // From here on sends through these pipes fail, which is the condition under test.
    m_pipes.context->GetPipeProvider()->InvalidatePipes();
    test::LogCapture log(kLogError);
    const std::string line =
        "FAILED to send event qv.ch.IntegerChannelDataEvent to " + m_pipes.sender->GetAddress().ToString();
    for (int32_t i = 1; i <= 3; ++i) {
        producer.PublishData(Sample(i));
        EXPECT_EQ(log.Count(line, kLogError), i);
        // The sample becomes the latest data even though sending it failed.
        EXPECT_EQ(ValueOf(producer.GetLatestData()), i);
    }
    // A failed hello reports through its return value and adds no log line, so the count stays at
    // 3.
    EXPECT_FALSE(producer.SendHello());
    EXPECT_EQ(log.Count("FAILED to send event", kLogError), 3);
}

TEST_F(ChannelEndpointsTest, EmptySampleIsRefused) {
    ChannelProducerTemplate<IntegerEvent> producer(m_pipes.context, &m_descriptor);
    producer.SetEventSender(m_pipes.sender);
    // A valid sample goes first, so the last check can show that the refused null did not replace
    // it.
    producer.PublishData(Sample(5));
    test::LogCapture log(kLogError);
    producer.PublishData(nullptr);
    EXPECT_EQ(log.Count("no sample given for channel CounterChannel", kLogError), 1);
    EXPECT_EQ(ValueOf(producer.GetLatestData()), 5);
}

TEST_F(ChannelEndpointsTest, FillChannelDescriptionFromDescriptorAndRole) {
    struct Case {
        bool observer;
        bool resizable;
        bool userVisible;
    };
    // The two cases swap role and both flags, so a value that was fixed or mixed up with another
    // would fail in one of them.
    const Case cases[] = {{true, true, false}, {false, false, true}};
    for (const Case& c : cases) {
        ChannelDescriptor descriptor("Meshes", "Mesh blocks", "Mesh", "Meshing", c.resizable, c.userVisible);
        std::unique_ptr<Channel> channel;
        if (c.observer) {
            // The observer gets no listener here; filling the description works without one.
            channel = std::make_unique<ChannelObserverTemplate<qv::ch::MeshDataEvent>>(m_pipes.context, nullptr,
                                                                                       &descriptor);
        } else {
            channel = std::make_unique<ChannelProducerTemplate<qv::ch::MeshDataEvent>>(m_pipes.context, &descriptor);
        }
        qv::descriptors::data::ChannelDescription description;
        channel->FillChannelDescription(&description);
        // In protobuf terms, the required fields are set, so the record can be serialized.
        EXPECT_TRUE(description.IsInitialized());
        EXPECT_EQ(description.channel_name(), "Meshes");
        EXPECT_EQ(description.channel_type(), "Mesh");
        EXPECT_EQ(description.default_producer(), "Meshing");
        EXPECT_EQ(description.resizable(), c.resizable);
        EXPECT_EQ(description.user_visible(), c.userVisible);
        EXPECT_EQ(description.role(), c.observer ? qv::ch::ChannelRole_Observer : qv::ch::ChannelRole_Producer);
    }
}

}  // namespace
}  // namespace qv
