// The codec serializer.
#include <resourcesharingservice/codecresourceserializer.h>

#include <graphicsdriverinterface/renderdevice.h>
#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

using DriverInterface::ImageFormat;
using DriverInterface::SurfaceResource;

// Builds the factory, an encoder and the download task in that order, and each later step needs
// the one before it. The size in the description only serves the first encoder, because
// AsyncSerialize calls EnsureEncoder again with the size of each frame. AsyncSerialize refuses to
// run unless both the factory and the download task are there.
bool CodecResourceSerializer::Init(const qv::rss::ResourceSerializer& description,
                                   std::shared_ptr<DriverInterface::RenderDeviceContext> context) {
    m_context = std::move(context);
    m_description = description;
    m_factory = codec::CreateCodecFactory();
    if (!m_factory) {
        LOG_ERROR("Failed to create codec factory");
        return false;
    }
    // An empty info gives 0 x 0, which no encoder takes.
    const qv::rss::CodecResourceSerializerInfo info =
        description.has_codec_info() ? description.codec_info() : qv::rss::CodecResourceSerializerInfo();
    if (!EnsureEncoder(info.width(), info.height())) {
        return false;
    }
    // A null context ends here as a failure, since no download task can be made without one. The
    // encoder and factory are then dropped again, so AsyncSerialize sees an uninitialised
    // serializer.
    m_downloadTask = m_context ? m_context->CreateTextureDownloadTask() : nullptr;
    if (!m_downloadTask) {
        LOG_ERROR("Failed to create download task");
        m_encoder.reset();
        m_factory.reset();
        return false;
    }
    m_convertOnHost = IsSoftwareRenderer(m_context);
    return true;
}

// True only for a GL context whose renderer string names one of Mesa's CPU rasterisers. There the
// "device" is the host processor itself, so converting on the device would save it no work. No
// context, no device or another API gives false, which keeps the device path.
bool CodecResourceSerializer::IsSoftwareRenderer(
    const std::shared_ptr<DriverInterface::RenderDeviceContext>& context) {
    const std::shared_ptr<DriverInterface::RenderDevice> device = context ? context->GetRenderDevice() : nullptr;
    if (!device || context->GetType() != DriverInterface::RenderContextType::GL) {
        return false;
    }
    const std::string renderer = device->GetAdapterInfo().renderer;
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
}

// Each step copes with a member that is already empty, so a second call, or one after a failed
// Init, does nothing more. Without a factory AsyncSerialize fails until Init has run again.
bool CodecResourceSerializer::Uninit() {
    m_encoder.reset();
    m_factory.reset();
    if (m_converter) {
        m_converter->Release();
        m_converter.reset();
    }
    if (m_hostConverter) {
        m_hostConverter->Release();
        m_hostConverter.reset();
    }
    // clear alone keeps the capacity, and this buffer is as large as a whole uncompressed frame,
    // so the memory is asked back as well.
    m_readBack.clear();
    m_readBack.shrink_to_fit();
    if (m_downloadTask) {
        m_downloadTask->Release();
        m_downloadTask.reset();
    }
    ReleaseStagingImage();
    ReleaseFlattened();
    return true;
}

// Keeps the encoder while the frame size stays the same and makes a new one otherwise, for example
// when frames go from 1280 x 720 to 1920 x 1080. After a failure m_encoder is empty, so the next
// call tries again even with the same size; the remembered width and height count only while an
// encoder exists.
bool CodecResourceSerializer::EnsureEncoder(int width, int height) {
    if (m_encoder && width == m_encoderWidth && height == m_encoderHeight) {
        return true;
    }
    if (m_encoder) {
        LOG_INFO("CodecResourceSerializer: frames are now %d x %d, making the encoder again", width, height);
    }
    // The old encoder goes before the new one is made, so this serializer never holds two at once.
    m_encoder.reset();
    // The staging planes have the encoder's size.
    ReleaseStagingImage();
    if (!m_factory) {
        LOG_ERROR("Failed to create encoder");
        return false;
    }
    m_encoder = m_factory->CreateEncoder({m_context, width, height});
    if (!m_encoder) {
        LOG_ERROR("Failed to create encoder");
        return false;
    }
    m_encoderWidth = width;
    m_encoderHeight = height;
    return true;
}

// The converter is tied to a pair of formats, not to a size. The destination is asked of the
// encoder every time, so a remade encoder that takes another input format also leads to a new
// converter. m_encoder must exist, which AsyncSerialize ensures by calling EnsureEncoder first.
bool CodecResourceSerializer::EnsureConverter(int32_t sourceFormat) {
    const int32_t destinationFormat = m_encoder->GetInputFormat();
    if (m_converter && sourceFormat == m_converterSource && destinationFormat == m_converterDestination) {
        return true;
    }
    if (m_converter) {
        m_converter->Release();
        m_converter.reset();
    }
    m_converter = codec::CreateFormatConverter({m_context, sourceFormat, destinationFormat, 1});
    if (!m_converter) {
        LOG_ERROR("Failed to initialize format converter");
        return false;
    }
    // Recorded only once the converter exists; after a failure m_converter is empty and the next
    // frame tries again.
    m_converterSource = sourceFormat;
    m_converterDestination = destinationFormat;
    return true;
}

