// The request loop: server requests, error answers, applications, the
// heartbeat and the stop sequence, against an in-process hub.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>

#include <messaging/amessagecontext.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>
#include <utils/serverregistry.h>
#include <utilstestsupport/testwaits.h>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;

// Drives a hub's request loop from outside: a test sets options, calls StartHub, sends requests
// through client and compares the answers with what the hub object itself reports. Options have to
// be set before StartHub, because the hub is built from them there. Where a request must be
// refused, Call returns false and the type of the client's last answer tells which kind of error
// came back. Listeners for events are opened before the request or call that publishes the event.
// The stop tests mix requests with direct calls on Hub(), so they see both what a client sees and
// whether the hub still runs.
class RequestLoop : public HubTest {};

TEST_F(RequestLoop, AnswersServerRequestsCompletely) {
    options.dataPath = "/data/for/tests";
    StartHub();
    Ping_Reply ping;
    EXPECT_TRUE(client->Call(Ping(), ping));
    GetVersion_Reply version;
    ASSERT_TRUE(client->Call(GetVersion(), version));
    // An unset field reads as its default value, so the presence of each part is checked and not
    // its number.
    EXPECT_TRUE(version.has_minor() && version.has_patch() && version.has_build());
    GetProtocolVersion_Reply protocol;
    ASSERT_TRUE(client->Call(GetProtocolVersion(), protocol));
    EXPECT_LE(protocol.minimum_protocol_version(), protocol.protocol_version());
    GetDataPath_Reply dataPath;
    ASSERT_TRUE(client->Call(GetDataPath(), dataPath));
    EXPECT_EQ(dataPath.data_path(), "/data/for/tests");

    GetServerEventAddress_Reply events;
    ASSERT_TRUE(client->Call(GetServerEventAddress(), events));
    // Replies carry addresses as text, so the hub's own address is turned into text for the
    // comparison.
    EXPECT_EQ(events.address(), Addresses().events.ToString());
    GetServerDataEventBroadcastAddress_Reply broadcast;
    ASSERT_TRUE(client->Call(GetServerDataEventBroadcastAddress(), broadcast));
    EXPECT_EQ(broadcast.address(), Addresses().broadcast.ToString());
    GetServerHeartbeatEventAddress_Reply heartbeat;
    ASSERT_TRUE(client->Call(GetServerHeartbeatEventAddress(), heartbeat));
    EXPECT_EQ(heartbeat.address(), Addresses().heartbeat.ToString());
    // Every address an in-process hub hands out stays in the process.
    for (const std::string& text : {events.address(), broadcast.address(), heartbeat.address()}) {
        EXPECT_EQ(MessageAddress::FromString(text).kind, MessageAddress::LOOPBACK) << text;
    }
}

TEST_F(RequestLoop, AnswersWhatItCannotServeWithAnErrorAndServesOn) {
    StartHub();
    // The bytes of one payload are split into two literals because a hex escape takes in every hex
    // digit after it: written together, \x01a would be one escape and not a byte followed by the
    // letter a. The lengths are given outright. The empty type name still gets the prefix, so its
    // expected text ends in a space.
    struct Case {
        const char* typeName;
        std::string payload;
        const char* error;
    } cases[] = {
        {"qv.hvx.NoSuchRequest", "", "unsupported qv.hvx.NoSuchRequest"},
        // A message of the protocol that the hub does not answer.
        {"qv.hvx.StartRecording", std::string("\x0a\x01x", 3), "unsupported qv.hvx.StartRecording"},
        {"", "", "unsupported "},
        // Required fields missing.
        {"qv.hvx.RegisterSparseDevice", "", "malformed qv.hvx.RegisterSparseDevice"},
        {"qv.hvx.RegisterDeviceApplication", std::string("\x0a\x01" "a", 3),
         "malformed qv.hvx.RegisterDeviceApplication"},
        // Field 1 with the wrong wire type.
        {"qv.hvx.GetDeviceInfo", std::string("\x08\x01", 2), "malformed qv.hvx.GetDeviceInfo"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.typeName);
        HubClient::RawAnswer answer;
        // CallRaw succeeds when the hub answers with an error, where Call would return false. That
        // leaves the answer's type and payload to be checked here.
        ASSERT_TRUE(client->CallRaw(test.typeName, test.payload, answer));
        EXPECT_EQ(answer.typeName, "qv.hvx.Error");
        Error error;
        ASSERT_TRUE(error.ParseFromString(answer.payload));
        EXPECT_EQ(error.error(), test.error);
        // A ping after each bad request shows that the loop went on serving and that its answers
        // still match the requests.
        Ping_Reply ping;
        EXPECT_TRUE(client->Call(Ping(), ping));
    }
}

