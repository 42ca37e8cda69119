// Shared-buffer channels against the stand-in hub: memory created by the
// first write, announcements relayed to an observer that reads the written
// bytes by generation, and the producer's size checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bufferdescriptors.pb.h"

#include <messaging/monitoredsharedmemorylock.h>
#include <channels/sharedbufferchannelobservertemplate.h>
#include <channels/sharedbufferchannelproducertemplate.h>
#include <channels/isharedmemorydata.h>
#include <channels/sharedbufferdatachanneldata.h>

#include "hubdevicefixture.h"

namespace qv {
namespace {

using Event = qv::ch::SharedBufferChannelDataUpdatedEvent;
using Producer = SharedBufferChannelProducerTemplate<Event, SharedBufferDataChannelData>;
using Observer = SharedBufferChannelObserverTemplate<Event, SharedBufferDataChannelData>;

bd::BufferDescriptor RawDescriptor(uint64_t size) {
    bd::BufferDescriptor descriptor;
    descriptor.mutable_raw_buffer_descriptor();
    descriptor.set_buffersize(size);
    return descriptor;
}

// An announcement is a shared-memory sample whose own byte block stays
// empty: it goes on the wire as the same five fields, byte for byte.
TEST(SharedBufferDataChannelData, IsASharedMemorySampleWithoutBytesOfItsOwn) {
    static_assert(std::is_base_of_v<ISharedMemoryData, SharedBufferDataChannelData>);
    static_assert(std::is_base_of_v<IData, ISharedMemoryData> && std::is_abstract_v<ISharedMemoryData>);
    Event event;
    event.set_server_memory_id("Device View");
    *event.mutable_descriptor() = RawDescriptor(64);
    event.set_generation(3);
    event.set_updated_offset(8);
    event.set_updated_size(16);
    const SharedBufferDataChannelData received(event);
    const SharedBufferDataChannelData made("Device View", RawDescriptor(64), 3, 8, 16);
    for (const SharedBufferDataChannelData* sample : {&received, &made}) {
        const ISharedMemoryData& base = *sample;
        EXPECT_EQ(base.GetSize(), 0u);
        EXPECT_EQ(base.GetBytes(), nullptr);
        EXPECT_EQ(sample->CreateMessage()->SerializeAsString(), event.SerializeAsString());
        EXPECT_EQ(sample->GetTypeName(), "Shared Buffer Data");
    }
}

// A sample that keeps a copy of its bytes owns the block: it holds what it
// was given and frees it when it goes (a leak check sees a block left).
TEST(SharedBufferDataChannelData, ASharedMemorySampleOwnsTheBlockItIsGiven) {
    class CopiedSample : public ISharedMemoryData {
    public:
        CopiedSample(std::unique_ptr<uint8_t[]> bytes, uint64_t size) : ISharedMemoryData(std::move(bytes), size) {}
        explicit CopiedSample(uint64_t size) : ISharedMemoryData(size) {}
        std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const override {
            return std::make_unique<Event>();
        }
        std::string GetTypeName() const override { return "Copied"; }
    };
    const char text[] = "bytes of the sample";
    auto bytes = std::make_unique<uint8_t[]>(sizeof(text));
    std::memcpy(bytes.get(), text, sizeof(text));
    std::shared_ptr<const IData> sample = std::make_shared<CopiedSample>(std::move(bytes), sizeof(text));
    const auto& copied = dynamic_cast<const ISharedMemoryData&>(*sample);
    ASSERT_EQ(copied.GetSize(), sizeof(text));
    EXPECT_EQ(std::memcmp(copied.GetBytes(), text, sizeof(text)), 0);
    sample.reset();
    // A size without a copy (the bytes staying in the shared memory) is
    // kept, however it is given.
    for (const CopiedSample& sizeOnly : {CopiedSample(9), CopiedSample(nullptr, 9)}) {
        EXPECT_EQ(sizeOnly.GetSize(), 9u);
        EXPECT_EQ(sizeOnly.GetBytes(), nullptr);
    }
}

class SharedBufferChannelsTest : public test::HubDeviceTest {
protected:
    // A producer and an observer of a new shared-buffer channel.
    void MakeChannel(const std::string& name, bool resizable) {
        std::vector<ChannelDescriptor*> descriptors = {
            new ChannelDescriptor(name, name, "Shared Buffer Data", "", resizable, true)};
        m_factory->AddChannelDescriptors(descriptors);
        m_producerChannel = m_factory->CreateChannel(name, qv::ch::ChannelRole_Producer);
        m_observerChannel = m_factory->CreateChannel(name, qv::ch::ChannelRole_Observer);
        m_producer = dynamic_cast<Producer*>(m_producerChannel.get());
        m_observer = dynamic_cast<Observer*>(m_observerChannel.get());
        ASSERT_TRUE(m_producer && m_observer);
    }

    // Routes the relayed events of the channel to the observer until it
    // holds an announcement; the oldest one, so that none goes unseen.
    std::shared_ptr<SharedBufferDataChannelData> NextAnnouncement() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (auto oldest = m_observer->TakeOldestData()) {
                return std::dynamic_pointer_cast<SharedBufferDataChannelData>(oldest);
            }
            std::unique_ptr<AMessage> message(m_listener->ReceiveNext(50, nullptr));
            auto* event = dynamic_cast<AChannelMessage*>(message.get());
            if (event != nullptr && event->GetChannelName() == m_observer->GetName()) {
                m_observer->HandleMessage(event);
            }
        }
        return nullptr;
    }

