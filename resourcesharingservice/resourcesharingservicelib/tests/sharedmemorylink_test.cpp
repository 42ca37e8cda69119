// The shared-memory link between two devices of a hub in this process: frame
// layout, link ids, buffer limits, deferred sends, refused descriptions, a
// reader that holds the buffer and payloads written in place.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels.pb.h"

#include <channels/protomessagedatatemplate.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <resourcesharingservice/resourceserializer.h>
#include <resourcesharingservice/sharedmemorylink.h>

#include "devicepairtest.h"

namespace qv::graphics::ResourceSharingService {
namespace {

using pairtest::SharedChannel;
using standin::test::UniqueName;

using Link = SharedMemoryLink<pairtest::PairDevice>;

constexpr uint64_t kBufferSize = 64 * 1024;

// Items of the given sizes whose bytes count up from a per-item start.
struct Frame {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<SerializedResource> items;
};
Frame MakeFrame(const std::vector<uint64_t>& sizes) {
    Frame frame;
    frame.payloads.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto& payload = frame.payloads.emplace_back(sizes[i]);
        for (uint64_t b = 0; b < sizes[i]; ++b) {
            payload[b] = static_cast<uint8_t>(i * 50 + b);
        }
        SerializedResource& item = frame.items.emplace_back();
        item.message.set_uuid_low(i + 1);
        item.message.set_uuid_high(100);
        item.message.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
        item.data = payload.data();
        item.size = payload.size();
    }
    return frame;
}

// A serializer that writes its payload in place: bytes counting up from
// first, or, when told to fail, a half-written payload and a failure. Each
// write first runs onWrite on the writing thread and notes whether it read a
// kept copy.
class InPlaceSerializer : public ResourceSerializer {
public:
    InPlaceSerializer(uint64_t size, uint8_t first) : m_size(size), m_first(first) {}
    bool Init(const qv::rss::ResourceSerializer&, std::shared_ptr<DriverInterface::RenderDeviceContext>) override {
        return true;
    }
    bool Uninit() override { return true; }
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_DEFAULT; }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_info; }
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource*, const void**,
                                                             uint64_t*) override {
        ADD_FAILURE() << "a payload in place was made apart";
        return MakeReadyResult(MakeSerializationResult(resource->GetUuid(), qv::rss::RESULT_FAILURE));
    }
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource&,
                                                               std::shared_ptr<SharedResource> resource, const void*,
                                                               uint64_t) override {
        return MakeReadyResult(MakeSerializationResult(resource->GetUuid(), qv::rss::RESULT_FAILURE));
    }
    uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource, qv::rss::SharedResource* message,
                                  PrepareStart) override {
        message->set_uuid_low(resource->GetUuid().GetSecondWord());
        message->set_uuid_high(resource->GetUuid().GetFirstWord());
        message->mutable_serializer()->set_type(GetType());
        return m_size;
    }
    bool KeepSerializeInto(const std::shared_ptr<SharedResource>&) override {
        ++keeps;
        m_kept = !failKeep;
        return !failKeep;
    }
    std::future<qv::rss::SerializationResult> AsyncSerializeInto(std::shared_ptr<SharedResource> resource,
                                                                 void* destination, uint64_t capacity) override {
        if (onWrite) {
            onWrite();
        }
        wroteFromKept = m_kept;
        m_kept = false;
        auto* bytes = static_cast<uint8_t*>(destination);
        const uint64_t written = fail ? capacity / 2 : capacity;
        for (uint64_t b = 0; b < written; ++b) {
            bytes[b] = static_cast<uint8_t>(fail ? 0xEE : m_first + b);
        }
        return MakeReadyResult(MakeSerializationResult(
            resource->GetUuid(), fail || capacity != m_size ? qv::rss::RESULT_FAILURE : qv::rss::RESULT_SUCCESS));
    }

    bool fail = false;
    bool failKeep = false;
    std::function<void()> onWrite;
    // Written on the drawing and the device thread in turn, as the link and
    // the transport hand the frame over.
    int keeps = 0;
    bool wroteFromKept = false;