TEST_F(RequestLoop, CountsApplicationIdsUpWithoutReuse) {
    StartHub();
    // Listening starts before the first registration, so the event of that registration cannot be
    // missed.
    qv::AMessagePipeEventListener* events = ListenToEvents();
    EXPECT_EQ(RegisterApplication("first"), 1u);
    DeviceApplicationRegisteredEvent registered;
    ASSERT_TRUE(client->WaitForEvent(events, registered));
    EXPECT_EQ(registered.application_id(), 1u);
    EXPECT_EQ(registered.description().application_name(), "first");
    EXPECT_EQ(registered.description().process_id(), 42);

    EXPECT_EQ(RegisterApplication("second"), 2u);
    // Id 1 becomes free here while 2 is in use. The next registration must get 3, not 1 again.
    UnregisterDeviceApplication unregister;
    unregister.set_application_id(1);
    UnregisterDeviceApplication_Reply unregistered;
    ASSERT_TRUE(client->Call(unregister, unregistered));
    EXPECT_EQ(RegisterApplication("third"), 3u);

    // Unknown ids: the request's own Error, or qv.hvx.Error where it has none.
    ReportDeviceApplicationInitialized report;
    // Id 1 was unregistered above, so the hub no longer knows it.
    report.set_application_id(1);
    ReportDeviceApplicationInitialized_Reply reported;
    EXPECT_FALSE(client->Call(report, reported));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.ReportDeviceApplicationInitialized.Error");
    // The same request as before, still for id 1, which now has nothing to remove.
    EXPECT_FALSE(client->Call(unregister, unregistered));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.Error");

    report.set_application_id(2);
    ASSERT_TRUE(client->Call(report, reported));
    // Device ids count apart from application ids: three applications have been registered, yet
    // the first device gets 1.
    EXPECT_EQ(RegisterDevice("device", "Headpose", 2), 1);
    GetDeviceApplicationInfos_Reply infos;
    ASSERT_TRUE(client->Call(GetDeviceApplicationInfos(), infos));
    // Of the ids 1, 2 and 3 the first has left. Entry 0 is therefore application 2, reported as
    // initialized and owning the device, and entry 1 is application 3, which was not reported.
    ASSERT_EQ(infos.application_infos_size(), 2);
    EXPECT_EQ(infos.application_infos(0).application_id(), 2u);
    EXPECT_TRUE(infos.application_infos(0).initialized());
    ASSERT_EQ(infos.application_infos(0).device_ids_size(), 1);
    EXPECT_EQ(infos.application_infos(0).device_ids(0), 1);
    EXPECT_FALSE(infos.application_infos(1).initialized());
}

TEST_F(RequestLoop, PublishesHeartbeatsUnlessPausedOrOff) {
    options.heartbeatPaused = true;
    StartHub();
    // Hellos go out on the same tick as heartbeats: after three of them a
    // paused hub has published no heartbeat.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(client->Listen(Addresses().events, "qv.hvx.HelloEvent"), nullptr);
    }
    EXPECT_EQ(Hub().GetHeartbeatCount(), 0u);

    // The heartbeat has to run again before the test listens for it, since a paused hub publishes
    // nothing on that address.
    Hub().SetHeartbeatPaused(false);
    qv::AMessagePipeEventListener* heartbeats =
        client->Listen(Addresses().heartbeat, "qv.hvx.ServerHeartbeat", "qv.hvx.ServerHeartbeat");
    ASSERT_NE(heartbeats, nullptr);
    ServerHeartbeat heartbeat;
    ASSERT_TRUE(client->WaitForEvent(heartbeats, heartbeat));
    // The heartbeat's text is the hub's name, which tells a listener whose heartbeat it is.
    EXPECT_EQ(heartbeat.text(), options.name);
    EXPECT_GT(Hub().GetHeartbeatCount(), 0u);
}

TEST_F(RequestLoop, PublishesNoHeartbeatWhenSwitchedOff) {
    options.heartbeat = false;
    StartHub();
    // Two hellos heard mean that ticks have gone by, so a count of 0 shows a heartbeat that is off
    // and not one that is merely not due yet.
    ASSERT_NE(client->Listen(Addresses().events, "qv.hvx.HelloEvent"), nullptr);
    ASSERT_NE(client->Listen(Addresses().events, "qv.hvx.HelloEvent"), nullptr);
    EXPECT_EQ(Hub().GetHeartbeatCount(), 0u);
}

TEST_F(RequestLoop, StopsAnnouncedServesOnAndLeavesTheRegistry) {
    options.registerServer = true;
    // Longer than the test may take: the stop must end because the last
    // application left.
    options.stopGraceMs = 60000;
    StartHub();
    qv::ServerDescriptor entry;
    ASSERT_TRUE(qv::ServerRegistry::Get().FindServer(options.name, entry, 5000));
    EXPECT_EQ(entry.address, Addresses().request);
    EXPECT_EQ(entry.heartbeatAddress, Addresses().heartbeat);
    EXPECT_EQ(entry.memoryEventAddress, Addresses().memoryEvents);

    // This application holds the stop open. While it is registered the hub goes on serving after
    // RequestStop.
    const uint32_t application = RegisterApplication("app");
    qv::AMessagePipeEventListener* events = ListenToEvents();
    Hub().RequestStop();
    ServerStoppingEvent stopping;
    ASSERT_TRUE(client->WaitForEvent(events, stopping));
    EXPECT_EQ(stopping.text(), options.name);
    Ping_Reply ping;
    EXPECT_TRUE(client->Call(Ping(), ping));
    EXPECT_TRUE(qv::ServerRegistry::Get().FindServer(options.name, entry, 5000));
    // A wait of 0 only looks: the hub has announced its stop but must not have ended.
    EXPECT_FALSE(Hub().WaitUntilStopped(0));

    UnregisterDeviceApplication unregister;
    unregister.set_application_id(application);
    UnregisterDeviceApplication_Reply unregistered;
    ASSERT_TRUE(client->Call(unregister, unregistered));
    // The limit of 20000 ms lies well below the grace of 60000 ms, so a stop seen here cannot come
    // from the grace running out.
    ASSERT_TRUE(Hub().WaitUntilStopped(20000));
    EXPECT_FALSE(Hub().IsRunning());
    EXPECT_FALSE(qv::ServerRegistry::Get().FindServer(options.name, entry, 5000));
}

