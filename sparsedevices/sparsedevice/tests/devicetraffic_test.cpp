// A running device's traffic: hellos and samples between devices, requests
// on its pipe, device events and their senders, channel registration, hub
// queries and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessagepipe.h>
#include <channels/channelfactory.h>
#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <messaging/messageutils.h>
#include <sparsedevice/rawsparsedeviceeventsender.h>
#include <sparsedevice/sparsedeviceeventsender.h>

#include "devicetestsupport.h"

namespace qv::sd::test {
namespace {

// Starts devices from manifests against an in-process hub and checks their traffic from both ends.
// Code handed to a runner's Run works on the device's own thread, so lambdas touch the device
// there while the test thread talks to its pipe through a client or reads what the hub recorded.
// Effects that cross threads are polled for with WaitUntil, and refusals are checked both by their
// answer text and by the captured log.
class DeviceTraffic : public DeviceTest {};

TEST_F(DeviceTraffic, HellosAndSamplesReachAnotherDevicesObserver) {
    DeviceRunner producer;
    ASSERT_TRUE(producer.Start(MakeManifest("producer", R"(, "ProducerChannels": ["Count"])")));
    DeviceRunner observer;
    ASSERT_TRUE(observer.Start(MakeManifest("observer", R"(, "ObserverChannels": ["Count"])")));

    // The channel's hellos come through the hub's relay.
    ASSERT_TRUE(WaitUntil([&] {
        return observer.Run([](TestDevice& device) { return device.GetObserverChannel("Count")->IsHelloSeen(); });
    }));
    // So does the device's own hello, without a channel.
    qv::AMessagePipeEventListener* broadcast = m_client->Listen(m_hub->Addresses().broadcast, "qv.ch.HelloDataEvent");
    // Other hellos can arrive on this broadcast too, the channel's own among them, so the loop
    // reads on until one fits the device's hello: no channel name, channel id 0, the producer's
    // device id and a text of 67 characters. A NextEvent that returns false ends the loop with
    // ownHello still false, which the check after it reports.
    ASSERT_NE(broadcast, nullptr);
    const int32_t producerId = producer.DeviceId();
    bool ownHello = false;
    standin::test::HubClient::RawEvent event;
    while (!ownHello && m_client->NextEvent(broadcast, event, 5000)) {
        ch::HelloDataEvent hello;
        ownHello = event.channelName.empty() && event.channelId == 0 && hello.ParseFromString(event.payload) &&
                   hello.device_id() == producerId && hello.text().size() == 67;
    }
    EXPECT_TRUE(ownHello);

    ch::IntegerChannelDataEvent sample;
    sample.set_value(42);
    ASSERT_TRUE(producer.Run(
        [&](TestDevice& device) { return device.GetProducerChannel("Count")->SetDataFromMessage(sample); }));
    std::shared_ptr<IData> received;
    // Taking the sample and testing it happen in one step, because received outlives the wait: the
    // pass that gets a non-null sample leaves it there for the checks below, and nothing has to be
    // taken a second time.
    ASSERT_TRUE(WaitUntil([&] {
        received =
            observer.Run([](TestDevice& device) { return device.GetObserverChannel("Count")->TakeLatestData(); });
        return received != nullptr;
    }));
    EXPECT_EQ(received->GetTypeName(), "Integer");
    std::unique_ptr<google::protobuf::MessageLite> message = received->CreateMessage();
    // The static_cast makes no run-time check, so the type name is compared first; an "Integer"
    // sample creates an IntegerChannelDataEvent.
    EXPECT_EQ(static_cast<ch::IntegerChannelDataEvent&>(*message).value(), 42);
}

TEST_F(DeviceTraffic, RequestsAreDispatchedByTypeName) {
    TestApplication application("app", "App", 1);
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("commands"), &application));
    DeviceClient client(*m_client, "commands");
    ASSERT_TRUE(client.IsValid());

