// The server's PCF serializer and handler on a PCF device on an in-process
// hub, publishing the frames of a scene's PCF manager.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <devicekind/kindtestsupport.h>
#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvaleserver/serializers/dorvalepcfserializer.h>
#include <dorvalesensing/pcfmanager.h>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::test::ChannelWatcher;
using sd::test::KindClient;
using sd::test::KindRunner;

// Used both to start the device and to address its requests, so the two cannot drift apart.
constexpr const char* kPcfDeviceName = "PcfOfTheServer";

// Frames added to the scene's manager are read by the serializer, published by the device and
// collected by the watcher. Starting the device is left to each test, so that frames can exist
// before it runs.
class DorvalePcfTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        sd::test::KindTest::SetUp();
        // Watching begins before any device is started, so the first samples are not missed.
        m_samples = std::make_unique<ChannelWatcher>(*sd::test::KindTest::m_client, m_hub->Addresses(),
                                                     "qv.ch.PcfDataEvent", "Pcf");
        ASSERT_TRUE(m_samples->IsValid());
    }
    void TearDown() override {
        m_requests.reset();
        m_runner.Stop();
        sd::test::KindTest::TearDown();
    }

    // ASSERT leaves only this helper when it fails; the calling test goes on with the failure
    // recorded.
    void Start() {
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("PersistentCoordFrameSparseDevice.json", kPcfDeviceName),
                                   std::make_unique<DorvalePcfCommandHandler>(),
                                   std::make_unique<DorvalePcfSerializer>(&m_scene)));
        m_requests = std::make_unique<KindClient>(*sd::test::KindTest::m_client, kPcfDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    void AddFrames(int count) {
        for (int i = 0; i < count; ++i) {
            auto node = std::make_shared<PCFNode>(&m_scene, Uuid(), Uuid());
            // The x position is the frame's index over all calls, which lets a test recognise a
            // frame by its pose: after 70 frames, the next one gets x = 70.
            node->SetLocalPosition({static_cast<float>(m_frames.size()), 0.0f, 0.0f});
            ASSERT_TRUE(m_scene.Sensing().GetPCFManager()->AddPCFNode(node));
            m_frames.push_back(node);
        }
    }
    // The frames of the samples that arrive until none comes for a while.
    std::vector<std::vector<sd::PcfData>> Samples() {
        std::vector<std::vector<sd::PcfData>> samples;
        ch::PcfDataEvent sample;
        // Each sample that arrives starts a new wait, so an empty result means that nothing came
        // during one whole wait. The message is reused, so its frames are copied out before the
        // next read.
        while (m_samples->Next(sample, 500)) {
            samples.emplace_back(sample.pcf().frames().begin(), sample.pcf().frames().end());
        }
        return samples;
    }
    static std::vector<int> Sizes(const std::vector<std::vector<sd::PcfData>>& samples) {
        std::vector<int> sizes;
        for (const auto& frames : samples) {
            sizes.push_back(static_cast<int>(frames.size()));
        }
        return sizes;
    }
    // The reply carries only a result; the frames themselves arrive on the channel and are read
    // with Samples.
    int32_t RequestAll() {
        sd::QVPersistentCoordinateFrameRequestAll::Reply reply;
        EXPECT_TRUE(m_requests->Call(sd::QVPersistentCoordinateFrameRequestAll(), reply));
        return reply.result();
    }

    // Declared before m_runner and so destroyed after it: the serializer the runner was given
    // holds a pointer to this scene.
    qv::test::SensedScene m_scene;
    std::vector<std::shared_ptr<PCFNode>> m_frames;
    KindRunner<sd::PersistentCoordFrameSparseDevice> m_runner;
    std::unique_ptr<ChannelWatcher> m_samples;
    std::unique_ptr<KindClient> m_requests;
};

