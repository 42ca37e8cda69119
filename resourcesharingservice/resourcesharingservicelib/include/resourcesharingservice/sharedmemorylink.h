// SharedMemoryLink<T>: the link of scheme "hvx", which carries serialized
// resources through the shared-buffer channels of a sparse device of kind T.
//
// A frame in a channel's shared memory holds the payloads of one Send back to
// back from byte 0, closed by the frame's link id (8 bytes, little-endian).
// The channel publishes a buffer descriptor whose frame-buffer member gives
// the frame size (payloads + 8) and a resource package: the link id and one
// description per payload, whose serializer's memory_info gives the
// payload's offset and size.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"

#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <channels/sharedbufferchannelobservertemplate.h>
#include <channels/sharedbufferdatachanneldata.h>
#include <logging/logger.h>
#include <messaging/isharedbufferproducer.h>
#include <messaging/monitoredsharedmemorylock.h>
#include <messaging/sharedmemoryaccessor.h>
#include <resourcesharingservice/link.h>
#include <utils/sharedmemory.h>
#include <sparsedevicehelpers/sparsedevicemule.h>

namespace qv::graphics::ResourceSharingService {

// How the link's work reaches the device's thread.
enum class ExecutionMode : int32_t {
    Immediate = 0,  // on the caller's thread
    Blocking = 1,   // queued on the device's thread; the caller waits for the result
    Deferred = 2,   // queued on the device's thread; Send returns at once (Receive waits)
};

// The size of the link id that closes every frame.
inline constexpr uint64_t kLinkIdSize = sizeof(uint64_t);

// Checks a published frame description against the frame and the memory: a
// frame size of at least kLinkIdSize and within both limits, and payload
// entries that lie back to back inside the payload part. False, with the
// reason in *why, when it does not hold.
bool CheckFrameDescription(const qv::bd::FrameBufferDescriptor& frame, uint64_t bufferSize, uint64_t memorySize,
                           std::string* why);

// Threads: Send and Receive are called on the transport's thread; the tasks
// run on the device's runner thread (in Immediate mode on the caller's), so
// the device's channels, their accessors, the link id and the receive buffers
// are touched there only; the pending sends and frames in flight are the
// caller's. Reset runs before the first Send. A shared buffer's mutex is
// waited for kLockTimeoutMs at most, and only while the channel's last lock
// succeeded: once another process held the buffer past that, the channel's
// frames only try the mutex and are skipped (counted, logged once) until a lock succeeds again, so a
// client that holds a buffer for good does not hold up the device thread and
// the requests it answers. A holder that died is recovered by the mutex.
template <typename T>
class SharedMemoryLink : public Link {
public:
    using Mule = sd::SparseDeviceMule<T>;
    using FrameObserver =
        SharedBufferChannelObserverTemplate<qv::ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;

    // A reader copies a frame out in a few milliseconds; a holder past this
    // is taken to hold the buffer for longer.
    static constexpr int64_t kLockTimeoutMs = 50;
    // Deferred sends held while the device thread has not run them; further
    // frames are dropped until it catches up (each holds a copy of a frame).
    static constexpr size_t kMaxPendingSends = 4;
    // Frame sizes past the buffer remembered per channel (each is logged
    // once); past it the oldest is forgotten and logged again when sent.
    static constexpr size_t kMaxRefusedFrameSizes = 32;

    // mule (not owned) outlives the link; bufferSize is every channel's
    // shared-buffer size and so the largest frame.
    SharedMemoryLink(Mule* mule, ExecutionMode mode, uint64_t bufferSize)
        : m_mule(mule), m_mode(mode), m_bufferSize(bufferSize) {}
    // Waits for the queued sends: their tasks use the link.
    ~SharedMemoryLink() override { Flush(); }

    bool Reset() override {
        m_linkId = 0;
        return true;
    }
    // Waits for every deferred send and frame in flight. True.
    bool Flush() override {
        for (PendingSend& pending : m_pendingSends) {
            if (pending.completion.valid()) {
                pending.completion.wait();
            }
        }
        m_pendingSends.clear();
        for (const std::shared_future<bool>& delivery : m_framesInFlight) {
            delivery.wait();
        }
        m_framesInFlight.clear();
        return true;
    }
    const std::string& GetScheme() const override {
        static const std::string kScheme = "hvx";
        return kScheme;
    }

