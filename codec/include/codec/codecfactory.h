// The codec factory and the H.264 encoder interface.
#pragma once

#include <cstdint>
#include <memory>

#include <graphicsdriverinterface/renderdevicecontext.h>

#include <codec/imagebuffer.h>

namespace qv::codec {

struct EncoderConfig {
    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context;
    // Of every picture to encode, in pixels.
    int32_t width = 0;
    int32_t height = 0;
};

// Encodes one picture at a time into one H.264 access unit (Annex B byte
// stream: Baseline profile, every picture an IDR picture, 60/1 frames per
// second and BT.709 in the stream description).
//
// Calling order: Init once, then per picture LockInputImageBuffer, write the
// picture into the returned buffer, Encode. One thread at a time.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual bool Init(std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context) = 0;
    // Where the caller writes the next picture (host memory of the encoder,
    // valid until the encoder is destroyed). After a failure the returned
    // buffer has no data and size 0.
    virtual ImageBuffer LockInputImageBuffer() = 0;
    // The picture format taken: 6 (I420) or 7 (NV12).
    virtual int32_t GetInputFormat() = 0;
    // Encodes the picture written since the last call. On success *data
    // points to the access unit's *size bytes, valid until the next Encode;
    // on failure they are null and 0.
    virtual bool Encode(void** data, uint64_t* size) = 0;
};

// No decoder exists in this system.
class Decoder {
public:
    virtual ~Decoder() = default;
};

class CodecFactory {
public:
    virtual ~CodecFactory() = default;
    // A ready encoder; empty when it cannot be made (logged).
    virtual std::unique_ptr<Encoder> CreateEncoder(const EncoderConfig& config) = 0;
    // Always empty.
    virtual std::unique_ptr<Decoder> CreateDecoder() = 0;
};

std::unique_ptr<CodecFactory> CreateCodecFactory();

// Instances of the factory alive in the process (any thread).
int GetCodecFactoryInstanceCount();

}  // namespace qv::codec
