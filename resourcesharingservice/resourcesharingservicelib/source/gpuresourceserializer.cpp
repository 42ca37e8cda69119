// GPUResourceSerializer: the shared surface, its copies and the semaphore
// hand-over.
#include <resourcesharingservice/gpuresourceserializer.h>

#include <logging/logger.h>

#include <graphicsdriverinterface/renderdevice.h>

namespace qv::graphics::ResourceSharingService {

using DriverInterface::ExternalMemory;
using DriverInterface::ImageFormat;
using DriverInterface::SurfaceResource;

namespace {

// Shares a surface between processes through external GPU memory, with a semaphore that passes
// access back and forth. The sender waits, copies its surface into the shared one, signals, and
// describes the memory in the message; the receiver imports that memory, waits, copies out and
// signals back. Both sides keep the shared surface between frames and rebuild it when the size,
// format, layers or memory change. With a descriptor sender, the message carries a generation
// number and the descriptors travel over a socket; otherwise it carries the handle values
// themselves.
bool Matches(SurfaceResource& a, SurfaceResource& b) {
    return a.GetWidth() == b.GetWidth() && a.GetHeight() == b.GetHeight() && a.GetFormat() == b.GetFormat() &&
           a.GetLayers() == b.GetLayers();
}

void* HandleOf(uint64_t value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

uint64_t ValueOf(void* handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

// Returning false tells the builder that this context cannot share, so that it can choose another
// serializer.
bool GPUResourceSerializer::Init(const qv::rss::ResourceSerializer& description,
                                 std::shared_ptr<DriverInterface::RenderDeviceContext> context) {
    m_description = description;
    m_context = std::move(context);
    if (!m_context || !m_context->IsGpuSharingSupported()) {
        return false;
    }
    // The adapter id goes out with each message and is compared on receipt, because the handles
    // are only usable on the same adapter.
    if (std::shared_ptr<DriverInterface::RenderDevice> device = m_context->GetRenderDevice()) {
        m_adapterInfo = device->GetAdapterInfo();
    }
    return true;
}

// The offer is withdrawn before the memory goes, so that no client is handed descriptors of a
// released surface. The members are cleared even if Release fails, so a second call finds nothing
// to do and returns true.
bool GPUResourceSerializer::Uninit() {
    if (!m_sharedSurface) {
        return true;
    }
    if (m_descriptorSender && m_generation != 0) {
        m_descriptorSender->Withdraw(m_offerKey);
        m_generation = 0;
    }
    const bool released = m_sharedSurface->Release();
    m_sharedSurface.reset();
    m_received.Reset();
    return released;
}

// Submits the queued copies and semaphore operations without a fence. Until that happens, a peer
// waiting on the semaphore may not see the signal.
void GPUResourceSerializer::FlushContext() {
    m_context->Flush({}, {});
}

// Leaves m_received alone, so a caller on the receiving side must reset it after the surface is
// gone.
void GPUResourceSerializer::ReleaseSharedSurface() {
    if (m_descriptorSender && m_generation != 0) {
        m_descriptorSender->Withdraw(m_offerKey);
        m_generation = 0;
    }
    if (m_sharedSurface) {
        m_sharedSurface->Release();
        m_sharedSurface.reset();
    }
}

// Creates the sender's surface and, with a descriptor sender, offers its descriptors under the
// key. On failure m_sharedSurface is null again, so the next AsyncSerialize retries.
bool GPUResourceSerializer::MakeSharedSurface(const std::shared_ptr<SurfaceResource>& source, const Uuid& key) {
    // Null handles and a zero size ask for new memory; AsyncDeserialize passes the peer's values
    // to the same call to import existing memory.
    m_sharedSurface = m_context->CreateSurfaceResourceFromExternalMemory(
        source->GetWidth(), source->GetHeight(), source->GetFormat(), source->GetLayers(), nullptr, nullptr, 0);
    std::shared_ptr<ExternalMemory> memory = m_sharedSurface ? m_sharedSurface->GetExternalMemory() : nullptr;
    if (!memory) {
        ReleaseSharedSurface();
        return false;
    }
    // The semaphore starts out signalled, because AsyncSerialize waits on it before the first
    // copy, when no peer has signalled yet.
    memory->Signal();
    FlushContext();
    if (m_descriptorSender) {
        const int memoryDescriptor = static_cast<int>(ValueOf(memory->GetHandle()));
        const int semaphoreDescriptor = static_cast<int>(ValueOf(memory->GetSemaphoreHandle()));
        // The order is memory first, then semaphore, and the receiver picks them by index. A
        // generation of 0 means the offer failed.
        m_generation = m_descriptorSender->Offer(key, {memoryDescriptor, semaphoreDescriptor});
        if (m_generation == 0) {
            ReleaseSharedSurface();
            return false;
        }
        m_offerKey = key;
    }
    return true;
}

// The pixels stay in GPU memory, so the payload is just the small member m_payload, which lives as
// long as this serializer. The future is ready on return. The failure paths leave message, data
// and size untouched.
std::future<qv::rss::SerializationResult> GPUResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* message, const void** data, uint64_t* size) {
    if (!resource || !resource->GetSurface() || !m_context) {
        LOG_ERROR("GPU serialization failed, no surface to send");
        return MakeReadyResult(MakeSerializationResult(resource ? resource->GetUuid() : Uuid(), qv::rss::RESULT_FAILURE));
    }
    const Uuid& uuid = resource->GetUuid();
    const std::shared_ptr<SurfaceResource>& source = resource->GetSurface();

    // A resource of another identifier (a caller that hands this serializer
    // another resource) is offered under its own.
    const bool offeredElsewhere = m_descriptorSender && m_generation != 0 && m_offerKey != uuid;
    // A source that grows from 1280 x 720 to 1920 x 1080 gets a new shared surface, while frames
    // of the same shape reuse the old one. Without a descriptor sender, a changed identifier alone
    // does not cause a rebuild.
    if (!m_sharedSurface || !Matches(*m_sharedSurface, *source) || offeredElsewhere) {
        if (m_sharedSurface) {
            // Lets a copy the peer has under way finish before the memory is released. The result
            // does not matter, since the surface is replaced either way.
            m_sharedSurface->GetExternalMemory()->WaitSemaphore();
            ReleaseSharedSurface();
        }
        if (!MakeSharedSurface(source, uuid)) {
            return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
        }
    }
    std::shared_ptr<ExternalMemory> memory = m_sharedSurface->GetExternalMemory();
    // A failed wait means access was not handed back. The surface is replaced by a freshly
    // signalled one and this frame is reported as failed; the next call starts with the
    // replacement.
    if (!memory->WaitSemaphore()) {
        LOG_WARNING("Creating external surface, because of failure of WaitSemaphore");
        ReleaseSharedSurface();
        MakeSharedSurface(source, uuid);
        return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
    }
    CopySurfaceLayers(*m_sharedSurface, source);
    // Signalled before the format check, so the early return below still gives the semaphore back.
    // A wait without a matching signal would stall the next frame.
    memory->Signal();

    qv::rss::SurfaceResourceFormat wireFormat;
    if (!GetFormatPb(source->GetFormat(), &wireFormat)) {
        FlushContext();
        return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
    }
    qv::rss::SurfaceInformation* surfaceInfo = message->mutable_surface_info();
    surfaceInfo->set_format(wireFormat);
    surfaceInfo->set_width(source->GetWidth());
    surfaceInfo->set_height(source->GetHeight());
    surfaceInfo->set_layers(source->GetLayers());
    message->set_uuid_low(uuid.GetSecondWord());
    message->set_uuid_high(uuid.GetFirstWord());
    qv::rss::ResourceSerializer* serializer = message->mutable_serializer();
    serializer->set_type(GetType());
    qv::rss::GPUResourceSerializerInfo* info = serializer->mutable_gpu_info();
    if (m_descriptorSender) {
        // Both fields carry the generation, not a descriptor number: with generation 7 both are 7,
        // and the receiver accepts only descriptors offered under 7.
        info->set_memory_handle(m_generation);
        info->set_semaphore_handle(m_generation);
        info->set_descriptor_socket(m_descriptorSender->GetName());
    } else {
        info->set_memory_handle(ValueOf(memory->GetHandle()));
        info->set_semaphore_handle(ValueOf(memory->GetSemaphoreHandle()));
    }
    info->set_memory_size(memory->GetSize());
    info->set_adapter_id(m_adapterInfo.id);
    // The copy and signal must be submitted before the result is returned, because the caller may
    // then pass the message to a peer that waits on them.
    FlushContext();
    if (m_descriptorSender) {
        // Clients that asked for the descriptors get them now.
        m_descriptorSender->Serve(0);
    }
    *data = &m_payload;
    *size = sizeof(m_payload);
    return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_SUCCESS));
}

// Works in two stages: it makes sure the peer's memory is imported in m_sharedSurface, then copies
// from there into the resource's own surface. The payload arguments go unused because the pixels
// are in that memory.
std::future<qv::rss::SerializationResult> GPUResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& message, std::shared_ptr<SharedResource> resource, const void*, uint64_t) {
    const Uuid uuid = UuidFromWords(message.uuid_high(), message.uuid_low());
    auto answer = [&uuid](qv::rss::Result code) { return MakeReadyResult(MakeSerializationResult(uuid, code)); };
    if (!resource || !m_context) {
        return answer(qv::rss::RESULT_FAILURE);
    }
    const qv::rss::GPUResourceSerializerInfo& info = message.serializer().gpu_info();
    // A separate code lets the caller tell a different adapter from an ordinary failure.
    if (info.adapter_id() != m_adapterInfo.id) {
        return answer(qv::rss::RESULT_ADAPTER_MISMATCH);
    }
    const qv::rss::SurfaceInformation& surfaceInfo = message.surface_info();
    const int width = surfaceInfo.width();
    const int height = surfaceInfo.height();
    // A message without the field describes one layer; a field that is present but 0 is refused
    // below.
    const int layers = surfaceInfo.has_layers() ? surfaceInfo.layers() : 1;
    // Set only when GetFormatFromPb succeeds. That test stands first in the chain, so the size
    // calculation never reads an unset format.
    ImageFormat format;
    // The peer's handles and size are imported as given: the described
    // surface must fit the memory, or the import would reach past it.
    if (!GetFormatFromPb(surfaceInfo.format(), &format) || width < 1 || height < 1 || layers < 1 ||
        width > kMaxSide || height > kMaxSide || layers > kMaxLayers || info.memory_handle() == 0 ||
        info.memory_size() < static_cast<uint64_t>(width) * height * layers * DriverInterface::GetBytesPerTexel(format)) {
        LOG_ERROR("GPU deserialization refused: %dx%d x%d of format %d does not fit %llu bytes of memory", width,
                  height, layers, surfaceInfo.format(), static_cast<unsigned long long>(info.memory_size()));
        return answer(qv::rss::RESULT_FAILURE);
    }

    std::shared_ptr<SurfaceResource> surface = resource->GetSurface();
    // The replacement surface is held here until the semaphore wait succeeds, so a failed frame
    // leaves the resource with the surface it had.
    std::shared_ptr<SurfaceResource> made;
    // Passed descriptors are known by their generation, numbers by value.
    const bool passed = !info.descriptor_socket().empty();
    // Received generation 0 marks an import by plain handle value. If generation 7 is imported and
    // the message names 8, the memory differs and is imported again, even when the size is
    // unchanged.
    const bool sameMemory =
        m_sharedSurface && (passed ? m_received.GetGeneration() == info.memory_handle()
                                   : m_received.GetGeneration() == 0 &&
                                         ValueOf(m_sharedSurface->GetExternalMemory()->GetHandle()) ==
                                             info.memory_handle());
    const bool upToDate = surface && sameMemory && surface->GetWidth() == width && surface->GetHeight() == height &&
                          surface->GetFormat() == format && surface->GetLayers() == layers;
    if (!upToDate) {
        ReceivedDescriptors received;
        void* memoryHandle = HandleOf(info.memory_handle());
        void* semaphoreHandle = HandleOf(info.semaphore_handle());
        if (passed) {
            // The sender may have moved on to newer memory: this frame is
            // skipped and the next one brings its generation.
            if (!ReceiveDescriptors(info.descriptor_socket(), uuid, kDescriptorWaitMs, &received)) {
                return answer(qv::rss::RESULT_FAILURE);
            }
            if (received.GetDescriptors().size() != 2 || received.GetGeneration() != info.memory_handle()) {
                LOG_WARNING("GPU deserialization skipped a frame, the sender offers generation %llu, not %llu",
                            static_cast<unsigned long long>(received.GetGeneration()),
                            static_cast<unsigned long long>(info.memory_handle()));
                return answer(qv::rss::RESULT_FAILURE);
            }
            memoryHandle = HandleOf(static_cast<uint64_t>(received.GetDescriptors()[0].Get()));
            semaphoreHandle = HandleOf(static_cast<uint64_t>(received.GetDescriptors()[1].Get()));
        }
        // Created before the old import is dropped, so a failure here leaves that import usable.
        made = m_context->CreateSurfaceResource(width, height, format, layers);
        if (!made) {
            return answer(qv::rss::RESULT_FAILURE);
        }
        // The imported surface goes before the descriptors that belong to it.
        ReleaseSharedSurface();
        m_received.Reset();
        // The import takes copies of the descriptors; ours stay open as long
        // as the imported memory, and are closed with it.
        m_sharedSurface = m_context->CreateSurfaceResourceFromExternalMemory(
            width, height, format, layers, memoryHandle, semaphoreHandle, info.memory_size());
        if (!m_sharedSurface || !m_sharedSurface->GetExternalMemory()) {
            ReleaseSharedSurface();
            made->Release();
            return answer(qv::rss::RESULT_FAILURE);
        }
        // For an import by value this stores an empty set with generation 0, which the sameMemory
        // test relies on in the next frame.
        m_received = std::move(received);
        FlushContext();
    }
    std::shared_ptr<ExternalMemory> memory = m_sharedSurface->GetExternalMemory();
    if (!memory->WaitSemaphore()) {
        if (made) {
            made->Release();
        }
        return answer(qv::rss::RESULT_FAILURE);
    }
    if (made && made != surface) {
        if (surface) {
            surface->Release();
        }
        // The old surface is released only now, once the new contents are ready to be copied.
        resource->SetSurface(made);
        surface = made;
    }
    CopySurfaceLayers(*surface, m_sharedSurface);
    // Hands access back to the sender, whose next AsyncSerialize waits for this signal.
    memory->Signal();
    FlushContext();
    return answer(qv::rss::RESULT_SUCCESS);
}

}  // namespace qv::graphics::ResourceSharingService