    SetDeviceMaximumUpdateRate rate;
    // The first row of the table sends this rate and is the one that takes effect. The two
    // undecodable requests after it must leave it alone, since the request for the rate further
    // down expects 500.
    rate.set_maximum_update_rate(500.0f);
    // Field 1 as a varint: valid protobuf, but not the float the request
    // needs, so its required field stays missing.
    ch::IntegerChannelDataEvent wrongWireType;
    wrongWireType.set_value(3);
    // The type name is given apart from the payload, so a row can pair a name with an empty or
    // foreign message. The errorText is empty only in the row that is answered with a reply.
    struct Case {
        std::string typeName;
        const google::protobuf::MessageLite* payload;
        std::string answerType;
        std::string errorText;
    } cases[] = {
        {"qv.sd.SetDeviceMaximumUpdateRate", &rate, "qv.sd.SetDeviceMaximumUpdateRate.Reply", ""},
        {"qv.sd.SetDeviceMaximumUpdateRate", &SetDeviceMaximumUpdateRate::default_instance(), "qv.hvx.Error",
         "failed to decode message: command type: qv.sd.SetDeviceMaximumUpdateRate"},
        {"qv.sd.SetDeviceMaximumUpdateRate", &wrongWireType, "qv.hvx.Error",
         "failed to decode message: command type: qv.sd.SetDeviceMaximumUpdateRate"},
        {"qv.sd.QuitApplication", &QuitApplication::default_instance(), "qv.hvx.Error",
         "unhandled request: unknown command type: qv.sd.QuitApplication"},
        {"qv.sd.RefreshDevice", &RefreshDevice::default_instance(), "qv.hvx.Error",
         "Received command [ qv.sd.RefreshDevice ] with no associated handler."},
        {"qv.sd.StartRecording", &StartRecording::default_instance(), "qv.hvx.Error",
         "unhandled request: command type: qv.sd.StartRecording"},
        {"qv.sd.RequestStats", &RequestStats::default_instance(), "qv.hvx.Error",
         "failed to process message: command type: qv.sd.RequestStats"},
        {"qv.sd.ResetDeviceConfiguration", &ResetDeviceConfiguration::default_instance(), "qv.hvx.Error",
         "Command [ OnResetDeviceConfiguration ] is not implemented."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeName + " " + c.errorText);
        DeviceClient::Answer answer;
        // Call returns true for an error answer as well: it says that something came back, and the
        // answer's type name says whether the request succeeded.
        ASSERT_TRUE(client.Call(c.typeName, *c.payload, answer));
        EXPECT_EQ(answer.typeName, c.answerType);
        EXPECT_EQ(answer.errorText, c.errorText);
    }
    // The two refusals differ in the log. The text for an unimplemented command goes to the caller
    // alone, while a command without a handler is also logged as an error.
    EXPECT_FALSE(HasLogged("is not implemented."));
    EXPECT_TRUE(HasLogged("with no associated handler.", kLogError));

    // Registered by both handlers: the kind's (higher index) answers, with
    // the rate set above.
    GetDeviceMaximumUpdateRate_Reply reply;
    DeviceClient::Answer answer;
    ASSERT_TRUE(client.Call(GetDeviceMaximumUpdateRate(), answer, &reply));
    EXPECT_EQ(answer.typeName, "qv.sd.GetDeviceMaximumUpdateRate.Reply");
    EXPECT_FLOAT_EQ(reply.maximum_update_rate(), 500.0f);

    // The same request was answered just above, so the refusal that follows can only come from the
    // application's stop.
    application.RequestStop();
    ASSERT_TRUE(client.Call(GetDeviceMaximumUpdateRate(), answer));
    EXPECT_EQ(answer.errorText,
              "unhandled request: sparse device application 'App' is shutting down, command type: "
              "qv.sd.GetDeviceMaximumUpdateRate");
}

