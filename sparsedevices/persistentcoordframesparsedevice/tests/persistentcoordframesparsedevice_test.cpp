// The PCF device through the hub: refresh requests, the serializer passes
// and the batching of frames onto the PCF channel.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <devicekind/kindtestsupport.h>
#include <persistentcoordframesparsedevice/persistentcoordframecommandhandler.h>
#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include "channels.pb.h"

namespace qv::sd {
namespace {

using test::ChannelWatcher;
using test::KindClient;
using test::KindRunner;

// Runs the device with a counting serializer and checks what reaches a channel watcher. Test
// bodies set the serializer's counters, raise the refresh flag through the runner and wait for
// passes, after which they compare counts and samples. The last test needs no device and calls a
// bare serializer directly.
constexpr const char* kDeviceName = "PcfUnderTest";

// Counts the passes; a refresh sends the given number of frames (frame i has
// UID (i, 100 + i) and x = i; every other one has no state) and fails while
// failures are left.
class CountingSerializer : public PersistentCoordFrameSerializer {
public:
    // These are atomic because test bodies read and set them while the device's passes use them.
    std::atomic<int> refreshes{0};
    std::atomic<int> updates{0};
    std::atomic<int> framesPerRefresh{0};
    std::atomic<int> failuresLeft{0};

    bool UpdatePcfs() override {
        ++updates;
        return true;
    }
    bool RefreshAllPcfs() override {
        ++refreshes;
        // The refresh is already counted at this point, so failed attempts show up in refreshes
        // too.
        if (failuresLeft.load() > 0) {
            --failuresLeft;
            return false;
        }
        std::vector<PCFRecord> records(framesPerRefresh.load());
        // One state object serves all the even frames, which works because SendPcfs copies its
        // values into each message.
        auto state = std::make_shared<PCFState>();
        state->values[0] = 0.99f;
        state->values[1] = 1.5f;
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].uid.data[0] = i;
            records[i].uid.data[1] = 100 + i;
            records[i].pose.position.x = static_cast<float>(i);
            records[i].pose.rotation.w = 1.0f;
            if (i % 2 == 0) {
                records[i].state = state;
            }
        }
        return SendPcfs(records);
    }
};

class PcfDeviceTest : public test::KindTest {
protected:
    void SetUp() override {
        KindTest::SetUp();
        auto serializer = std::make_unique<CountingSerializer>();
        // The raw pointer is taken before the move below, which leaves the local unique_ptr empty.
        // It is valid only as long as the device lives.
        m_serializer = serializer.get();
        // The null handler makes the device use the kind's default one, which the not-implemented
        // test relies on.
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("PersistentCoordFrameSparseDevice.json", kDeviceName),
                                   std::unique_ptr<PersistentCoordFrameCommandHandler>(),
                                   std::unique_ptr<PersistentCoordFrameSerializer>(std::move(serializer))));
        m_samples = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), "qv.ch.PcfDataEvent", "Pcf");
        ASSERT_TRUE(m_samples->IsValid());
    }
    void TearDown() override {
        m_runner.Stop();
        KindTest::TearDown();
    }

    void RequestRefresh() {
        // Both requests are made in one task, so that they precede the same pass. Two separate Run
        // calls would leave room for a pass in between and thus a second refresh.
        m_runner.Run([](PersistentCoordFrameSparseDevice& device) {
            device.RequestPcfRefresh();
            device.RequestPcfRefresh();
            return true;
        });
        // Two passes are needed: after a successful refresh in the first, the second finds the
        // flag clear and calls UpdatePcfs.
        m_runner.WaitPasses(2);
    }

    KindRunner<PersistentCoordFrameSparseDevice> m_runner;
    CountingSerializer* m_serializer = nullptr;  // owned by the device
    std::unique_ptr<ChannelWatcher> m_samples;
};

