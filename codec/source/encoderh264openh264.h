// EncoderH264OpenH264: the H.264 encoder on the openh264 library. Takes I420
// in host memory and gives one Annex-B access unit per picture.
#pragma once

#include <cstdint>
#include <vector>

#include <codec/codecfactory.h>

class ISVCEncoder;

namespace qv::codec {

// One thread at a time (the one that serializes). The encoder's input memory
// is made by Init and lives as long as the encoder.
class EncoderH264OpenH264 : public Encoder {
public:
    EncoderH264OpenH264(int32_t width, int32_t height);
    ~EncoderH264OpenH264() override;

    // Baseline, every picture an IDR picture, quality rate control, 60 fps,
    // BT.709 full-range colour description. False (logged) for sizes the
    // encoder cannot take: not positive, odd, or past 4096.
    bool Init(std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context) override;
    ImageBuffer LockInputImageBuffer() override;
    int32_t GetInputFormat() override;
    bool Encode(void** data, uint64_t* size) override;

private:
    int32_t m_width;
    int32_t m_height;
    ISVCEncoder* m_encoder = nullptr;
    std::vector<uint8_t> m_input;
    ImageBuffer m_inputImage;
    std::vector<uint8_t> m_output;
    int64_t m_frameCounter = 0;
    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> m_context;
};

}  // namespace qv::codec