    // path: a producer channel's name, or empty for every producer channel.
    // In Deferred mode true once queued (the write's failure is only logged).
    bool Send(const std::string& path, const std::vector<SerializedResource>& items) override {
        if (m_mode != ExecutionMode::Deferred) {
            return GetResult([this, path, &items] { return SendTask(path, items); }, nullptr);
        }
        Prune();
        if (m_pendingSends.size() >= kMaxPendingSends) {
            // Shedding frames while the device thread is busy (a start, a
            // load) is the link working as meant: said once per episode.
            if (!m_dropping) {
                LOG_INFO("SharedMemoryLink: %zu frames wait for the device thread, dropping frames",
                         m_pendingSends.size());
            }
            m_dropping = true;
            return true;
        }
        m_dropping = false;
        PendingSend& record = m_pendingSends.emplace_back();
        uint64_t total = 0;
        for (const SerializedResource& item : items) {
            total += item.size;
        }
        // The buffer of a finished send is reused: a fresh one would be
        // zero-filled (and its pages faulted in) for every frame, only to be
        // overwritten.
        record.storage = std::move(m_spareStorage);
        m_spareStorage.clear();
        record.storage.resize(total);
        record.items = items;
        uint64_t offset = 0;
        for (SerializedResource& item : record.items) {
            if (item.size > 0 && item.data != nullptr) {
                std::memcpy(record.storage.data() + offset, item.data, item.size);
            }
            item.data = record.storage.data() + offset;
            offset += item.size;
        }
        return GetResult([this, path, &record] { return SendTask(path, record.items); }, &record);
    }

    // Deferred mode only (else an invalid future). The frame goes to the
    // device's thread, which waits there for its payloads and writes them
    // into the shared memory straight from the serializers' buffers, or, for
    // a frame in place, locks the shared memory and has the serializers
    // write the payloads into it; the caller never waits. The future is
    // false when the frame was not written (a failed serialization, a held
    // buffer, a frame too large).
    bool TakesFramesInFlight() const override { return m_mode == ExecutionMode::Deferred; }
    std::shared_future<bool> SendInFlight(const std::string& path,
                                          std::shared_ptr<const FrameInFlight> frame) override {
        if (m_mode != ExecutionMode::Deferred || !frame) {
            return {};
        }
        PruneFramesInFlight();
        std::shared_future<bool> delivery =
            m_mule->Async([this, path, frame = std::move(frame)] {
                    if (frame->inPlace) {
                        const bool sent = SendTask(path, frame->items, frame.get());
                        frame->EndWrites();
                        return sent;
                    }
                    return frame->WaitSerialized() && SendTask(path, frame->items);
                }).share();
        m_framesInFlight.push_back(delivery);
        return delivery;
    }

    // path: an observer channel's name, or empty for every observer channel.
    // The items point into the link's buffers until the next Receive of the
    // same channel. Waits for the device thread in both queued modes.
    bool Receive(const std::string& path, std::vector<SerializedResource>* items) override {
        const ExecutionMode mode = m_mode == ExecutionMode::Deferred ? ExecutionMode::Blocking : m_mode;
        return RunTask([this, path, items] { return ReceiveTask(path, items); }, mode);
    }

    uint64_t GetLinkId() const { return m_linkId; }
    // Frames sent or received that were skipped because another process held
    // their shared buffer; any thread.
    uint64_t GetSkippedFrameCount() const { return m_skippedFrames.load(); }
    size_t GetPendingSendCount() const { return m_pendingSends.size(); }

private:
    struct PendingSend {
        std::future<bool> completion;
        std::vector<SerializedResource> items;  // data points into storage
        std::vector<uint8_t> storage;
    };

    bool RunTask(std::function<bool()> task, ExecutionMode mode) {
        switch (mode) {
            case ExecutionMode::Immediate:
                return task();
            case ExecutionMode::Blocking:
                return m_mule->Async(std::move(task)).get();
            default:
                return false;
        }
    }