TEST_F(DeviceTraffic, QuittingDeviceRefusesRequests) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("quitter")));
    DeviceClient client(*m_client, "quitter");
    ASSERT_TRUE(client.IsValid());
    DeviceClient::Answer answer;
    // The request to quit still gets its reply; requests that come after it are refused.
    ASSERT_TRUE(client.Call(QuitDevice(), answer));
    EXPECT_EQ(answer.typeName, "qv.sd.QuitDevice.Reply");
    ASSERT_TRUE(runner.Run([](TestDevice& device) { return device.IsQuitting(); }));

    // A quitting device is no longer updated; read its pipe by hand while
    // the request waits for its answer.
    std::atomic<bool> answered{false};
    // Call blocks this thread until its answer arrives, so a second thread has to drive the
    // device's ProcessMessages meanwhile. Without it nobody would read the request.
    std::thread pump([&] {
        while (!answered) {
            runner.Run([](TestDevice& device) { return device.ProcessMessages(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The result is kept rather than asserted at once. A failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the process, so the pump is stopped and
    // joined first.
    const bool called = client.Call(GetDeviceMaximumUpdateRate(), answer);
    answered = true;
    pump.join();
    ASSERT_TRUE(called);
    EXPECT_EQ(answer.errorText,
              "unhandled request: sparse device 'quitter'is shutting down, command type: "
              "qv.sd.GetDeviceMaximumUpdateRate");
}

TEST_F(DeviceTraffic, DeviceEventsAndTheirSenders) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("events")));
    std::shared_ptr<TestDevice> device = runner.Device().lock();
    ASSERT_TRUE(device);
    SparseDeviceEventSender sender(device);
    // A sender without a device: its Send below must do nothing, and the expected list has no
    // entry for it.
    RawSparseDeviceEventSender unbound(nullptr);
    // The test gives up its own reference here. If it kept one, the device would outlive
    // runner.Stop() and the last Send would not meet a device that is gone.
    device.reset();

    // On the device's thread the message leaves at once and the hub's answer
    // is the result; from another thread it leaves with the next pass.
    EXPECT_TRUE(runner.Run([](TestDevice& owner) {
        return owner.SendUserMessage(UserMessageCategory_3, "on the device thread", 1, 2);
    }));
    EXPECT_TRUE(runner.Device().lock()->SendUserMessage(UserMessageCategory_1, "from elsewhere", 3, 4));
    CancelUserMessageEvent cancel;
    cancel.set_value(9);
    sender.Send(cancel);
    unbound.Send(cancel);

    // Reads the hub's record afresh at each call, so it can serve as the polled condition and for
    // the final count.
    auto sentTypes = [&] {
        std::vector<std::string> types;
        for (const hvx::SendSparseDeviceEvent& event : Recorded<hvx::SendSparseDeviceEvent>()) {
            types.push_back(event.type_name());
        }
        return types;
    };
    const std::vector<std::string> expected = {"qv.sd.UserMessageEvent", "qv.sd.UserMessageEvent",
                                               "qv.sd.CancelUserMessageEvent"};
    // Waits for at least three events and then compares the whole list, so a fourth one, for
    // instance from the unbound sender, fails the comparison instead of going unnoticed.
    ASSERT_TRUE(WaitUntil([&] { return sentTypes().size() >= 3; }));
    EXPECT_EQ(sentTypes(), expected);
    const std::vector<hvx::SendSparseDeviceEvent> sent = Recorded<hvx::SendSparseDeviceEvent>();
    UserMessageEvent first;
    ASSERT_TRUE(first.ParseFromString(sent[0].payload()));
    EXPECT_EQ(first.text(), "on the device thread");
    EXPECT_EQ(first.category(), UserMessageCategory_3);
    // The arguments 1 and 2 of the first SendUserMessage are its two values, so the second value
    // is 2.
    EXPECT_EQ(first.second_value(), 2u);
    EXPECT_EQ(sent[0].device_id(), runner.DeviceId());

    // An event that does not serialise is refused, not queued.
    runner.Run([](TestDevice& owner) {
        owner.QueueSparseDeviceEvent(UserMessageEvent());
        return true;
    });
    EXPECT_TRUE(HasLogged("Failed to queue sparse device event qv.sd.UserMessageEvent", kLogError));

    runner.Stop();
    sender.Send(cancel);  // the device is gone: dropped
    // Still three: neither the event that could not be queued nor the one sent after the stop
    // reached the hub.
    EXPECT_EQ(sentTypes().size(), 3u);
}

TEST_F(DeviceTraffic, ChannelRegistrationWhileRunning) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("channels", R"(, "ProducerChannels": ["Count"])")));
    runner.Run([](TestDevice& device) {
        // A borrowed pointer, used below to tell whether a call returns the registered endpoint or
        // another one. It is not used again once the channel has been unregistered.
        ChannelProducer* count = device.GetProducerChannel("Count");
        // A second endpoint of a registered name is deleted; the first stays.
        std::unique_ptr<Channel> duplicate =
            device.GetChannelFactory()->CreateChannel("Count", ch::ChannelRole_Producer);
        // The factory returns a Channel, but registration takes a ChannelProducer, so ownership is
        // released and wrapped again under the derived type. The cast rests on the producer role
        // asked for above.
        std::unique_ptr<ChannelProducer> typed(static_cast<ChannelProducer*>(duplicate.release()));
        EXPECT_EQ(device.RegisterChannel(std::move(typed)), count);

        // A channel the device does not hold is left to its owner.
        std::unique_ptr<Channel> stray = device.GetChannelFactory()->CreateChannel("Late", ch::ChannelRole_Observer);
        EXPECT_FALSE(device.UnregisterChannel(static_cast<ChannelObserver*>(stray.get())));

        // A registered name with another type gives null, and with its own type gives the existing
        // endpoint. An unknown name without a type gives null, while an unknown name with a type
        // makes a new channel.
        EXPECT_EQ(device.MakeProducerChannel("Count", "Vec3"), nullptr);
        EXPECT_EQ(device.MakeProducerChannel("Count", "Integer"), count);
        EXPECT_EQ(device.MakeProducerChannel("Missing"), nullptr);
        EXPECT_NE(device.MakeObserverChannel("Fresh", "Vec3"), nullptr);
        // Only "Fresh" counts: "Count" is a producer and "Late" was never registered.
        EXPECT_EQ(device.GetObserverReaders().size(), 1u);

        EXPECT_TRUE(device.UnregisterChannel(count));
        EXPECT_EQ(device.GetProducerChannel("Count"), nullptr);
        return true;
    });
    EXPECT_TRUE(HasLogged("device already contains a producer channel for Count - deleting new channel", kLogError));
    EXPECT_TRUE(HasLogged("Failed to unregister channel Late, channel not registered with the device", kLogError));
    EXPECT_TRUE(HasLogged("Failed to get producer channel Count, invalid channel descriptor", kLogError));
    const std::vector<hvx::UnregisterSparseDeviceChannels> unregistered =
        Recorded<hvx::UnregisterSparseDeviceChannels>();
    // One request with one channel id, for "Count". The failed attempt on "Late" sent the hub
    // nothing.
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].channel_ids_size(), 1);
    const std::vector<hvx::RegisterSparseDeviceChannels> registered = Recorded<hvx::RegisterSparseDeviceChannels>();
    // The first registration is the manifest's and the second is "Fresh". Neither the duplicate
    // "Count" nor the calls that returned an existing or null endpoint added one.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[1].channels(0).channel_name(), "Fresh");
    EXPECT_EQ(registered[1].channels(0).role(), ch::ChannelRole_Observer);
}