TEST_F(DorvalePcfTest, SeventyFramesGoOutOnceAsThirtyTwoThirtyTwoAndSixInTheManagersOrder) {
    AddFrames(70);
    Start();
    const auto samples = Samples();
    ASSERT_EQ(Sizes(samples), (std::vector<int>{32, 32, 6}));
    // Runs on across samples, so the order is checked over their borders too: the first frame of
    // the second sample must be number 32.
    size_t index = 0;
    for (const auto& frames : samples) {
        for (const sd::PcfData& frame : frames) {
            const Uuid& id = m_frames[index]->GetPCFId();
            EXPECT_EQ(frame.coordinate_frame_uid().data(0), id.GetFirstWord());
            EXPECT_EQ(frame.coordinate_frame_uid().data(1), id.GetSecondWord());
            EXPECT_FLOAT_EQ(frame.transform().position().x(), static_cast<float>(index));
            EXPECT_FLOAT_EQ(frame.transform().rotation().w(), 1.0f);
            ASSERT_TRUE(frame.has_state());
            // AddFrames sets no state, so these three values are what goes out for a frame left as
            // it was made.
            EXPECT_FLOAT_EQ(frame.state().value_1(), 0.99f);
            EXPECT_FLOAT_EQ(frame.state().value_2(), 1.5f);
            EXPECT_EQ(frame.state().value_3(), 0.0f);
            ++index;
        }
    }

    // A new frame goes out alone; a moved one is not sent again until a
    // client asks for all, which sends every frame with its pose.
    AddFrames(1);
    // Frame 0 moves while frame 70 is new. One sample of size 1 shows that the move alone caused
    // no sending.
    m_frames[0]->SetLocalPosition({-5.0f, 0.0f, 0.0f});
    EXPECT_EQ(Sizes(Samples()), (std::vector<int>{1}));
    EXPECT_EQ(RequestAll(), 0);
    const auto refreshed = Samples();
    // All 71 frames, as 32 + 32 + 7. A second refresh would add three more samples to the list.
    ASSERT_EQ(Sizes(refreshed), (std::vector<int>{32, 32, 7})) << "one refresh";
    EXPECT_FLOAT_EQ(refreshed[0][0].transform().position().x(), -5.0f);
}

TEST_F(DorvalePcfTest, AClearRelayedByTheHubMakesTheFramesNewAgain) {
    AddFrames(2);
    Start();
    // Also drains the first publication, so whatever is read later was caused by the events.
    EXPECT_EQ(Sizes(Samples()), (std::vector<int>{2}));

    // Another device type's event changes nothing; the clear event does.
    const int32_t deviceId = m_runner.Run([](sd::PersistentCoordFrameSparseDevice& device) {
        return device.GetDeviceId();
    });
    // The unrelated event comes first, while the frames count as sent. Both go to the same device
    // id, so only the type name differs.
    for (const std::string& typeName : {std::string("qv.sd.HeadposeResetEvent"),
                                        sd::PcfsClearedEvent::default_instance().GetTypeName()}) {
        hvx::SendSparseDeviceEvent send;
        send.set_device_id(deviceId);
        send.set_type_name(typeName);
        send.set_payload("");
        hvx::SendSparseDeviceEvent::Reply sent;
        ASSERT_TRUE(sd::test::KindTest::m_client->Call(send, sent));
        // Only the unrelated event is checked inside the loop. Reading after the clear event would
        // use up the samples that the check below the loop expects.
        if (typeName == "qv.sd.HeadposeResetEvent") {
            EXPECT_TRUE(Samples().empty());
        }
    }
    EXPECT_EQ(Sizes(Samples()), (std::vector<int>{2}));
}

TEST_F(DorvalePcfTest, WithNoFramesARequestIsAnsweredAndNothingIsPublished) {
    Start();
    EXPECT_EQ(RequestAll(), 0);
    EXPECT_TRUE(Samples().empty());
    // The request must not stay pending when there is nothing to send.
    EXPECT_FALSE(m_runner.Run([](sd::PersistentCoordFrameSparseDevice& device) {
        return device.IsPcfRefreshRequested();
    }));
}

TEST(DorvalePcfSerializer, FramesThatCouldNotBeSentStayNewAndItNeedsADispatcher) {
    qv::test::SensedScene scene;
    ASSERT_TRUE(scene.Sensing().GetPCFManager()->AddPCFNode(std::make_shared<PCFNode>(&scene, Uuid(), Uuid())));
    DorvalePcfSerializer serializer(&scene);
    // A failed Init does not end the test: the calls below use the same serializer, which has
    // nothing to publish with.
    EXPECT_FALSE(serializer.Init(nullptr, nullptr));
    // No producer: nothing goes out and the frame is not marked as sent.
    EXPECT_FALSE(serializer.UpdatePcfs());
    EXPECT_FALSE(serializer.UpdatePcfs()) << "still new, so still tried";
    // A refresh of every frame reports failure in the same way as an update of the new ones.
    EXPECT_FALSE(serializer.RefreshAllPcfs());
}

}  // namespace
}  // namespace qv