// Reads the frame back into m_readBack and converts it there on the CPU, straight into the
// encoder's input memory. The converter is made once for RGBA8 to I420, so the caller must have
// checked that the surface has four bytes per pixel and that the encoder takes I420 in host
// memory.
bool CodecResourceSerializer::ConvertOnHost(const std::shared_ptr<SurfaceResource>& surface,
                                           const codec::ImageBuffer& input) {
    const ImageFormat format = surface->GetFormat();
    if (!m_hostConverter) {
        m_hostConverter = codec::CreateFormatConverter(
            {nullptr, static_cast<int32_t>(ImageFormat::RGBA8), static_cast<int32_t>(ImageFormat::I420), 0});
        if (!m_hostConverter) {
            return false;
        }
    }
    // Rows are packed without padding: 1920 x 1080 gives 7680 bytes a row and 8294400 bytes in
    // all. The buffer is made again only when the total changes.
    const size_t rowBytes = static_cast<size_t>(surface->GetWidth()) * 4;
    const size_t bytes = rowBytes * surface->GetHeight();
    if (m_readBack.size() != bytes) {
        m_readBack.assign(bytes, 0);
    }
    codec::ImageBuffer source;
    codec::InitImageBufferWithHostMemory(source, static_cast<uint32_t>(surface->GetWidth()),
                                         static_cast<uint32_t>(surface->GetHeight()), static_cast<int32_t>(format),
                                         m_readBack.data());
    codec::ImageBuffer destination = input;
    // The frame is read back a band of rows at a time while the converter's
    // threads convert the bands already there; where the device cannot read
    // back rows, the first band reads back the whole frame. The stored bytes
    // as they are: an sRGB surface's stay encoded, which the converter is
    // told through the format.
    bool whole = false;
    const auto readBack = [&](uint32_t firstRow, uint32_t rowCount) {
        if (whole) {
            return true;
        }
        // In a 1920-wide frame the band from row 270 starts at byte 270 x 7680 = 2073600.
        uint8_t* rows = m_readBack.data() + firstRow * rowBytes;
        if (m_downloadTask->DownloadRows(surface, static_cast<int>(firstRow), static_cast<int>(rowCount), rows,
                                         format)) {
            return true;
        }
        // Only the band at row 0 may fall back to the whole frame. Once later bands are asked for,
        // threads may be converting earlier rows, which a full read-back would write over; so a
        // failure there fails the frame. After a successful fallback, whole makes every further
        // band return at once.
        whole = firstRow == 0 && m_downloadTask->Download(surface, m_readBack.data(), format);
        if (!whole) {
            LOG_ERROR("CodecResourceSerializer::AsyncSerialize failed, the frame could not be read back");
        }
        return whole;
    };
    return m_hostConverter->ConvertArriving(source, destination, readBack);
}

// Converts on the device along one of two routes, chosen by where the encoder wants its input. For
// a device surface the converter writes into it directly; for host memory it writes into the
// staging planes, which are then downloaded into that memory.
bool CodecResourceSerializer::ConvertOnDevice(const std::shared_ptr<SurfaceResource>& surface,
                                             const codec::ImageBuffer& input) {
    const std::shared_ptr<SurfaceResource> sourcePlanes[4] = {surface, {}, {}, {}};
    codec::ImageBuffer source;
    codec::InitImageBufferWithDeviceSurface(source, static_cast<int32_t>(surface->GetFormat()), sourcePlanes);
    if (!EnsureConverter(source.format)) {
        return false;
    }
    if (input.memoryType == codec::MemoryType::DeviceSurface) {
        codec::ImageBuffer destination = input;
        if (!m_converter->Convert(source, destination)) {
            LOG_ERROR("Failed to convert texture");
            return false;
        }
        return true;
    }
    if (input.data == nullptr) {
        LOG_ERROR("CodecResourceSerializer::AsyncSerialize failed, the encoder gave no input memory");
        return false;
    }
    if (!PrepareStagingImage(input)) {
        LOG_ERROR("Failed to prepare staging buffer");
        return false;
    }
    if (!m_converter->Convert(source, m_stagingImage)) {
        LOG_ERROR("Failed to convert texture");
        return false;
    }
    if (!DownloadStagingPlanes(input)) {
        LOG_ERROR("Failed to download staging buffer");
        return false;
    }
    return true;
}