TEST_F(PcfDeviceTest, FramesGoOutInBatchesOf32InOrderWithTheirStateWhenSet) {
    m_serializer->framesPerRefresh = 70;
    RequestRefresh();
    std::vector<int> sizes;
    // Counts on across samples, so order is checked between batches as well: the second sample has
    // to begin with UID (32, 132).
    int next = 0;
    for (int i = 0; i < 3; ++i) {
        ch::PcfDataEvent sample;
        ASSERT_TRUE(m_samples->Next(sample));
        sizes.push_back(sample.pcf().frames_size());
        for (const PcfData& frame : sample.pcf().frames()) {
            ASSERT_EQ(frame.coordinate_frame_uid().data_size(), 2);
            EXPECT_EQ(frame.coordinate_frame_uid().data(0), static_cast<uint64_t>(next));
            EXPECT_EQ(frame.coordinate_frame_uid().data(1), static_cast<uint64_t>(100 + next));
            EXPECT_FLOAT_EQ(frame.transform().position().x(), static_cast<float>(next));
            // Frame 0 carries a state, frame 1 does not, and so on.
            EXPECT_EQ(frame.has_state(), next % 2 == 0) << next;
            if (frame.has_state()) {
                EXPECT_FLOAT_EQ(frame.state().value_1(), 0.99f);
                EXPECT_FLOAT_EQ(frame.state().value_2(), 1.5f);
            }
            ++next;
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{32, 32, 6}));
    // Nothing may follow the batch of 6, not even an empty sample.
    EXPECT_EQ(m_samples->Count(300), 0);
}

TEST_F(PcfDeviceTest, RequestsBeforeAPassMakeOneRefreshAndAFailedOneIsRetried) {
    const int updatesBefore = m_serializer->updates.load();
    RequestRefresh();
    EXPECT_EQ(m_serializer->refreshes.load(), 1) << "two requests before a pass refresh once";
    EXPECT_GT(m_serializer->updates.load(), updatesBefore) << "the other passes update";
    // framesPerRefresh is still 0, so the loop in SendPcfs never runs, yet it returns true and the
    // refresh is not repeated.
    EXPECT_EQ(m_samples->Count(300), 0) << "no frames, no sample";

    // Both values are set before the request, since a pass may pick up the flag as soon as it is
    // raised.
    m_serializer->failuresLeft = 2;
    m_serializer->framesPerRefresh = 1;
    RequestRefresh();
    // The two passes awaited in RequestRefresh can both be used up by the failures, so the
    // successful third attempt needs more.
    m_runner.WaitPasses(2);
    // One refresh from the first request, two failed ones and one that succeeded make 4.
    EXPECT_EQ(m_serializer->refreshes.load(), 4) << "failed twice, then done";
    EXPECT_FALSE(m_runner.Run([](PersistentCoordFrameSparseDevice& device) { return device.IsPcfRefreshRequested(); }));
    // A failing refresh returns before SendPcfs, so only the last attempt publishes, and its
    // single frame fits in one sample.
    EXPECT_EQ(m_samples->Count(500), 1);
}

TEST_F(PcfDeviceTest, TheKindsOwnHandlerAnswersNotImplemented) {
    KindClient requests(*m_client, kDeviceName);
    ASSERT_TRUE(requests.IsValid());
    EXPECT_EQ(requests.ErrorOf(QVPersistentCoordinateFrameRequestAll()),
              "Command [ OnQVPersistentCoordinateFrameRequestAll ] is not implemented.");
}

TEST(PcfSerializer, WithoutAProducerSendingFailsEvenWithNoRecords) {
    PersistentCoordFrameSerializer serializer;
    ASSERT_TRUE(serializer.Init(nullptr, nullptr));
    // One default record would fill a sample, so the failure here comes from the null producer
    // alone.
    EXPECT_FALSE(serializer.SendPcfs(std::vector<PersistentCoordFrameSerializer::PCFRecord>(1)));
    EXPECT_FALSE(serializer.SendPcfs({}));
}

}  // namespace
}  // namespace qv::sd
