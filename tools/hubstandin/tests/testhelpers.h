// Requests the hub tests send again and again, and a started in-process hub
// with a client.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>

namespace standin::test {

// The value of one of the hub's own statistics, asked for with
// qv.hvx.GetDeviceStats under the hub's name; -1 when the hub did not answer
// or has no such statistic.
inline int64_t HubStatistic(HubClient& client, const std::string& hubName, const std::string& statistic) {
    qv::hvx::GetDeviceStats request;
    request.add_device_names(hubName);
    qv::hvx::GetDeviceStats_Reply reply;
    // One name was asked for, so a reply with any other number of entries counts as no answer.
    if (!client.Call(request, reply) || reply.device_stats_size() != 1) {
        return -1;
    }
    for (const auto& counter : reply.device_stats(0).stats().counters()) {
        if (counter.name() == statistic) {
            return counter.value();
        }
    }
    return -1;
}

// A started in-process hub and a client of it.
class HubTest : public ::testing::Test {
protected:
    // Tests change options before calling StartHub.
    HubOptions options = TestHubOptions(true);

    // Returns nothing because the ASSERT macros need a void function. A second call within a test
    // builds and assigns the new hub first, which destroys the old one, and then replaces the
    // client, so references from Hub() or Addresses() must not be kept across it.
    void StartHub() {
        m_hub = std::make_unique<InProcessHub>(options);
        ASSERT_TRUE(m_hub->Start());
        client = std::make_unique<HubClient>(m_hub->Addresses().request);
        ASSERT_TRUE(client->IsValid());
    }

    // Valid only after StartHub, since there is no hub before it.
    StandInHub& Hub() { return m_hub->Hub(); }
    const HubAddresses& Addresses() { return m_hub->Addresses(); }

    // The process id is fixed at 42, which tests compare with the one in the registration event. A
    // refusal is recorded and the test goes on.
    uint32_t RegisterApplication(const std::string& name) {
        qv::hvx::RegisterDeviceApplication request;
        request.set_application_name(name);
        request.set_application_label(name + " label");
        request.set_process_id(42);
        qv::hvx::RegisterDeviceApplication_Reply reply;
        EXPECT_TRUE(client->Call(request, reply)) << client->LastAnswer().typeName;
        return reply.application_id();
    }

    int32_t RegisterDevice(const std::string& name, const std::string& type = "Headpose",
                           uint32_t applicationId = 0, const std::string& address = "") {
        qv::hvx::RegisterSparseDevice request;
        auto* description = request.mutable_description();
        description->set_device_name(name);
        description->set_device_label(name);
        description->set_device_type(type);
        description->set_application_id(applicationId);
        description->set_shim_application_id(0);
        request.set_address(address.empty() ? "SOCKET:127.0.0.1:1?" + name : address);
        qv::hvx::RegisterSparseDevice_Reply reply;
        EXPECT_TRUE(client->Call(request, reply)) << client->LastAnswer().typeName;
        return reply.device_id();
    }

    // One channel to register. With producer set it takes the Producer role, otherwise the
    // Observer role.
    struct Channel {
        std::string name;
        std::string type;
        bool producer;
    };
    // Registers all channels in one request and returns the ids in the order of the reply. The
    // automap flag is passed on to the hub as it is.
    std::vector<int32_t> RegisterChannels(int32_t deviceId, const std::vector<Channel>& channels, bool automap) {
        qv::hvx::RegisterSparseDeviceChannels request;
        request.set_device_id(deviceId);
        for (const Channel& channel : channels) {
            auto* description = request.add_channels();
            description->set_channel_name(channel.name);
            description->set_channel_type(channel.type);
            description->set_default_producer("");
            description->set_resizable(false);
            description->set_user_visible(true);
            description->set_role(channel.producer ? qv::ch::ChannelRole_Producer : qv::ch::ChannelRole_Observer);
        }
        request.set_automap_producer_channels(automap);
        qv::hvx::RegisterSparseDeviceChannels_Reply reply;
        EXPECT_TRUE(client->Call(request, reply)) << client->LastAnswer().typeName;
        // The ids are copied out because the reply ends with this function.
        return std::vector<int32_t>(reply.channel_ids().begin(), reply.channel_ids().end());
    }

    // A listener on the hub's event address for every qv.hvx event.
    qv::AMessagePipeEventListener* ListenToEvents() {
        qv::AMessagePipeEventListener* listener = client->Listen(Addresses().events, "qv.hvx");
        // An EXPECT and not an ASSERT, because an ASSERT cannot be used in a function that returns
        // a value. The caller may get null after a failure.
        EXPECT_NE(listener, nullptr);
        return listener;
    }

    // Declared before m_hub, so at the end of a test the hub is destroyed first and the client
    // after it.
    std::unique_ptr<HubClient> client;

private:
    // Empty until StartHub, which creates the hub from the options as they are at that moment.
    std::unique_ptr<InProcessHub> m_hub;
};

}  // namespace standin::test
