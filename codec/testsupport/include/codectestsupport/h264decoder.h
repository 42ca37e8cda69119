// Test helpers for H.264 access units: openh264's decoder, the NAL unit
// types of an Annex-B access unit and the PSNR of a decoded plane.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <wels/codec_api.h>

namespace qv::codec::test {

// NAL unit types of an Annex-B access unit, in order.
inline std::vector<int> NalTypes(const uint8_t* data, size_t size) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(data[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

// PSNR in dB of a width x height plane (actual has rows of stride bytes)
// against expected (tight rows); 99 for identical planes.
inline double Psnr(const uint8_t* expected, const uint8_t* actual, uint32_t width, uint32_t height, int stride) {
    double squares = 0;
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            const double d = double(expected[row * width + x]) - double(actual[row * stride + x]);
            squares += d * d;
        }
    }
    const double mse = squares / (double(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// One decoded picture: planes Y, U, V owned by the decoder until its next call.
struct DecodedPicture {
    uint8_t* planes[3] = {};
    int lumaStride = 0;
    int chromaStride = 0;
    int width = 0;
    int height = 0;
};

class H264Decoder {
public:
    H264Decoder() {
        if (WelsCreateDecoder(&m_decoder) != 0 || m_decoder == nullptr) {
            m_decoder = nullptr;
            return;
        }
        SDecodingParam param;
        std::memset(&param, 0, sizeof(param));
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        m_decoder->Initialize(&param);
    }
    ~H264Decoder() {
        if (m_decoder != nullptr) {
            m_decoder->Uninitialize();
            WelsDestroyDecoder(m_decoder);
        }
    }
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // False when the access unit gave no picture.
    bool Decode(const void* data, size_t size, DecodedPicture* picture) {
        if (m_decoder == nullptr) {
            return false;
        }
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        if (m_decoder->DecodeFrameNoDelay(static_cast<const unsigned char*>(data), static_cast<int>(size),
                                          picture->planes, &info) != 0 ||
            info.iBufferStatus != 1) {
            return false;
        }
        picture->lumaStride = info.UsrData.sSystemBuffer.iStride[0];
        picture->chromaStride = info.UsrData.sSystemBuffer.iStride[1];
        picture->width = info.UsrData.sSystemBuffer.iWidth;
        picture->height = info.UsrData.sSystemBuffer.iHeight;
        return true;
    }

private:
    ISVCDecoder* m_decoder = nullptr;
};

}  // namespace qv::codec::test