void CodecResourceSerializer::ReleaseFlattened() {
    if (m_flattened) {
        m_flattened->Release();
        m_flattened.reset();
    }
}

// Gives the encoder a single-layer image. A surface with one layer is returned as it is, and a
// stacked surface left from earlier frames is released; otherwise the layers are copied one below
// the other, so two layers of 1024 x 1024 become 1024 x 2048. Empty when the stacked surface
// cannot be made.
std::shared_ptr<SurfaceResource> CodecResourceSerializer::Flatten(const std::shared_ptr<SurfaceResource>& surface) {
    const int layers = surface->GetLayers();
    if (layers == 1) {
        ReleaseFlattened();
        return surface;
    }
    const int width = surface->GetWidth();
    const int height = surface->GetHeight();
    // Only the total height is compared, so four layers of 256 rows can reuse the surface of two
    // layers of 512. That is sound because the copies below overwrite every row.
    if (m_flattened && (m_flattened->GetWidth() != width || m_flattened->GetHeight() != height * layers ||
                        m_flattened->GetFormat() != surface->GetFormat())) {
        ReleaseFlattened();
    }
    if (!m_flattened) {
        m_flattened = m_context->CreateSurfaceResource(width, height * layers, surface->GetFormat(), 1);
        if (!m_flattened) {
            LOG_ERROR("Failed to create the surface of the flattened layers");
            return {};
        }
    }
    // Layer i lands at rows i x height to (i + 1) x height - 1.
    for (int i = 0; i < layers; ++i) {
        m_flattened->CopyFrom(surface, 0, 0, i, 0, i * height, 0, width, height, 1);
    }
    return m_flattened;
}

// An empty planes[0] is how PrepareStagingImage knows that it must make the planes again, so they
// are reset as well as released.
void CodecResourceSerializer::ReleaseStagingImage() {
    for (auto& plane : m_stagingImage.planes) {
        if (plane) {
            plane->Release();
            plane.reset();
        }
    }
}

// Planes that exist are reused without comparing their size or format with input. This relies on
// EnsureEncoder, which releases them whenever it replaces the encoder.
bool CodecResourceSerializer::PrepareStagingImage(const codec::ImageBuffer& input) {
    if (m_stagingImage.planes[0]) {
        return true;
    }
    const bool i420 = input.format == static_cast<int32_t>(ImageFormat::I420);
    const int width = static_cast<int>(input.width);
    const int height = static_cast<int>(input.height);
    std::shared_ptr<SurfaceResource> planes[4];
    for (int i = 0; i < input.planeCount && i < 3; ++i) {
        if (i == 0) {
            planes[i] = m_context->CreateSurfaceResource(width, height, ImageFormat::R8, 1);
        } else {
            // Chroma has half the width and height: for 1920 x 1080 I420 the U and V planes are
            // 960 x 540 with one byte per pixel. In the other layout plane 1 holds both chroma
            // values as pairs.
            planes[i] = m_context->CreateSurfaceResource(width / 2, height / 2,
                                                         i420 || i == 2 ? ImageFormat::R8 : ImageFormat::RG8, 1);
        }
        // The planes already made are released here because m_stagingImage does not own them yet;
        // it stays empty, so the next frame starts afresh.
        if (!planes[i]) {
            for (auto& made : planes) {
                if (made) {
                    made->Release();
                }
            }
            return false;
        }
    }
    codec::InitImageBufferWithDeviceSurface(m_stagingImage, input.format, planes);
    return true;
}

// Writes the planes back to back into the encoder's memory, without row padding. For 1920 x 1080
// I420, Y takes 2073600 bytes, U starts there, and V starts 518400 bytes later at 2592000. With
// interleaved chroma the single UV plane starts at 2073600 and fills the same space as U and V
// together.
bool CodecResourceSerializer::DownloadStagingPlanes(const codec::ImageBuffer& input) {
    uint8_t* data = input.data;
    const size_t luma = static_cast<size_t>(input.width) * input.height;
    const size_t chroma = static_cast<size_t>(input.width / 2) * (input.height / 2);
    if (!m_downloadTask->Download(m_stagingImage.planes[0], data, ImageFormat::R8)) {
        LOG_ERROR("Failed to download Y plane");
        return false;
    }
    if (input.format == static_cast<int32_t>(ImageFormat::I420)) {
        if (!m_downloadTask->Download(m_stagingImage.planes[1], data + luma, ImageFormat::R8)) {
            LOG_ERROR("Failed to download U plane");
            return false;
        }
        if (!m_downloadTask->Download(m_stagingImage.planes[2], data + luma + chroma, ImageFormat::R8)) {
            LOG_ERROR("Failed to download V plane");
            return false;
        }
        return true;
    }
    if (!m_downloadTask->Download(m_stagingImage.planes[1], data + luma, ImageFormat::RG8)) {
        LOG_ERROR("Failed to download UV plane");
        return false;
    }
    return true;
}