    bool GetResult(std::function<bool()> task, PendingSend* record) {
        if (m_mode != ExecutionMode::Deferred) {
            return RunTask(std::move(task), m_mode);
        }
        if (record == nullptr) {
            LOG_FATAL("Deferred data is nullptr");
            return false;
        }
        record->completion = m_mule->Async(std::move(task));
        Prune();
        return true;
    }

    // Device thread. How long a lock of the channel's buffer may wait: not at
    // all while another process is known to hold it.
    int64_t LockWaitMs(const std::string& name) const {
        return m_heldBuffers.count(name) != 0 ? 0 : kLockTimeoutMs;
    }

    // Forgets the delivered frames in flight, without waiting.
    void PruneFramesInFlight() {
        std::erase_if(m_framesInFlight, [](const std::shared_future<bool>& delivery) {
            return delivery.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }

    // Device thread. A frame of the channel given up because its buffer is held.
    void SkipHeldFrame(const std::string& name) {
        ++m_skippedFrames;
        if (m_heldBuffers.insert(name).second) {
            LOG_WARNING("[%s]: the shared buffer is held by another process, skipping frames until it is free",
                        name.c_str());
        }
    }

    // Device thread. The channel's buffer was locked.
    void BufferTaken(const std::string& name) {
        if (m_heldBuffers.erase(name) != 0) {
            LOG_INFO("[%s]: the shared buffer is free again", name.c_str());
        }
    }

    // Drops the deferred sends that have finished, without waiting.
    void Prune() {
        for (auto it = m_pendingSends.begin(); it != m_pendingSends.end();) {
            if (it->completion.valid() &&
                it->completion.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                if (it->storage.capacity() > m_spareStorage.capacity()) {
                    m_spareStorage = std::move(it->storage);
                }
                it = m_pendingSends.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Device thread. inPlace (may be null) writes the payloads into the
    // locked memory; else they are copied from the items' data.
    bool SendTask(const std::string& path, const std::vector<SerializedResource>& items,
                  const FrameInFlight* inPlace = nullptr) {
        std::shared_ptr<T> device = m_mule->GetDevice().lock();
        if (!device) {
            return false;
        }
        std::vector<std::string> names;
        for (const auto& entry : device->GetProducerChannels()) {
            if (path.empty() || path == entry.first) {
                names.push_back(entry.first);
            }
        }
        for (const std::string& name : names) {
            ChannelProducer* channel = device->MakeProducerChannel(name);
            if (channel == nullptr) {
                LOG_ERROR("[%s]: Unable to create producer channel", name.c_str());
                return false;
            }
            auto* producer = dynamic_cast<ISharedBufferProducer*>(channel);
            if (producer == nullptr) {
                if (path.empty()) {
                    continue;
                }
                LOG_ERROR("[%s]: Not a shared buffer channel", name.c_str());
                return false;
            }
            const uint64_t linkId = ++m_linkId;
            qv::bd::BufferDescriptor descriptor;
            qv::bd::FrameBufferDescriptor* frame = descriptor.mutable_frame_buffer_descriptor();
            qv::rss::ResourcePackage* package = frame->mutable_resource_package();
            package->set_link_id(linkId);
            uint64_t offset = 0;
            // What the frame would take, counted without overflow (the most
            // a 64-bit count holds stands for anything past it).
            uint64_t asked = kLinkIdSize;
            bool fits = true;
            for (const SerializedResource& item : items) {
                qv::rss::SharedResource* entry = package->add_resources();
                *entry = item.message;
                qv::rss::ResourceMemoryInfo* memory = entry->mutable_serializer()->mutable_memory_info();
                memory->set_offset(offset);
                memory->set_size(item.size);
                fits = fits && item.size <= m_bufferSize && offset <= m_bufferSize - item.size;
                offset += fits ? item.size : 0;
                asked = item.size > UINT64_MAX - asked ? UINT64_MAX : asked + item.size;
            }
            descriptor.set_buffersize(m_bufferSize);
            if (!fits || offset > m_bufferSize - kLinkIdSize || m_bufferSize < kLinkIdSize) {
                RefuseFrameSize(name, asked);
                return false;
            }
            const uint64_t frameSize = offset + kLinkIdSize;
            frame->set_size(frameSize);
            bool timedOut = false;
            MonitoredSharedMemoryLock lock(producer, descriptor, LockWaitMs(name), &timedOut);
            auto* memory = static_cast<uint8_t*>(lock.GetMemory());
            if (memory == nullptr) {
                if (timedOut) {
                    SkipHeldFrame(name);
                } else {
                    LOG_ERROR("[%s]: SharedMemoryAccessor lock failed.", name.c_str());
                }
                return false;
            }
            BufferTaken(name);
            offset = 0;
            if (inPlace != nullptr) {
                if (!inPlace->WriteInPlace(memory)) {
                    // The frame published before may have been written over:
                    // its link id no longer matches, so nobody takes it.
                    InvalidatePublished(name, memory);
                    return false;
                }
                offset = frameSize - kLinkIdSize;
            } else {
                for (const SerializedResource& item : items) {
                    if (item.size > 0 && item.data != nullptr) {
                        CopyIntoSharedMemory(memory + offset, item.data, item.size);
                    }
                    offset += item.size;
                }
            }
            for (uint64_t i = 0; i < kLinkIdSize; ++i) {
                memory[offset + i] = static_cast<uint8_t>(linkId >> (8 * i));
            }
            lock.SetOffset(0);
            lock.SetSize(frameSize);
            lock.SetModified(true);
            m_publishedSizes[name] = frameSize;
        }
        return true;
    }

    // Device thread. A frame of size bytes does not fit the channel's
    // buffer: said once per channel and size (a view drawn at a size past
    // the buffer would otherwise log every frame), the sizes said last kept.
    void RefuseFrameSize(const std::string& name, uint64_t size) {
        std::vector<uint64_t>& refused = m_refusedFrameSizes[name];
        if (std::find(refused.begin(), refused.end(), size) != refused.end()) {
            return;
        }
        if (refused.size() >= kMaxRefusedFrameSizes) {
            refused.erase(refused.begin());
        }
        refused.push_back(size);
        LOG_ERROR("[%s]: Unable to resize shared memory", name.c_str());
        LOG_INFO("[%s]: a frame of %llu bytes does not fit the channel's shared buffer of %llu bytes; frames of this "
                 "size are not shared (said once)",
                 name.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(m_bufferSize));
    }

    // Device thread, the channel's memory locked: zeroes the link id of the
    // frame published last.
    void InvalidatePublished(const std::string& name, uint8_t* memory) {
        auto published = m_publishedSizes.find(name);
        if (published != m_publishedSizes.end() && published->second >= kLinkIdSize) {
            std::memset(memory + published->second - kLinkIdSize, 0, kLinkIdSize);
        }
    }

    // Device thread.
    bool ReceiveTask(const std::string& path, std::vector<SerializedResource>* items) {
        std::shared_ptr<T> device = m_mule->GetDevice().lock();
        if (!device) {
            LOG_ERROR("Device is nullptr");
            return false;
        }
        std::vector<std::string> names;
        for (const auto& entry : device->GetObserverChannels()) {
            if (path.empty() || path == entry.first) {
                names.push_back(entry.first);
            }
        }
        bool result = false;
        for (const std::string& name : names) {
            ChannelObserver* channel = device->MakeObserverChannel(name);
            if (channel == nullptr) {
                LOG_ERROR("[%s]: Unable to create observer channel", name.c_str());
                return false;
            }
            auto* observer = dynamic_cast<FrameObserver*>(channel);
            if (observer == nullptr) {
                if (path.empty()) {
                    continue;
                }
                LOG_ERROR("[%s]: Not a shared buffer channel", name.c_str());
                return false;
            }
            std::shared_ptr<IData> latest = observer->TakeLatestData();
            observer->ClearData();
            if (!latest) {
                continue;
            }
            auto data = std::dynamic_pointer_cast<SharedBufferDataChannelData>(latest);
            if (!data) {
                LOG_ERROR("[%s]: Channel data is not shared buffer data", name.c_str());
                return false;
            }
            const qv::bd::BufferDescriptor descriptor = data->GetDescriptor();
            if (!descriptor.has_frame_buffer_descriptor()) {
                LOG_ERROR("[%s]: BufferDescriptor doesn't contain framebuffer descriptor.", name.c_str());
                return false;
            }
            const qv::bd::FrameBufferDescriptor& frame = descriptor.frame_buffer_descriptor();
            if (!frame.has_resource_package()) {
                LOG_ERROR("[%s]: FrameBufferDescriptor doesn't contain resource package.", name.c_str());
                return false;
            }
            SharedMemoryAccessor* accessor = observer->GetAccessorWithSizeCheck(m_bufferSize);
            if (accessor == nullptr) {
                LOG_ERROR("[%s]: Failed to retrieve accessor for frame buffer observer", name.c_str());
                return false;
            }
            std::string why;
            if (!CheckFrameDescription(frame, m_bufferSize, accessor->GetSize(), &why)) {
                LOG_ERROR("[%s]: Frame refused, %s", name.c_str(), why.c_str());
                return false;
            }
            uint64_t seen = 0;
            bool timedOut = false;
            SharedMemoryReadLock lock(accessor, data->GetGeneration(), seen, LockWaitMs(name), &timedOut);
            const auto* memory = static_cast<const uint8_t*>(lock.GetMemory());
            if (memory == nullptr) {
                if (timedOut) {
                    SkipHeldFrame(name);
                } else {
                    LOG_ERROR("[%s]: Failed to aquire lock for frame buffer", name.c_str());
                }
                return false;
            }
            BufferTaken(name);
            const uint64_t payloadSize = frame.size() - kLinkIdSize;
            uint64_t linkId = 0;
            for (uint64_t i = 0; i < kLinkIdSize; ++i) {
                linkId |= static_cast<uint64_t>(memory[payloadSize + i]) << (8 * i);
            }
            const uint64_t expected = frame.resource_package().link_id();
            if (linkId != expected) {
                LOG_VERBOSE("[%s]: Expected link id (%llu), received (%llu).", name.c_str(),
                            static_cast<unsigned long long>(expected), static_cast<unsigned long long>(linkId));
                return false;
            }
            std::vector<uint8_t>& buffer = m_receiveBuffers[name];
            if (buffer.size() < payloadSize) {
                buffer.resize(payloadSize);
            }
            if (payloadSize > 0) {
                std::memcpy(buffer.data(), memory, payloadSize);
            }
            uint64_t cursor = 0;
            for (const qv::rss::SharedResource& entry : frame.resource_package().resources()) {
                SerializedResource& item = items->emplace_back();
                item.message = entry;
                item.size = entry.serializer().memory_info().size();
                item.data = buffer.data() + cursor;
                cursor += item.size;
            }
            result = true;
        }
        return result;
    }

    Mule* m_mule;
    ExecutionMode m_mode;
    uint64_t m_bufferSize;
    std::atomic<uint64_t> m_linkId{0};
    std::map<std::string, std::vector<uint8_t>> m_receiveBuffers;
    std::list<PendingSend> m_pendingSends;
    // The largest buffer of a finished Deferred send, for the next one.
    std::vector<uint8_t> m_spareStorage;
    bool m_dropping = false;
    // The deliveries of SendInFlight not known to be done; they use the link.
    std::vector<std::shared_future<bool>> m_framesInFlight;
    // Channels whose buffer another process held past kLockTimeoutMs at the
    // last try; device thread only.
    std::set<std::string> m_heldBuffers;
    // The size of the frame last published per channel; device thread only.
    std::map<std::string, uint64_t> m_publishedSizes;
    // Per channel, the frame sizes past the buffer said already, oldest
    // first; device thread only.
    std::map<std::string, std::vector<uint64_t>> m_refusedFrameSizes;
    std::atomic<uint64_t> m_skippedFrames{0};
};

}  // namespace qv::graphics::ResourceSharingService
