// The test hooks: refusals, pruning, the stop notice to devices, and the
// record of requests.
#include <gtest/gtest.h>

#include <memory>

#include "sparsedevicerequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/messageutils.h>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;

// The tests work the hub from two sides: hooks called directly through Hub(), and requests sent
// through client, each checked by what the other side then sees. Options have to be set before
// StartHub.
class Hooks : public HubTest {};

TEST_F(Hooks, RefusesApplicationsAsAsked) {
    StartHub();
    struct Case {
        ApplicationRefusal refusal;
        const char* answerType;
    } cases[] = {
        {ApplicationRefusal::kError, "qv.hvx.RegisterDeviceApplication.Error"},
        {ApplicationRefusal::kZeroId, "qv.hvx.RegisterDeviceApplication.Reply"},
        {ApplicationRefusal::kOther, "qv.hvx.GetDeviceApplicationInfos.Reply"},
        {ApplicationRefusal::kNone, "qv.hvx.RegisterDeviceApplication.Reply"},
    };
    // Refused attempts use up no id, so the one accepted registration at the end gets 1. For
    // kError and kOther no registration reply comes back, and 0 is just the field's default; for
    // kZeroId the hub's reply itself carries the 0.
    uint32_t expected[] = {0, 0, 0, 1};
    for (size_t i = 0; i < std::size(cases); ++i) {
        Hub().SetApplicationRefusal(cases[i].refusal);
        RegisterDeviceApplication request;
        request.set_application_name("app");
        request.set_application_label("App");
        request.set_process_id(1);
        RegisterDeviceApplication_Reply reply;
        // The result is left unchecked because it differs between the cases; LastAnswer tells what
        // came back.
        client->Call(request, reply);
        EXPECT_EQ(client->LastAnswer().typeName, cases[i].answerType);
        EXPECT_EQ(reply.application_id(), expected[i]);
    }
}

// The hub's thread sleeps until its next heartbeat when nothing comes; a
// hook, a stop and a request each wake it at once. With a heartbeat a
// minute apart, a hook that waited for the pass to end would time out.
TEST_F(Hooks, HooksAndStopWakeAnIdleHub) {
    options.heartbeatIntervalMs = 60000;
    StartHub();
    EXPECT_GT(RegisterDevice("head"), 0);
    EXPECT_TRUE(Hub().PruneDevice("head"));
    // -1 when the hook timed out; no device is left to notify.
    EXPECT_EQ(Hub().NotifyDevicesStopping(), 0);
    Hub().RequestStop();
    // The wait is half the heartbeat interval, so a stop noticed only at the next heartbeat would
    // come too late.
    EXPECT_TRUE(Hub().WaitUntilStopped(30000));
}

TEST_F(Hooks, RefusesStatisticsWhileAsked) {
    options.refuseStats = true;
    StartHub();
    const int32_t device = RegisterDevice("head");
    SparseDeviceStatsUpdate update;
    update.set_device_id(device);
    update.set_device_name("head");
    // Calling the mutable accessor marks the empty stats message as present in the update.
    update.mutable_stats();
    SparseDeviceStatsUpdate_Reply reply;
    EXPECT_FALSE(client->Call(update, reply));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.SparseDeviceStatsUpdate.Error");
    Hub().SetRefuseStats(false);
    // The very same update now passes, so the flag alone caused the refusal above, not the content
    // of the request.
    EXPECT_TRUE(client->Call(update, reply));
}