private:
    bool m_kept = false;
    qv::rss::ResourceSerializer m_info;
    uint64_t m_size;
    uint8_t m_first;
};

// A frame in place of payloads of the given sizes, one serializer each.
std::shared_ptr<FrameInFlight> MakeInPlaceFrame(const std::vector<std::shared_ptr<InPlaceSerializer>>& serializers) {
    auto frame = std::make_shared<FrameInFlight>();
    frame->inPlace = true;
    for (const std::shared_ptr<InPlaceSerializer>& serializer : serializers) {
        auto resource = std::make_shared<SharedResource>(nullptr, nullptr, nullptr, nullptr);
        SerializedResource& item = frame->items.emplace_back();
        item.size = serializer->PrepareSerializeInto(resource, &item.message, ResourceSerializer::PrepareStart::kAtOnce);
        frame->resources.push_back(resource);
        frame->serializers.push_back(serializer);
    }
    return frame;
}

class SharedMemoryLinkTest : public pairtest::DevicePairTest<::testing::Test> {
protected:
    void SetUp() override {
        m_first = UniqueName("Frames A");
        m_second = UniqueName("Frames B");
        StartPair(R"("ProducerChannels": [")" + m_first + R"(", ")" + m_second +
                      R"(", "Plain"], "CustomChannels": [)" + SharedChannel(m_first) + ", " +
                      SharedChannel(m_second) + R"(, {"ChannelName": "Plain", "ChannelType": "Integer"}])",
                  R"("ObserverChannels": [")" + m_first + R"(", "Plain"],
            "CustomChannels": [)" + SharedChannel(m_first) + R"(, {"ChannelName": "Plain", "ChannelType": "Integer"}])");
    }
    void TearDown() override { StopPair(); }

    // Receives from the first channel until a frame arrives.
    std::vector<SerializedResource> ReceiveFrame(Link& reader) {
        std::vector<SerializedResource> items;
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (reader.Receive(m_first, &items)) {
                return items;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no frame arrived";
        return items;
    }

    // Hands the reader's observer an announcement of the frame description.
    void Announce(const qv::bd::FrameBufferDescriptor& frame) {
        qv::bd::BufferDescriptor descriptor;
        *descriptor.mutable_frame_buffer_descriptor() = frame;
        descriptor.set_buffersize(kBufferSize);
        auto data = std::make_shared<SharedBufferDataChannelData>(m_first, descriptor, 0, 0, frame.size());
        ASSERT_TRUE(m_reader.Async([this, data] {
                                auto device = m_reader.GetDevice().lock();
                                device->GetObserverChannel(m_first)->PushData(data);
                                return true;
                            }).get());
    }

    // Waits, in reader passes, until the reader's first channel has an
    // announcement queued, without taking it.
    void AwaitAnnouncement() {
        for (int pass = 0; pass < 2000; ++pass) {
            const bool queued = m_reader.AsyncAfterPass([this] {
                auto device = m_reader.GetDevice().lock();
                ChannelObserver* channel = device ? device->GetObserverChannel(m_first) : nullptr;
                return channel != nullptr && channel->GetQueueSize() > 0;
            }).get();
            if (queued) {
                return;
            }
        }
        ADD_FAILURE() << "no announcement reached the reader";
    }

    std::string m_first;
    std::string m_second;
};

