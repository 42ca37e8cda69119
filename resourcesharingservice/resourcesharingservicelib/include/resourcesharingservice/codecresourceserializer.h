// CodecResourceSerializer: turns a rendered surface into one H.264 access
// unit. A layered surface is flattened into one tall picture, converted on
// the GPU to the encoder's YUV layout, brought to the encoder's host memory
// and encoded.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include <codec/codecfactory.h>
#include <codec/formatconverter.h>
#include <codec/imagebuffer.h>
#include <resourcesharingservice/resourceserializer.h>

namespace qv::graphics::ResourceSharingService {

// No thread and no lock of its own: every call runs on the transport's
// thread with the Init context current there (the flattening, conversion
// and downloads are GPU work on it). Futures are ready when returned.
//
// A frame of another size, format or layer count than the one before makes
// the flattened surface, the encoder, the converter and the staging planes
// again as far as they depend on it.
class CodecResourceSerializer : public ResourceSerializer {
public:
    CodecResourceSerializer() = default;
    ~CodecResourceSerializer() override = default;

    // False (logged) when the factory, the encoder (for the description's
    // codec width and height) or the download task cannot be made.
    bool Init(const qv::rss::ResourceSerializer& description,
              std::shared_ptr<DriverInterface::RenderDeviceContext> context) override;
    // Frees what the serializer made (GPU objects too, with the context
    // current); later serializations fail.
    bool Uninit() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_CODEC; }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_description; }
    // The payload points into the encoder's output until the next
    // serialization of this serializer.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* message, const void** data,
                                                             uint64_t* size) override;
    // Not possible: RESULT_NOT_IMPLEMENTED.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const void* data, uint64_t size) override;

private:
    // The picture to convert: surface itself, or the flattened copy of its
    // layers; empty (logged) on failure.
    std::shared_ptr<DriverInterface::SurfaceResource> Flatten(
        const std::shared_ptr<DriverInterface::SurfaceResource>& surface);
    // An encoder for width x height, kept while frames keep that size.
    bool EnsureEncoder(int width, int height);
    bool EnsureConverter(int32_t sourceFormat);
    bool PrepareStagingImage(const codec::ImageBuffer& input);
    bool DownloadStagingPlanes(const codec::ImageBuffer& input);
    void ReleaseStagingImage();
    void ReleaseFlattened();

    qv::rss::ResourceSerializer m_description;
    std::unique_ptr<codec::FormatConverter> m_converter;
    int32_t m_converterSource = -1;
    int32_t m_converterDestination = -1;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_downloadTask;
    codec::ImageBuffer m_stagingImage;
    // Made by this serializer for layered surfaces; empty otherwise.
    std::shared_ptr<DriverInterface::SurfaceResource> m_flattened;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::unique_ptr<codec::CodecFactory> m_factory;
    std::unique_ptr<codec::Encoder> m_encoder;
    int m_encoderWidth = 0;
    int m_encoderHeight = 0;
};

}  // namespace qv::graphics::ResourceSharingService