TEST_F(Hooks, PrunesADeviceThatThenRegistersAnewWithItsChannels) {
    StartHub();
    // Listening starts before the first prune, so that neither unregistration event can go out
    // unheard.
    qv::AMessagePipeEventListener* events = ListenToEvents();
    const int32_t first = RegisterDevice("head");
    const std::vector<int32_t> ids = RegisterChannels(first, {{"pose", "Transform", true}}, true);
    EXPECT_FALSE(Hub().PruneDevice("nobody"));
    ASSERT_TRUE(Hub().PruneDevice("head"));
    DeviceUnregisteredEvent pruned;
    ASSERT_TRUE(client->WaitForEvent(events, pruned));
    EXPECT_EQ(pruned.device_name(), "head");
    EXPECT_EQ(pruned.device_id(), static_cast<uint32_t>(first));

    // Its mapping stayed; it comes back with a new id and the same channel id.
    GetChannelMappings_Reply mappings;
    // Asked before the device registers again; afterwards a mapping could just as well be a newly
    // made one.
    ASSERT_TRUE(client->Call(GetChannelMappings(), mappings));
    ASSERT_EQ(mappings.mappings_size(), 1);
    const int32_t second = RegisterDevice("head");
    EXPECT_GT(second, first);
    EXPECT_EQ(RegisterChannels(second, {{"pose", "Transform", true}}, true), ids);

    // The protocol's own request does the same.
    PruneDevice prune;
    prune.set_device_name("head");
    PruneDevice_Reply reply;
    ASSERT_TRUE(client->Call(prune, reply));
    ASSERT_TRUE(client->WaitForEvent(events, pruned));
    EXPECT_EQ(pruned.device_id(), static_cast<uint32_t>(second));
    // The device is already gone, so the same request now gets an error.
    EXPECT_FALSE(client->Call(prune, reply));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.PruneDevice.Error");
}

TEST_F(Hooks, TellsEveryDeviceThatTheHubStops) {
    StartHub();
    // Two devices' request/reply servers, as a sparse device opens its own.
    std::vector<qv::AMessagePipeRequestReply*> servers;
    for (const char* name : {"alpha", "beta"}) {
        // Each server is opened before its device registers, because the registration carries the
        // server's address, where the notice later arrives.
        qv::AMessagePipeRequestReply* server = client->Provider()->GetRequestReplyServer(
            Addresses().request.WithName(std::string("sparseDevice.") + name), "");
        ASSERT_NE(server, nullptr);
        servers.push_back(server);
        RegisterDevice(name, "Headpose", 0, server->GetAddress().ToString());
    }
    // The count covers notices sent, not answered: this same thread receives and answers them only
    // after the call has returned.
    EXPECT_EQ(Hub().NotifyDevicesStopping(), 2);
    for (qv::AMessagePipeRequestReply* server : servers) {
        std::unique_ptr<qv::AMessage> notice(server->ReceiveNext(5000, nullptr));
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->GetTypeName(), "qv.sd.NotifyServerStopping");
        EXPECT_TRUE(qv::MessageUtils::Send(server, qv::sd::NotifyServerStopping_Reply(), 1000));
    }
}

TEST_F(Hooks, RecordsEveryRequestInOrder) {
    StartHub();
    RegisterApplication("app");
    RegisterDevice("head");
    HubClient::RawAnswer answer;
    // A request type the hub does not know still gets an answer, and still enters the record.
    ASSERT_TRUE(client->CallRaw("qv.hvx.Unknown", "", answer));
    const std::vector<RecordedRequest> requests = Hub().GetRecordedRequests();
    // Stops the test here on a wrong count, since the lines below index the list.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].typeName, "qv.hvx.RegisterDeviceApplication");
    ASSERT_NE(requests[0].message, nullptr);
    // The cast is unchecked, so it relies on the type name and the null check just before it.
    EXPECT_EQ(static_cast<const RegisterDeviceApplication&>(*requests[0].message).application_name(), "app");
    EXPECT_EQ(requests[1].typeName, "qv.hvx.RegisterSparseDevice");
    EXPECT_EQ(static_cast<const RegisterSparseDevice&>(*requests[1].message).description().device_name(), "head");
    EXPECT_EQ(requests[2].typeName, "qv.hvx.Unknown");
    // An unknown type is recorded by name only, so readers of the record must test message before
    // using it.
    EXPECT_EQ(requests[2].message, nullptr);
    Hub().ClearRecordedRequests();
    EXPECT_TRUE(Hub().GetRecordedRequests().empty());
}

}  // namespace
}  // namespace standin::test
