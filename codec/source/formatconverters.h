// The factories of the concrete converters, for the converter table.
#pragma once

#include <memory>

#include <graphicsdriverinterface/driverenums.h>
#include <graphicsdriverinterface/renderdevicecontext.h>

#include <codec/formatconverter.h>

namespace qv::codec {

using ConverterContext = std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>;

// Host memory (formatconvertercpu.cpp).
FormatConverter* MakeFormatConverterI420ToRGBACPU();
// The test of this direction expects chroma from the average of each 2 x 2 block's linear values,
// and no output at all for a picture one row high.
FormatConverter* MakeFormatConverterRGBAToI420CPU();

// OpenGL, on the context current at each call (formatconvertersgpu.cpp).
FormatConverter* MakeFormatConverterI420ToRGBAGPU();
FormatConverter* MakeFormatConverterNV12ToRGBAGPU();
// Takes one pass per destination plane, so three here against two for NV12.
FormatConverter* MakeFormatConverterRGBAToI420GPU();
FormatConverter* MakeFormatConverterRGBAToNV12GPU();
FormatConverter* MakeFormatConverterDEPTHToI420GPU();
FormatConverter* MakeFormatConverterDEPTHToNV12GPU();

// The converter keeps its own reference to the context, so the caller may drop its pointer. A
// context of another type ends the process instead of giving a null result.
FormatConverter* MakeFormatConverterI420ToRGBAGPUVulkan(const ConverterContext& context);
FormatConverter* MakeFormatConverterNV12ToRGBAGPUVulkan(const ConverterContext& context);
FormatConverter* MakeFormatConverterRGBAToI420GPUVulkan(const ConverterContext& context);
FormatConverter* MakeFormatConverterRGBAToNV12GPUVulkan(const ConverterContext& context);
FormatConverter* MakeFormatConverterDEPTHToI420GPUVulkan(const ConverterContext& context);
FormatConverter* MakeFormatConverterDEPTHToNV12GPUVulkan(const ConverterContext& context);

}  // namespace qv::codec
