// The sparse device base: its description and the routing of received
// channel messages to observer channels, end to end over an event pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include <channels/asparsedevice.h>
#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "channeltestsupport.h"

namespace qv {
namespace {

using IntegerEvent = qv::ch::IntegerChannelDataEvent;

// Tests the sparse device base through a minimal subclass: the description of a fresh device, the
// filter that picks an observer's messages out of a mixed batch, and the whole way from a producer
// over an event pipe into an observer's queue. Received messages are raw pointers. The filter
// moves the matching ones from the batch into its result, so a test must delete both the result
// and what is left in the batch.
class TestDevice : public ASparseDevice {
public:
    using ASparseDevice::ASparseDevice;
    bool Update() override { return true; }
    void ClearChannels() override {}
};

// Deletes every message still in the list.
void DeleteAll(ReceivedMessages& messages) {
    for (auto& entry : messages) {
        delete entry.second;
    }
    // Clearing keeps the freed pointers from being used or deleted again.
    messages.clear();
}

TEST(ASparseDevice, NewDeviceDescription) {
    TestDevice device(SparseDeviceType::Meshing);
    EXPECT_EQ(device.GetInfo().name, "UnknownSparseDevice");
    EXPECT_EQ(device.GetInfo().label, "Unknown Device");
    EXPECT_EQ(device.GetInfo().type, SparseDeviceType::Meshing);
    EXPECT_EQ(device.GetInfo().applicationId, 0u);
    EXPECT_EQ(device.GetDeviceId(), 0);
    EXPECT_TRUE(device.IsEnabled());
    EXPECT_FALSE(device.IsStarted());
    EXPECT_FALSE(device.IsInitializationReported());
    EXPECT_GT(device.GetCreationTimeNs(), 0u);
    EXPECT_TRUE(device.Start());
    EXPECT_TRUE(device.IsStarted());
    EXPECT_TRUE(device.Stop());
    EXPECT_FALSE(device.IsStarted());

    // This device has no channels, yet the hello type is reported; the list of readers stays
    // empty.
    device.CollectObserverChannels();
    EXPECT_EQ(device.GetReportedMessageTypes(), (std::unordered_set<std::string>{"qv.ch.HelloDataEvent"}));
    EXPECT_TRUE(device.GetObserverReaders().empty());
}

TEST(ASparseDevice, FilterTakesOnlyTheObserversMessages) {
    test::EventPipes pipes = test::NewEventPipes();
    ASSERT_TRUE(pipes.sender && pipes.listener);
    // A second listener on its own address, so that a message right in type and channel name can
    // still come from the wrong reader.
    AMessagePipeEventListener* otherListener =
        pipes.context->GetPipeProvider()->GetEventListener(test::UniqueLoopbackAddress("other"), "", true);
    ASSERT_NE(otherListener, nullptr);
    ChannelDescriptor descriptor("Counter", "Counter", "Integer", "Counter", false, true);
    ChannelObserverTemplate<IntegerEvent> observer(pipes.context, pipes.listener, &descriptor);
    ChannelProducerTemplate<IntegerEvent> producer(pipes.context, &descriptor);

    IntegerEvent integer;
    integer.set_value(1);
    qv::ch::Vec3ChannelDataEvent vec;
    vec.set_x(0);
    vec.set_y(0);
    vec.set_z(0);
    struct Entry {
        const char* label;
        AMessageReader* reader;
        AMessage* message;
        bool taken;
    };
    // Apart from the first entry, which names no channel, the refused ones differ from the taken
    // one in a single respect: type, reader or channel name. "counter" against "Counter" shows
    // that the name match is case-sensitive. The release() calls hand ownership to the raw
    // pointers, which are deleted at the end.
    std::vector<Entry> entries = {
        {"not a channel message", pipes.listener, pipes.sender->CreateMessage(), false},
        {"wrong type", pipes.listener, test::MakeEvent(pipes.sender, vec, "Counter").release(), false},
        {"taken", pipes.listener, test::MakeEvent(pipes.sender, integer, "Counter").release(), true},
        {"other reader", otherListener, test::MakeEvent(pipes.sender, integer, "Counter").release(), false},
        {"other channel", pipes.listener, test::MakeEvent(pipes.sender, integer, "counter").release(), false},
    };
    ReceivedMessages pending;
    for (const Entry& entry : entries) {
        ASSERT_NE(entry.message, nullptr) << entry.label;
        pending.emplace_back(entry.reader, entry.message);
    }

    TestDevice device(SparseDeviceType::Generic);
    std::vector<AChannelMessage*> taken = device.FilterChannelMessages(&observer, pending);
    ASSERT_EQ(taken.size(), 1u);
    // Compares addresses: the filter must return the very object from the batch, not a copy.
    EXPECT_EQ(taken[0], entries[2].message);
    std::vector<AMessage*> left;
    for (const auto& entry : pending) {
        left.push_back(entry.second);
    }
    // The refused messages must keep their relative order as well as stay in the batch.
    EXPECT_EQ(left, (std::vector<AMessage*>{entries[0].message, entries[1].message, entries[3].message,
                                            entries[4].message}));
    // A producer takes nothing.
    EXPECT_TRUE(device.FilterChannelMessages(&producer, pending).empty());
    // Five entries less the one taken; the producer call must not remove more.
    EXPECT_EQ(pending.size(), 4u);

    // The taken message is no longer in pending, so it needs its own delete.
    delete taken[0];
    DeleteAll(pending);
}

TEST(ASparseDevice, ProducerToObserverThroughTheDevicesRouting) {
    test::EventPipes pipes = test::NewEventPipes();
    ASSERT_TRUE(pipes.sender && pipes.listener);
    ChannelDescriptor descriptor("Counter", "Counter", "Integer", "Counter", false, true);
    ChannelProducerTemplate<IntegerEvent> producer(pipes.context, &descriptor);
    producer.SetEventSender(pipes.sender);
    ChannelObserverTemplate<IntegerEvent> observer(pipes.context, pipes.listener, &descriptor);
    TestDevice device(SparseDeviceType::Generic);

    // One pass of the device: poll, route to the observer, drop the rest.
    auto pass = [&] {
        ReceivedMessages received;
        pipes.context->PollReaders({pipes.listener}, received, 0, nullptr);
        std::vector<AChannelMessage*> mine = device.FilterChannelMessages(&observer, received);
        // The observer has to read the messages before the loop below deletes them, and it does
        // not take them over.
        observer.HandleMessages(mine);
        for (AChannelMessage* message : mine) {
            delete message;
        }
        DeleteAll(received);
    };
    // Repeats the hello until one gets through, so the route is known to work before the numbered
    // samples, which are sent once each.
    ASSERT_TRUE(test::RetryUntilDelivered([&] { producer.SendHello(); },
                                          [&] {
                                              pass();
                                              return observer.IsHelloSeen();
                                          }));
    IntegerEvent integer;
    for (int32_t value : {1, 2, 3}) {
        integer.set_value(value);
        ASSERT_TRUE(producer.SetDataFromMessage(integer));
    }
    // Stops as soon as three samples have arrived. The 500 passes with a 1 ms sleep give delivery
    // at least half a second before the checks below fail.
    for (int attempt = 0; attempt < 500 && observer.GetQueueSize() < 3; ++attempt) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::list<std::shared_ptr<IData>> samples;
    ASSERT_TRUE(observer.TakeAllData(samples));
    std::vector<int32_t> values;
    for (const auto& sample : samples) {
        values.push_back(std::dynamic_pointer_cast<ProtoMessageDataTemplate<IntegerEvent>>(sample)->event.value());
    }
    // Checks order and content; the hellos received earlier must not show up among the samples.
    EXPECT_EQ(values, (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qv
