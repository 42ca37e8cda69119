// The SPIR-V words of the Vulkan converters, generated at build time.
#include <cstddef>
#include <cstdint>

#include "codecshaders.h"

namespace qv::codec {

namespace {
#include <codecspirv/depthtoi420nv12_frag.h>
#include <codecspirv/i420torgba_frag.h>
#include <codecspirv/nv12torgba_frag.h>
#include <codecspirv/passthrough_vert.h>
#include <codecspirv/rgbatoi420nv12_frag.h>
}  // namespace

// Gives each generated SPIR-V word array a name that other files can link to, together with its
// size. The arrays themselves stay private in the unnamed namespace. sizeof must be taken here,
// where the array types are visible, and it yields bytes, not words.
const SpirvModule kPassthroughVertSpirv = {kSpirv_passthrough_vert, sizeof(kSpirv_passthrough_vert)};
const SpirvModule kI420ToRGBASpirv = {kSpirv_i420torgba_frag, sizeof(kSpirv_i420torgba_frag)};
const SpirvModule kNV12ToRGBASpirv = {kSpirv_nv12torgba_frag, sizeof(kSpirv_nv12torgba_frag)};
const SpirvModule kRGBAToI420NV12Spirv = {kSpirv_rgbatoi420nv12_frag, sizeof(kSpirv_rgbatoi420nv12_frag)};
const SpirvModule kDEPTHToI420NV12Spirv = {kSpirv_depthtoi420nv12_frag, sizeof(kSpirv_depthtoi420nv12_frag)};

}  // namespace qv::codec
