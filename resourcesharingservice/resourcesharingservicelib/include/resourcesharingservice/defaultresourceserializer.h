// DefaultResourceSerializer: copies a surface's pixels to host memory, and
// uploads received pixels into a local surface, on the thread whose render
// context it was made with; a payload written where a link puts it is copied
// there from host memory on the link's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <resourcesharingservice/resourceserializer.h>
#include <utils/uuid.h>

namespace qv::graphics::ResourceSharingService {

// Threads: every GPU call (downloads, uploads, surfaces, fences) runs on the
// caller's thread, the transport's, with the Init context current, and
// before the call returns: no other thread touches a GPU object, so the
// owner may change, draw into or delete a surface as soon as the call that
// read it returned. A software GL shares its objects' bookkeeping between
// contexts without making reads on one thread safe against frees on another,
// so no second context reads them at all.
// AsyncSerializeInto may run on any thread (the link's): it copies host
// memory only. m_mutex guards the staged payload and its description; the
// copy holds it, so a Prepare waits for a copy under way.
class DefaultResourceSerializer : public ResourceSerializer {
public:
    DefaultResourceSerializer() = default;
    // Uninit must have run.
    ~DefaultResourceSerializer() override;

    // Makes the download and upload tasks on context, which must be current
    // on the calling thread; false (logged) when it has none.
    bool Init(const qv::rss::ResourceSerializer& description,
              std::shared_ptr<DriverInterface::RenderDeviceContext> context) override;
    // Releases the tasks and the staged payload (the Init context current);
    // later requests fail. Twice is harmless.
    bool Uninit() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_DEFAULT; }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_description; }
    // Downloads now; the future is ready. The payload points into the
    // serializer's staging buffer until the next AsyncSerialize.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* message, const void** data,
                                                             uint64_t* size) override;
    // Downloads the payload now into a buffer of the serializer's own,
    // whatever start says (a download can run on this thread only), and
    // returns its size: the serializer reads the surface no more after it.
    // One prepared payload at a time, which the next Prepare replaces.
    uint64_t PrepareSerializeInto(const std::shared_ptr<SharedResource>& resource, qv::rss::SharedResource* message,
                                  PrepareStart start) override;
    // True when the prepared payload of resource was downloaded whole.
    bool KeepSerializeInto(const std::shared_ptr<SharedResource>& resource) override;
    // Nothing to wait for: the prepared payload was read at Prepare.
    void ReleaseSerializeInto(const std::shared_ptr<SharedResource>& resource) override;
    // Any thread: copies the prepared payload into destination before it
    // returns (the future is ready), streamed past the cache.
    std::future<qv::rss::SerializationResult> AsyncSerializeInto(std::shared_ptr<SharedResource> resource,
                                                                 void* destination, uint64_t capacity) override;
    // Uploads now; the future is ready. The payload must hold width x height
    // x layers texels of the message's format, else RESULT_FAILURE.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const void* data, uint64_t size) override;

    // For tests: runs inside each AsyncSerializeInto's copy, on its thread,
    // with the payload's lock held; empty for none. Set before the writes.
    void SetCopyHookForTest(std::function<void()> hook) { m_copyHook = std::move(hook); }

private:
    // The payload of the last PrepareSerializeInto. size 0: nothing to write.
    struct Prepared {
        Uuid uuid;
        uint64_t size = 0;
        bool whole = false;  // m_writeStaging holds it
    };

    // The caller's thread. The download format of resource's surface and the
    // payload's size; fills *message (may be null) as a serialization does.
    // False (logged) when the surface cannot be serialized.
    bool Describe(const SharedResource& resource, DriverInterface::SurfaceResource& surface,
                  DriverInterface::ImageFormat* format, uint64_t* size, qv::rss::SharedResource* message) const;
    // The caller's thread: downloads surface (size bytes of format) into
    // destination; false (logged) when it failed.
    bool Download(const std::shared_ptr<DriverInterface::SurfaceResource>& surface,
                  DriverInterface::ImageFormat format, uint64_t size, void* destination);

    qv::rss::ResourceSerializer m_description;
    // Made and used on the caller's thread only.
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_downloadTask;
    std::shared_ptr<DriverInterface::TextureUploadTask> m_uploadTask;
    std::vector<uint8_t> m_stagingBuffer;  // AsyncSerialize's; let go when a frame needs less than half of it
    bool m_initialized = false;            // the caller's thread
    std::function<void()> m_copyHook;

    std::mutex m_mutex;
    std::vector<uint8_t> m_writeStaging;  // guarded by m_mutex; the prepared payload
    Prepared m_prepared;                  // guarded by m_mutex
};

}  // namespace qv::graphics::ResourceSharingService