    // Hellos until one is relayed, so that later events are not lost.
    void WaitForRelay() {
        for (int attempt = 0; attempt < 2000 && !m_observer->IsHelloSeen(); ++attempt) {
            m_producer->SendHello();
            std::unique_ptr<AMessage> message(m_listener->ReceiveNext(5, nullptr));
            if (auto* event = dynamic_cast<AChannelMessage*>(message.get())) {
                m_observer->HandleMessage(event);
            }
        }
        ASSERT_TRUE(m_observer->IsHelloSeen());
    }

    // Writes the bytes at offset 0 through a writer lock; publish marks the
    // range written.
    void Write(const std::string& bytes, bool publish) {
        MonitoredSharedMemoryLock lock(m_producer, RawDescriptor(bytes.size()), kWaitForeverMs);
        ASSERT_NE(lock.GetMemory(), nullptr);
        std::memcpy(lock.GetMemory(), bytes.data(), bytes.size());
        if (publish) {
            lock.SetOffset(0);
            lock.SetSize(bytes.size());
            lock.SetModified(true);
        }
    }

    // Reads the announced range at the announced generation.
    std::string Read(const SharedBufferDataChannelData& announcement) {
        SharedMemoryAccessor* accessor = m_observer->GetAccessorWithSizeCheck(announcement.GetDescriptor().buffersize());
        if (accessor == nullptr) {
            return "";
        }
        uint64_t seen = 0;
        SharedMemoryReadLock lock(accessor, announcement.GetGeneration(), seen, kWaitForeverMs);
        if (lock.GetMemory() == nullptr) {
            return "";
        }
        const char* memory = static_cast<const char*>(lock.GetMemory());
        return std::string(memory + announcement.GetUpdatedOffset(), announcement.GetUpdatedSize());
    }

    std::unique_ptr<Channel> m_producerChannel;
    std::unique_ptr<Channel> m_observerChannel;
    Producer* m_producer = nullptr;
    Observer* m_observer = nullptr;
};

TEST_F(SharedBufferChannelsTest, WritesReachTheObserverByGeneration) {
    MakeChannel("DeviceViewChannel", false);
    WaitForRelay();
    {
        test::LogCapture log(kLogError);
        EXPECT_EQ(m_observer->GetAccessorWithSizeCheck(16), nullptr);
        EXPECT_EQ(log.Count("SharedBufferChannel DeviceViewChannel does not yet exist", kLogError), 1);
    }

    const std::string frames[] = {std::string(4096, 'a'), std::string(4096, 'b')};
    for (uint64_t generation = 1; generation <= 2; ++generation) {
        const std::string& bytes = frames[generation - 1];
        Write(bytes, true);
        std::shared_ptr<SharedBufferDataChannelData> announcement = NextAnnouncement();
        ASSERT_NE(announcement, nullptr) << generation;
        EXPECT_EQ(announcement->GetServerMemoryId(), "DeviceViewChannel");
        EXPECT_EQ(announcement->GetGeneration(), generation);
        EXPECT_EQ(announcement->GetUpdatedOffset(), 0u);
        EXPECT_EQ(announcement->GetUpdatedSize(), bytes.size());
        EXPECT_EQ(announcement->GetDescriptor().SerializeAsString(), RawDescriptor(bytes.size()).SerializeAsString());
        EXPECT_EQ(Read(*announcement), bytes) << generation;
    }

    // A write that is not marked raises nothing and announces nothing: the
    // next announcement is that of the next marked write.
    Write(std::string(4096, 'x'), false);
    Write(std::string(4096, 'c'), true);
    std::shared_ptr<SharedBufferDataChannelData> announcement = NextAnnouncement();
    ASSERT_NE(announcement, nullptr);
    EXPECT_EQ(announcement->GetGeneration(), 3u);
    EXPECT_EQ(Read(*announcement), std::string(4096, 'c'));

    // An announcement built by the caller is published as it is.
    Event event;
    event.set_server_memory_id("elsewhere");
    *event.mutable_descriptor() = RawDescriptor(8);
    event.set_generation(99);
    event.set_updated_offset(1);
    event.set_updated_size(2);
    ASSERT_TRUE(m_producer->SetDataFromMessage(event));
    announcement = NextAnnouncement();
    ASSERT_NE(announcement, nullptr);
    EXPECT_EQ(announcement->GetServerMemoryId(), "elsewhere");
    EXPECT_EQ(announcement->GetGeneration(), 99u);
    EXPECT_EQ(announcement->GetTypeName(), "Shared Buffer Data");
}

TEST_F(SharedBufferChannelsTest, ProducerSizeChecks) {
    struct Case {
        uint64_t requested;
        bool accessor;
        uint64_t sizeAfter;
    };
    struct Memory {
        bool resizable;
        std::vector<Case> cases;
    };
    const Memory memories[] = {
        {true, {{1000, true, 1000}, {500, true, 1000}, {499, true, 499}, {1001, true, 1001}}},
        {false, {{1000, true, 1000}, {10, true, 1000}, {1001, false, 1000}}},
    };
    for (const Memory& memory : memories) {
        const std::string name = memory.resizable ? "Resizable" : "Fixed";
        MakeChannel(name, memory.resizable);
        ASSERT_NE(m_producer->GetAccessorWithSizeCheck(1000), nullptr) << name;
        for (const Case& c : memory.cases) {
            test::LogCapture log(kLogError);
            SharedMemoryAccessor* accessor = m_producer->GetAccessorWithSizeCheck(c.requested);
            EXPECT_EQ(accessor != nullptr, c.accessor) << name << " " << c.requested;
            if (accessor != nullptr) {
                EXPECT_EQ(accessor->GetSize(), c.sizeAfter) << name << " " << c.requested;
            } else {
                EXPECT_EQ(log.Count("Shared Memory requested size for producer channel Fixed is greater than its actual "
                                    "size and shared memory cannot be resized",
                                    kLogError),
                          1);
            }
        }
    }
}

}  // namespace
}  // namespace qv