TEST_F(DeviceTraffic, HubQueriesAndRequestsToAnotherDevice) {
    DeviceRunner alpha;
    ASSERT_TRUE(alpha.Start(MakeManifest("alpha", R"(, "ProducerChannels": ["Count"])")));
    DeviceRunner beta;
    ASSERT_TRUE(beta.Start(MakeManifest("beta", R"(, "ObserverChannels": ["Count"])")));
    beta.Run([](TestDevice& device) {
        std::vector<std::string> inputs = device.FindDevicesOfType(SparseDeviceType::Input);
        // Sorted so that the comparison does not depend on the order in which the hub lists
        // devices.
        std::sort(inputs.begin(), inputs.end());
        EXPECT_EQ(inputs, (std::vector<std::string>{"alpha", "beta"}));
        EXPECT_TRUE(device.FindDevicesOfType(SparseDeviceType::Meshing).empty());
        // With false the producer channels are listed, with true the observer channels. The last
        // argument filters by name: "Cou" finds "Count", "x" finds nothing and an empty text lets
        // every name through.
        EXPECT_EQ(device.FindDeviceChannels("alpha", false, "Cou"), std::vector<std::string>{"Count"});
        EXPECT_TRUE(device.FindDeviceChannels("alpha", false, "x").empty());
        EXPECT_EQ(device.FindDeviceChannels("beta", true, ""), std::vector<std::string>{"Count"});
        EXPECT_TRUE(device.FindDeviceChannels("nobody", false, "").empty());
        hvx::GetDeviceInfos_Reply infos;
        EXPECT_TRUE(device.GetDeviceInfos(infos));
        EXPECT_EQ(infos.device_infos_size(), 2);

        EXPECT_EQ(device.GetChannelProviderDeviceName("Count"), "alpha");
        // The list gives a preference among producers. "beta" only observes the channel, so
        // "alpha" is chosen although it comes second, and also when the list names "beta" alone.
        // An empty list yields no name, even though a producer exists.
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Count", {"beta", "alpha"}), "alpha");
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Count", {"beta"}), "alpha");
        EXPECT_EQ(device.GetChannelProviderDeviceNameByPriority("Count", {}), "");
        EXPECT_EQ(device.GetChannelProviderDeviceName("Nothing"), "");

        // A request to the producing device, answered on its own thread.
        AMessagePipeRequestReply* pipe = device.GetChannelProviderDeviceRequestReplyPipe("Count", {}, "query");
        EXPECT_NE(pipe, nullptr);
        GetDeviceMaximumUpdateRate_Reply reply;
        // This blocks beta's thread until the reply comes, which works because alpha answers on a
        // thread of its own.
        EXPECT_TRUE(MessageUtils::SendReceive(pipe, GetDeviceMaximumUpdateRate(), reply, 5000));
        EXPECT_FLOAT_EQ(reply.maximum_update_rate(), 1001.0f);
        EXPECT_EQ(device.GetDeviceRequestReplyPipe("nobody", "query"), nullptr);
        return true;
    });
    EXPECT_TRUE(HasLogged("Failed to get the address of nobody from the HVX", kLogError));
}

TEST_F(DeviceTraffic, RefusedStatisticsAreSwitchedOff) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("stats")));
    // Set after the start, so that the refusal meets the update sent by hand below.
    m_hub->Hub().SetRefuseStats(true);
    EXPECT_FALSE(runner.Run([](TestDevice& device) {
        device.ConditionallySendStatsUpdate();
        return device.IsStatsEnabled();
    }));
    EXPECT_TRUE(HasLogged("Received stats error from server: ", kLogError));
    const std::vector<hvx::SparseDeviceStatsUpdate> sent = Recorded<hvx::SparseDeviceStatsUpdate>();
    // Exactly one update went out, the refused one, and it carried at least one counter or timer.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].device_name(), "stats");
    EXPECT_GT(sent[0].stats().counters_size() + sent[0].stats().timers_size(), 0);
    // Not even the final update at the end.
    runner.Stop();
    EXPECT_EQ(Recorded<hvx::SparseDeviceStatsUpdate>().size(), 1u);
}

}  // namespace
}  // namespace qv::sd::test