TEST_F(SharedMemoryLinkTest, FramesCarryPayloadsBackToBackAndNumberedLinkIds) {
    Link writer(&m_writer, ExecutionMode::Blocking, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    ASSERT_TRUE(writer.Reset());

    Frame frame = MakeFrame({10, 300, 7});
    ASSERT_TRUE(writer.Send(m_first, frame.items));
    EXPECT_EQ(writer.GetLinkId(), 1u);
    std::vector<SerializedResource> items = ReceiveFrame(reader);
    ASSERT_EQ(items.size(), 3u);
    const uint64_t offsets[] = {0, 10, 310};
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& memory = items[i].message.serializer().memory_info();
        EXPECT_EQ(memory.offset(), offsets[i]) << i;
        EXPECT_EQ(memory.size(), frame.payloads[i].size()) << i;
        EXPECT_EQ(items[i].message.uuid_low(), i + 1);
        ASSERT_EQ(items[i].size, frame.payloads[i].size());
        EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(items[i].data),
                                       static_cast<const uint8_t*>(items[i].data) + items[i].size),
                  frame.payloads[i])
            << i;
    }

    // A path that names no producer channel writes nothing and takes no id.
    EXPECT_TRUE(writer.Send("absent", frame.items));
    EXPECT_EQ(writer.GetLinkId(), 1u);
    // A named channel of another kind is refused.
    EXPECT_FALSE(writer.Send("Plain", frame.items));

    // An empty frame is the link id alone, read at offset 0.
    ASSERT_TRUE(writer.Send(m_first, {}));
    EXPECT_EQ(writer.GetLinkId(), 2u);
    EXPECT_TRUE(ReceiveFrame(reader).empty());

    // An empty path writes every shared-buffer producer channel in name
    // order, each frame with the next id; Reset starts the count again.
    ASSERT_TRUE(writer.Send("", frame.items));
    EXPECT_EQ(writer.GetLinkId(), 4u);
    ASSERT_TRUE(writer.Reset());
    ASSERT_TRUE(writer.Send("", frame.items));
    EXPECT_EQ(writer.GetLinkId(), 2u);
    EXPECT_EQ(ReceiveFrame(reader).size(), 3u);
}

TEST_F(SharedMemoryLinkTest, AFrameOfTheBufferSizeFitsAndOneByteMoreFails) {
    Link writer(&m_writer, ExecutionMode::Blocking, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    Frame exact = MakeFrame({kBufferSize - kLinkIdSize - 100, 100});
    ASSERT_TRUE(writer.Send(m_first, exact.items));
    std::vector<SerializedResource> items = ReceiveFrame(reader);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].message.serializer().memory_info().offset(), kBufferSize - kLinkIdSize - 100);

    Frame over = MakeFrame({kBufferSize - kLinkIdSize - 100, 101});
    EXPECT_FALSE(writer.Send(m_first, over.items));
    // Nothing was published: a blocking send has published its frame (or
    // not) when it returns, so the reader has no new frame now.
    std::vector<SerializedResource> none;
    EXPECT_FALSE(reader.Receive(m_first, &none));
    EXPECT_TRUE(none.empty());

    // Deferred: true at once, also for a frame that then fails; the caller's
    // payloads may go as soon as Send returns.
    Link deferred(&m_writer, ExecutionMode::Deferred, kBufferSize);
    {
        Frame passing = MakeFrame({64});
        EXPECT_TRUE(deferred.Send(m_first, passing.items));
    }
    EXPECT_TRUE(deferred.Send(m_first, over.items));
    EXPECT_TRUE(deferred.Flush());
    EXPECT_EQ(deferred.GetPendingSendCount(), 0u);
    items = ReceiveFrame(reader);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(static_cast<const uint8_t*>(items[0].data)[63], 63);
}