// Does all its work before returning, so the future is already complete and the surface has been
// read by then. The message is filled in only after encoding has succeeded. The payload handed out
// through data is the encoder's own output; no copy is made here.
std::future<qv::rss::SerializationResult> CodecResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* message, const void** data,
    uint64_t* size) {
    const Uuid uuid = resource ? resource->GetUuid() : Uuid();
    // A null reason adds no log line, for steps such as Flatten and EnsureEncoder that have
    // already logged their own failure.
    auto fail = [&](const char* reason) {
        if (reason != nullptr) {
            LOG_ERROR("%s", reason);
        }
        return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_FAILURE));
    };
    if (!m_factory || !m_downloadTask) {
        return fail("CodecResourceSerializer::AsyncSerialize failed, the serializer is not initialised");
    }
    const std::shared_ptr<SurfaceResource> surface = resource ? resource->GetSurface() : nullptr;
    if (!surface) {
        return fail("CodecResourceSerializer::AsyncSerialize failed, the resource has no surface");
    }
    // Looked up before any copying or encoding, so a format that the messages cannot express costs
    // no device work.
    qv::rss::SurfaceResourceFormat wireFormat;
    if (!GetFormatPb(surface->GetFormat(), &wireFormat)) {
        return fail(nullptr);
    }
    const std::shared_ptr<SurfaceResource> flattened = Flatten(surface);
    if (!flattened) {
        return fail(nullptr);
    }
    if (!EnsureEncoder(flattened->GetWidth(), flattened->GetHeight())) {
        return fail(nullptr);
    }
    // Must come after EnsureEncoder, which may have replaced the encoder and with it the input
    // memory.
    const codec::ImageBuffer input = m_encoder->LockInputImageBuffer();
    const ImageFormat frameFormat = flattened->GetFormat();
    // The host path needs all of these together, because ConvertOnHost handles only four-byte
    // colour into I420 in host memory. Any other combination, even on a software renderer, goes
    // through ConvertOnDevice.
    const bool onHost = m_convertOnHost && input.memoryType == codec::MemoryType::HostMemory &&
                        input.data != nullptr && input.format == static_cast<int32_t>(ImageFormat::I420) &&
                        (frameFormat == ImageFormat::RGBA8 || frameFormat == ImageFormat::SRGB8_ALPHA8);
    if (onHost) {
        if (!ConvertOnHost(flattened, input)) {
            return fail("Failed to convert texture");
        }
    } else if (!ConvertOnDevice(flattened, input)) {
        return fail(nullptr);
    }
    // These start as null and 0 because they are passed on to the caller before the result of
    // Encode is checked.
    void* encoded = nullptr;
    uint64_t encodedSize = 0;
    const bool encodedOk = m_encoder->Encode(&encoded, &encodedSize);
    *data = encoded;
    *size = encodedSize;
    if (!encodedOk) {
        return fail("Failed to encode");
    }
    // The surface information keeps the original shape while the codec information gives the
    // encoded one: two layers of 1024 x 1024 are announced as 1024 x 1024 with 2 layers here, and
    // as 1024 x 2048 below. A receiver needs both to split the picture into layers again.
    qv::rss::SurfaceInformation* info = message->mutable_surface_info();
    info->set_format(wireFormat);
    info->set_width(surface->GetWidth());
    info->set_height(surface->GetHeight());
    info->set_layers(surface->GetLayers());
    // The second word is the low one and the first the high one, the order that UuidFromWords
    // expects.
    message->set_uuid_low(uuid.GetSecondWord());
    message->set_uuid_high(uuid.GetFirstWord());
    qv::rss::ResourceSerializer* serializer = message->mutable_serializer();
    serializer->set_type(GetType());
    qv::rss::CodecResourceSerializerInfo* codecInfo = serializer->mutable_codec_info();
    codecInfo->mutable_codec()->set_type(qv::rss::Codec::H264);
    codecInfo->set_width(flattened->GetWidth());
    codecInfo->set_height(flattened->GetHeight());
    return MakeReadyResult(MakeSerializationResult(uuid, qv::rss::RESULT_SUCCESS));
}

// Answers at once with a ready RESULT_NOT_IMPLEMENTED under the message's identifier, leaving the
// resource and the payload untouched.
std::future<qv::rss::SerializationResult> CodecResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& message, std::shared_ptr<SharedResource>, const void*, uint64_t) {
    LOG_ERROR("Not implemented");
    qv::rss::SerializationResult result;
    result.set_result(qv::rss::RESULT_NOT_IMPLEMENTED);
    result.set_uuid_low(message.uuid_low());
    result.set_uuid_high(message.uuid_high());
    return MakeReadyResult(result);
}

}  // namespace qv::graphics::ResourceSharingService