TEST_F(RequestLoop, IsFoundAndAnsweredTheWayTheSystemReachesItsHub) {
    // Through QV_HVX_ADDRESS, then through the registry alone.
    for (bool exported : {true, false}) {
        SCOPED_TRACE(exported ? "exported address" : "registry");
        // Each round starts from new options, and StartHub then replaces the hub and the client.
        // The exported round keeps the hub out of the registry and the other round unsets the
        // variable, so only one way leads to the hub each time.
        options = TestHubOptions(true);
        options.registerServer = !exported;
        StartHub();
        if (exported) {
            // The last argument makes setenv replace a value that is already there.
            setenv("QV_HVX_ADDRESS", Addresses().request.ToString().c_str(), 1);
        } else {
            unsetenv("QV_HVX_ADDRESS");
        }
        // The address must be that of this round's hub, so an answer kept from the first round
        // would fail in the second.
        const MessageAddress found = qv::ZMQMessageManager::Instance().GetServerAddress();
        EXPECT_EQ(found, Addresses().request);
        qv::AMessageContext* context = qv::ZMQMessageManager::Instance().GetMessageContext(found);
        ASSERT_NE(context, nullptr);
        qv::AMessagePipeRequestReply* pipe = context->GetPipeProvider()->GetRequestReplyClient(found, "device");
        ASSERT_NE(pipe, nullptr);
        GetServerEventAddress_Reply reply;
        EXPECT_TRUE(qv::MessageUtils::SendReceive(pipe, GetServerEventAddress(), reply, 5000));
        EXPECT_EQ(reply.address(), Addresses().events.ToString());
        Hub().Stop();
        // The pipe came from the provider and goes back to it; the test does not delete it.
        context->GetPipeProvider()->DisposePipe(pipe);
    }
    unsetenv("QV_HVX_ADDRESS");
}

// The stopped descriptor stays quiet while the hub runs and turns readable
// when its thread has ended, so a waiter needs no look at the hub per
// interval.
TEST_F(RequestLoop, KillServerAnswersThenStops) {
    StartHub();
    pollfd stopped{Hub().GetStoppedDescriptor(), POLLIN, 0};
    ASSERT_GE(stopped.fd, 0);
    // With a timeout of 0 poll returns at once, and 0 means that no descriptor is ready.
    EXPECT_EQ(poll(&stopped, 1, 0), 0);
    Ping_Reply ping;
    ASSERT_TRUE(client->Call(Ping(), ping));
    EXPECT_EQ(poll(&stopped, 1, 0), 0);
    KillServer_Reply reply;
    // The reply has to reach the client before the hub's thread ends, or this call would fail.
    ASSERT_TRUE(client->Call(KillServer(), reply));
    // Here poll returns 1, the number of ready descriptors. The limit is scaled for slow builds.
    ASSERT_EQ(poll(&stopped, 1, static_cast<int>(qv::test::ScaledWaitMs(20000))), 1);
    // Once the descriptor is readable the stop is complete, so a wait of 0 must succeed.
    EXPECT_TRUE(Hub().WaitUntilStopped(0));
    EXPECT_FALSE(Hub().IsRunning());
}

TEST_F(RequestLoop, RefusesANameThatCannotBeWrittenOrAHubThatRunsAlready) {
    // These hubs are built directly, because StartHub asserts that the start succeeds and here it
    // must not.
    for (const char* name : {"", "with\ttab", "with\nline", "with?question"}) {
        HubOptions bad = TestHubOptions(true);
        bad.name = name;
        StandInHub hub(bad);
        EXPECT_FALSE(hub.Start()) << name;
    }
    options.registerServer = true;
    StartHub();
    HubOptions twin = TestHubOptions(false);
    // The name is what the second hub is made to share with the running one, and that is enough to
    // refuse its start.
    twin.name = options.name;
    StandInHub second(twin);
    EXPECT_FALSE(second.Start());
    Ping_Reply ping;
    // The refused start must leave the first hub serving.
    EXPECT_TRUE(client->Call(Ping(), ping));
}

}  // namespace
}  // namespace standin::test
