// The six Vulkan converters between colour or depth and I420 or NV12.
#pragma once

#include <memory>
#include <utility>

#include <codec/formatconverter.h>

#include "formatconvertergpuvulkan.h"

namespace qv::codec {

// The Vulkan twins: made with a Vulkan context, they record into its current
// command buffer; destroy them before the context is released.
#define QV_CODEC_GPU_VULKAN_CONVERTER(Name)                                                 \
    class Name : public FormatConverter, public FormatConverterGPUVulkan {                  \
    public:                                                                                 \
        explicit Name(std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context) \
            : FormatConverterGPUVulkan(std::move(context)) {}                               \
        bool Convert(const ImageBuffer& source, ImageBuffer& destination) override;         \
    };

QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterI420ToRGBAGPUVulkan)
QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterNV12ToRGBAGPUVulkan)
QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterRGBAToI420GPUVulkan)
QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterRGBAToNV12GPUVulkan)
QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterDEPTHToI420GPUVulkan)
QV_CODEC_GPU_VULKAN_CONVERTER(FormatConverterDEPTHToNV12GPUVulkan)

#undef QV_CODEC_GPU_VULKAN_CONVERTER

}  // namespace qv::codec