// A view drawn at a size whose frame passes the buffer sends such a frame
// every pass: each size is said once per channel, not once a frame, and a
// frame that fits still goes.
TEST_F(SharedMemoryLinkTest, EachFrameSizePastTheBufferIsSaidOnce) {
    struct Sink : LogHandler {
        Sink() : LogHandler(nullptr, 9) {}
        void Log(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            texts.push_back(record.text);
        }
        int Count(const std::string& part) {
            std::lock_guard lock(mutex);
            int count = 0;
            for (const std::string& text : texts) {
                count += text.find(part) != std::string::npos ? 1 : 0;
            }
            return count;
        }
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    auto sink = std::make_shared<Sink>();
    Logger::Get().AddHandler(sink);
    Link writer(&m_writer, ExecutionMode::Blocking, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    Frame over = MakeFrame({kBufferSize});
    Frame further = MakeFrame({kBufferSize - 100, 200});
    Frame fitting = MakeFrame({64});
    const std::string refusal = "[" + m_first + "]: Unable to resize shared memory";
    // Frames of two sizes past the buffer in turn, as two clients asking
    // their sizes in turn make them, with a frame that fits between.
    for (int frame = 0; frame < 6; ++frame) {
        EXPECT_FALSE(writer.Send(m_first, over.items));
        EXPECT_FALSE(writer.Send(m_first, further.items));
        ASSERT_TRUE(writer.Send(m_first, fitting.items));
    }
    EXPECT_EQ(ReceiveFrame(reader).size(), 1u);
    // Each size once on the channel, and once again on another channel.
    EXPECT_FALSE(writer.Send(m_second, over.items));
    EXPECT_FALSE(writer.Send(m_second, over.items));
    Logger::Get().RemoveHandler(sink.get());
    EXPECT_EQ(sink->Count(refusal), 2);
    EXPECT_EQ(sink->Count("[" + m_second + "]: Unable to resize shared memory"), 1);
    // What a frame needed is said with the line, past the buffer.
    EXPECT_EQ(sink->Count("a frame of " + std::to_string(kBufferSize + kLinkIdSize) + " bytes does not fit the "
                          "channel's shared buffer of " + std::to_string(kBufferSize) + " bytes"),
              2);
}

TEST_F(SharedMemoryLinkTest, HostileDescriptionsAndDataAreRefused) {
    Link writer(&m_writer, ExecutionMode::Blocking, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    Frame frame = MakeFrame({100, 28});
    ASSERT_TRUE(writer.Send(m_first, frame.items));
    ASSERT_EQ(ReceiveFrame(reader).size(), 2u);

    struct Case {
        const char* what;
        uint64_t frameSize;
        std::vector<std::pair<uint64_t, uint64_t>> entries;  // offset, size
    };
    const Case cases[] = {
        {"no room for the link id", 7, {}},
        {"an empty frame size", 0, {}},
        {"past the buffer", kBufferSize + 1, {}},
        {"a payload past the frame", 136, {{0, 100}, {100, 29}}},
        {"a payload out of order", 136, {{0, 100}, {0, 28}}},
        {"a size that wraps", 136, {{0, 100}, {100, ~uint64_t{0} - 50}}},
    };
    for (const Case& c : cases) {
        qv::bd::FrameBufferDescriptor description;
        description.set_size(c.frameSize);
        auto* package = description.mutable_resource_package();
        package->set_link_id(1);
        for (const auto& [offset, size] : c.entries) {
            auto* entry = package->add_resources();
            entry->set_uuid_low(1);
            entry->set_uuid_high(1);
            entry->mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
            entry->mutable_serializer()->mutable_memory_info()->set_offset(offset);
            entry->mutable_serializer()->mutable_memory_info()->set_size(size);
        }
        std::string why;
        EXPECT_FALSE(CheckFrameDescription(description, kBufferSize, kBufferSize, &why)) << c.what;
        Announce(description);
        std::vector<SerializedResource> items;
        EXPECT_FALSE(reader.Receive(m_first, &items)) << c.what;
        EXPECT_TRUE(items.empty()) << c.what;
    }

    // Data of another type on a frame channel is refused, not taken for
    // shared-buffer data.
    ch::IntegerChannelDataEvent event;
    event.set_value(3);
    auto wrong = std::make_shared<ProtoMessageDataTemplate<ch::IntegerChannelDataEvent>>(event);
    ASSERT_TRUE(m_reader.Async([this, wrong] {
                            m_reader.GetDevice().lock()->GetObserverChannel(m_first)->PushData(wrong);
                            return true;
                        }).get());
    std::vector<SerializedResource> items;
    EXPECT_FALSE(reader.Receive(m_first, &items));
    EXPECT_FALSE(reader.Receive("Plain", &items));
}

// A client that holds a frame buffer for good (here the test's thread, the
// device's runner being another): the first frame waits the bound, later ones
// do not wait at all and are skipped and counted, on both sides of the link,
// so the device thread stays free for its requests. Once the holder lets go,
// frames flow again.
TEST_F(SharedMemoryLinkTest, AHeldBufferSkipsFramesWithoutStallingTheDeviceThread) {
    Link writer(&m_writer, ExecutionMode::Blocking, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    Frame frame = MakeFrame({16});
    ASSERT_TRUE(writer.Send(m_first, frame.items));
    EXPECT_EQ(ReceiveFrame(reader).size(), 1u);

    std::unique_ptr<SharedMemoryAccessor> holder = OpenChannelMemory(m_first);

    // The frame announced before the hold, read while it lasts.
    ASSERT_TRUE(writer.Send(m_first, frame.items));
    ASSERT_NE(holder->Lock(SharedMemory::Read, 1000), nullptr);
    constexpr int kFrames = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_FALSE(writer.Send(m_first, frame.items)) << i;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Waiting the bound for every frame would take twice as long at least.
    EXPECT_LT(took, std::chrono::milliseconds(Link::kLockTimeoutMs * kFrames / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(writer.GetSkippedFrameCount(), static_cast<uint64_t>(kFrames));
    // The announcement of the frame written before the hold arrives in its
    // time; reading it is skipped as well.
    std::vector<SerializedResource> items;
    for (int attempt = 0; attempt < 400 && reader.GetSkippedFrameCount() == 0; ++attempt) {
        EXPECT_FALSE(reader.Receive(m_first, &items));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reader.GetSkippedFrameCount(), 1u);
    // The device thread answers its queued work at once meanwhile.
    EXPECT_TRUE(m_writer.Async([] { return true; }).get());

    holder->Unlock();
    EXPECT_TRUE(writer.Send(m_first, frame.items));
    EXPECT_EQ(ReceiveFrame(reader).size(), 1u);
    EXPECT_EQ(writer.GetSkippedFrameCount(), static_cast<uint64_t>(kFrames));
}

// Payloads written in place: the serializers write into the channel's memory
// while the device thread holds its mutex, back to back, and the reader gets
// them with their descriptions. A write that fails publishes nothing, and the
// frame published before it, announced but not yet read, is refused rather
// than read half overwritten.
TEST_F(SharedMemoryLinkTest, PayloadsInPlaceAreWrittenUnderTheLockAndAFailedWriteSpoilsNoFrame) {
    Link writer(&m_writer, ExecutionMode::Deferred, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    auto first = std::make_shared<InPlaceSerializer>(300, 10);
    auto second = std::make_shared<InPlaceSerializer>(20, 200);
    ASSERT_TRUE(writer.SendInFlight(m_first, MakeInPlaceFrame({first, second})).get());
    std::vector<SerializedResource> items = ReceiveFrame(reader);
    ASSERT_EQ(items.size(), 2u);
    const uint64_t offsets[] = {0, 300};
    const uint64_t sizes[] = {300, 20};
    const uint8_t starts[] = {10, 200};
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& memory = items[i].message.serializer().memory_info();
        EXPECT_EQ(memory.offset(), offsets[i]) << i;
        EXPECT_EQ(memory.size(), sizes[i]) << i;
        ASSERT_EQ(items[i].size, sizes[i]) << i;
        const auto* bytes = static_cast<const uint8_t*>(items[i].data);
        for (uint64_t b = 0; b < sizes[i]; ++b) {
            ASSERT_EQ(bytes[b], static_cast<uint8_t>(starts[i] + b)) << i << " byte " << b;
        }
    }

    // Another process cannot take the memory while a payload is written.
    std::unique_ptr<SharedMemoryAccessor> client = OpenChannelMemory(m_first);
    bool heldDuringWrite = false;
    first->onWrite = [&client, &heldDuringWrite] {
        heldDuringWrite = std::async(std::launch::async, [&client] {
                              if (client->Lock(SharedMemory::Read, 0) == nullptr) {
                                  return true;
                              }
                              client->Unlock();
                              return false;
                          }).get();
    };
    ASSERT_TRUE(writer.SendInFlight(m_first, MakeInPlaceFrame({first, second})).get());
    EXPECT_TRUE(heldDuringWrite);
    first->onWrite = nullptr;

    AwaitAnnouncement();
    second->fail = true;
    EXPECT_FALSE(writer.SendInFlight(m_first, MakeInPlaceFrame({first, second})).get());
    items.clear();
    EXPECT_FALSE(reader.Receive(m_first, &items));
    EXPECT_TRUE(items.empty());

    second->fail = false;
    ASSERT_TRUE(writer.SendInFlight(m_first, MakeInPlaceFrame({second})).get());
    items = ReceiveFrame(reader);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(static_cast<const uint8_t*>(items[0].data)[19], static_cast<uint8_t>(219));
}

// Who reads the surfaces of a frame in place: the write from the surfaces
// themselves when the device thread comes first, so the drawing thread wants
// them back from a frame already written; copies kept when the drawing thread
// wants them back before the device thread came to the frame (which it does
// without waiting for the device thread); and no frame when a copy could not
// be kept.
TEST_F(SharedMemoryLinkTest, AFrameInPlaceReadsItsSurfacesUntilTheDrawingThreadWantsThemBack) {
    Link writer(&m_writer, ExecutionMode::Deferred, kBufferSize);
    Link reader(&m_reader, ExecutionMode::Blocking, kBufferSize);
    struct Case {
        const char* what;
        bool deviceFirst;
        bool failKeep;
        bool delivered;
        int keeps;
        bool fromKept;
    };
    const Case cases[] = {
        {"the device thread first", true, false, true, 0, false},
        {"the drawing thread first", false, false, true, 1, true},
        {"no copy kept", false, true, false, 1, false},
    };
    for (const Case& c : cases) {
        auto serializer = std::make_shared<InPlaceSerializer>(64, 1);
        serializer->failKeep = c.failKeep;
        std::optional<pairtest::BusyDevice> busy;
        if (!c.deviceFirst) {
            busy.emplace(m_writer);
        }
        std::shared_ptr<FrameInFlight> frame = MakeInPlaceFrame({serializer});
        std::shared_future<bool> delivery = writer.SendInFlight(m_first, frame);
        if (c.deviceFirst) {
            EXPECT_TRUE(delivery.get()) << c.what;
        }
        frame->ReleaseSurfaces();
        EXPECT_EQ(serializer->keeps, c.keeps) << c.what;
        if (!c.deviceFirst) {
            EXPECT_TRUE(busy->Release());
            EXPECT_EQ(delivery.get(), c.delivered) << c.what;
        }
        EXPECT_EQ(serializer->wroteFromKept, c.fromKept) << c.what;
        if (c.delivered) {
            std::vector<SerializedResource> items = ReceiveFrame(reader);
            ASSERT_EQ(items.size(), 1u) << c.what;
            EXPECT_EQ(static_cast<const uint8_t*>(items[0].data)[63], 64) << c.what;
        }
        // Called again, it returns at once and keeps nothing more.
        frame->ReleaseSurfaces();
        EXPECT_EQ(serializer->keeps, c.keeps) << c.what;
    }
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
