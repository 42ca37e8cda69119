// A device of an in-process stand-in hub for channel tests: its data events
// go through the hub's relay, its shared buffers through the hub's
// shared-memory service.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <channels/channelfactory.h>
#include <messaging/zmqmessagemanager.h>

#include "testsupport.h"

namespace qv::test {

// Registers one device with a fresh hub and gives it a channel factory on
// the device's data-event sender and the hub's broadcast.
class HubDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::HubOptions options = standin::test::TestHubOptions(true);
        // The accessor finds the hub's memory-event address in the registry.
        options.registerServer = true;
        m_hub = std::make_unique<standin::test::InProcessHub>(options);
        ASSERT_TRUE(m_hub->Start());
        m_hub->ExportAddress();
        const MessageAddress hubAddress = m_hub->Addresses().request;
        m_client = std::make_unique<standin::test::HubClient>(hubAddress);
        ASSERT_TRUE(m_client->IsValid());

        qv::hvx::RegisterSparseDevice registration;
        auto* description = registration.mutable_description();
        description->set_device_name(UniqueName("device"));
        description->set_device_label("device");
        description->set_device_type("DorvaleServer");
        description->set_application_id(0);
        description->set_shim_application_id(0);
        registration.set_address("SOCKET:127.0.0.1:1?device");
        qv::hvx::RegisterSparseDevice_Reply registered;
        ASSERT_TRUE(m_client->Call(registration, registered));
        m_deviceId = registered.device_id();
        qv::hvx::CreateServerDataEventListenerAddress request;
        request.set_device_id(registered.device_id());
        qv::hvx::CreateServerDataEventListenerAddress_Reply reply;
        ASSERT_TRUE(m_client->Call(request, reply));

        m_context = ZMQMessageManager::Instance().GetMessageContext(hubAddress);
        ASSERT_NE(m_context, nullptr);
        m_sender = m_context->GetPipeProvider()->GetEventSender(MessageAddress::FromString(reply.address()), "", false);
        m_listener = m_context->GetPipeProvider()->GetEventListener(m_hub->Addresses().broadcast, "", true);
        ASSERT_TRUE(m_sender && m_listener);
        m_factory = std::make_unique<ChannelFactory>(m_context, m_sender, m_listener);
    }

    void TearDown() override {
        m_factory.reset();
        unsetenv("QV_HVX_ADDRESS");
    }

    std::unique_ptr<standin::test::InProcessHub> m_hub;
    std::unique_ptr<standin::test::HubClient> m_client;
    int32_t m_deviceId = 0;
    AMessageContext* m_context = nullptr;
    AMessagePipeEventSender* m_sender = nullptr;
    AMessagePipeEventListener* m_listener = nullptr;
    std::unique_ptr<ChannelFactory> m_factory;
};

}  // namespace qv::test
