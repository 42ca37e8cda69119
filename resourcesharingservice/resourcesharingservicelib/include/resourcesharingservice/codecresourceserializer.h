// CodecResourceSerializer: turns a rendered surface into one H.264 access
// unit. A layered surface is flattened into one tall picture, converted to
// the encoder's YUV layout and encoded. On a software renderer (llvmpipe,
// softpipe) a colour frame is read back once and converted on the CPU, split
// over two threads, which is several times faster there than the conversion
// programs; elsewhere it is converted on the GPU and its planes downloaded.
// Both give the same picture (the same colour maths, within one code value).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <codec/codecfactory.h>
#include <codec/formatconverter.h>
#include <codec/imagebuffer.h>
#include <resourcesharingservice/resourceserializer.h>

namespace qv::graphics::ResourceSharingService {

// No lock of its own: every call runs on the transport's thread with the
// Init context current there (the flattening, conversion and downloads are
// GPU work on it). The host conversion hands half the rows to a second
// thread and joins it before the call returns; that thread touches only the
// read-back frame and the encoder's input. Futures are ready when returned.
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
    // Whether colour frames are converted on the CPU (decided at Init).
    bool ConvertsOnHost() const { return m_convertOnHost; }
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
    static bool IsSoftwareRenderer(const std::shared_ptr<DriverInterface::RenderDeviceContext>& context);
    // Reads surface (RGBA8 or SRGB8_ALPHA8) back and converts it into the
    // encoder's I420 input; false (logged) on failure.
    bool ConvertOnHost(const std::shared_ptr<DriverInterface::SurfaceResource>& surface,
                       const codec::ImageBuffer& input);
    // Converts surface on the GPU into the encoder's input, through the
    // staging planes when that input is host memory; false (logged).
    bool ConvertOnDevice(const std::shared_ptr<DriverInterface::SurfaceResource>& surface,
                         const codec::ImageBuffer& input);
    bool PrepareStagingImage(const codec::ImageBuffer& input);
    bool DownloadStagingPlanes(const codec::ImageBuffer& input);
    void ReleaseStagingImage();
    void ReleaseFlattened();

    qv::rss::ResourceSerializer m_description;
    std::unique_ptr<codec::FormatConverter> m_converter;
    bool m_convertOnHost = false;
    std::unique_ptr<codec::FormatConverter> m_hostConverter;  // made on first use
    std::vector<uint8_t> m_readBack;                          // the frame's bytes, for the host converter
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
