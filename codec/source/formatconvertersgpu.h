// The six OpenGL converters between colour or depth and I420 or NV12. Each
// works on the GL context current at each call and is made without
// arguments; destroy it with that context current.
#pragma once

#include <codec/formatconverter.h>

#include "formatconvertergpu.h"

namespace qv::codec {

#define QV_CODEC_GPU_CONVERTER(Name)                                              \
    class Name : public FormatConverter, public FormatConverterGPU {              \
    public:                                                                       \
        bool Convert(const ImageBuffer& source, ImageBuffer& destination) override; \
    };

QV_CODEC_GPU_CONVERTER(FormatConverterI420ToRGBAGPU)
QV_CODEC_GPU_CONVERTER(FormatConverterNV12ToRGBAGPU)
QV_CODEC_GPU_CONVERTER(FormatConverterRGBAToI420GPU)
QV_CODEC_GPU_CONVERTER(FormatConverterRGBAToNV12GPU)
QV_CODEC_GPU_CONVERTER(FormatConverterDEPTHToI420GPU)
QV_CODEC_GPU_CONVERTER(FormatConverterDEPTHToNV12GPU)

#undef QV_CODEC_GPU_CONVERTER

}  // namespace qv::codec
