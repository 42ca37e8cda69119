// The transform dispatcher against the stand-in hub: changes published on a
// transform channel come back as absolute poses that acknowledge them.
#include <gtest/gtest.h>

#include <memory>

#include <channels/transformdispatcher.h>

#include "hubdevicefixture.h"

namespace qv {
namespace {

using TransformProducer = TransformDispatcher::TransformProducer;
using TransformObserver = TransformDispatcher::TransformObserver;

class TransformRelayTest : public test::HubDeviceTest {};

TEST_F(TransformRelayTest, HubPosesAcknowledgeTheDispatchersChanges) {
    m_factory->CreateChannelDescriptor("HeadposeChannel", "Transform", "");
    std::unique_ptr<Channel> producerChannel = m_factory->CreateChannel("HeadposeChannel", qv::ch::ChannelRole_Producer);
    std::unique_ptr<Channel> observerChannel = m_factory->CreateChannel("HeadposeChannel", qv::ch::ChannelRole_Observer);
    auto* producer = dynamic_cast<TransformProducer*>(producerChannel.get());
    auto* observer = dynamic_cast<TransformObserver*>(observerChannel.get());
    ASSERT_TRUE(producer && observer);
    // Routes one relayed event of the channel, if any, to the observer.
    auto route = [&](int64_t timeoutMs) {
        std::unique_ptr<AMessage> message(m_listener->ReceiveNext(timeoutMs, nullptr));
        auto* event = dynamic_cast<AChannelMessage*>(message.get());
        if (event != nullptr && event->GetChannelName() == "HeadposeChannel") {
            observer->HandleMessage(event);
        }
    };
    for (int attempt = 0; attempt < 2000 && !observer->IsHelloSeen(); ++attempt) {
        producer->SendHello();
        route(5);
    }
    ASSERT_TRUE(observer->IsHelloSeen());

    TransformDispatcher dispatcher;
    dispatcher.Init("Headpose", m_deviceId, producer, observer);
    ASSERT_TRUE(dispatcher.MovePosition(1.0f, 0.0f, 0.0f));
    ASSERT_TRUE(dispatcher.MovePosition(1.0f, 0.0f, 0.0f));
    ASSERT_TRUE(dispatcher.Update());

    // Each folded pose includes the changes it acknowledges: the mixed pose
    // stays where the changes put it, never counting one twice.
    int applied = 0;
    for (int attempt = 0; attempt < 200 && applied < 2; ++attempt) {
        route(25);
        if (dispatcher.Update()) {
            ++applied;
        }
        const glm::vec3 position = dispatcher.GetPosition();
        EXPECT_FLOAT_EQ(position.x, 2.0f);
        EXPECT_FLOAT_EQ(position.y, 0.0f);
    }
    EXPECT_EQ(applied, 2);

    // Nothing is left to replay: a reset base is the whole pose.
    dispatcher.ResetTransform(glm::vec3(5.0f, 0.0f, 0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(dispatcher.GetPosition().x, 5.0f);
}

}  // namespace
}  // namespace qv
