// The H.264 encoder on openh264.
#include "encoderh264openh264.h"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>

#include <graphicsdriverinterface/driverenums.h>
#include <logging/logger.h>

namespace qv::codec {

namespace {

// Encodes I420 pictures from host memory into H.264 access units. Init must succeed first: it
// checks the size, sets up the library's encoder and allocates one I420 input buffer. For each
// picture the caller writes into the buffer from LockInputImageBuffer, then calls Encode, which
// reads that same memory and gathers the coded bytes in m_output. A null m_encoder is the one sign
// of an uninitialised object, and the other methods test it.
constexpr float kFrameRate = 60.0f;
constexpr int32_t kMaxSide = 4096;
// Quality rate control at a middle quality: the rate is an upper bound large
// enough that the quality, not the rate, sets the quantiser of an intra-only
// stream (bits per pixel per picture).
constexpr double kBitsPerPixel = 2.0;
// H.264 quantisers run from 0 to 51 and a higher one is coarser, so this bounds how much detail
// the encoder may drop.
constexpr int kMaxQp = 30;

}  // namespace

// Takes any size, as the limits are checked in Init; until that succeeds there is no encoder and
// no input memory.
EncoderH264OpenH264::EncoderH264OpenH264(int32_t width, int32_t height) : m_width(width), m_height(height) {}

EncoderH264OpenH264::~EncoderH264OpenH264() {
    if (m_encoder != nullptr) {
        m_encoder->Uninitialize();
        WelsDestroySVCEncoder(m_encoder);
    }
}

bool EncoderH264OpenH264::Init(std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context) {
    m_context = std::move(context);
    // Even sides make each chroma plane exactly a quarter of the luma plane, which the buffer size
    // and the plane offsets in Encode rely on.
    if (m_width <= 0 || m_height <= 0 || m_width % 2 != 0 || m_height % 2 != 0 || m_width > kMaxSide ||
        m_height > kMaxSide) {
        LOG_ERROR("EncoderH264OpenH264::Init failed, the encoder takes even sizes up to %d, not %d x %d", kMaxSide,
                  m_width, m_height);
        return false;
    }
    if (WelsCreateSVCEncoder(&m_encoder) != 0 || m_encoder == nullptr) {
        LOG_ERROR("Failed to call WelsCreateSVCEncoder");
        m_encoder = nullptr;
        return false;
    }
    // Its own warnings (such as that rate control cannot skip pictures, which
    // is what is wanted here) are not ours to print.
    int traceLevel = WELS_LOG_ERROR;
    m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    SEncParamExt param;
    std::memset(&param, 0, sizeof(param));
    // The defaults go in first, so the assignments below override them; calling this later would
    // undo them.
    m_encoder->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = m_width;
    param.iPicHeight = m_height;
    param.fMaxFrameRate = kFrameRate;
    param.iRCMode = RC_QUALITY_MODE;
    // The product is worked out in double, so it cannot overflow an int: 1920 x 1080 gives 2 x
    // 2073600 x 60 = 248832000 bits per second. The cap matters just near the largest size, where
    // 4096 x 4096 would give 2013265920.
    param.iTargetBitrate =
        static_cast<int>(std::min(kBitsPerPixel * m_width * m_height * kFrameRate, 2.0e9));
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iMaxQp = kMaxQp;
    param.iMinQp = 0;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    // A period of 1 makes each picture intra coded, so one reference frame and one temporal layer
    // are enough.
    param.uiIntraPeriod = 1;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.bEnableFrameSkip = false;
    param.bEnableDenoise = false;
    param.bEnableBackgroundDetection = false;
    param.bEnableAdaptiveQuant = false;
    param.bEnableSceneChangeDetect = false;
    param.bEnableLongTermReference = false;
    // 0 selects CAVLC; the Baseline profile set below does not allow CABAC.
    param.iEntropyCodingModeFlag = 0;
    param.iNumRefFrame = 1;
    param.iMultipleThreadIdc = 1;
    // With a single spatial layer, layer 0 is the whole picture, so its size, frame rate and
    // bitrate repeat the stream's.
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = m_width;
    layer.iVideoHeight = m_height;
    layer.fFrameRate = kFrameRate;
    layer.iSpatialBitrate = param.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The GPU converters write full-range BT.709 values.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = true;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    if (int result = m_encoder->InitializeExt(&param); result != cmResultSuccess) {
        LOG_ERROR("Failed to call ISVCEncoder::InitializeExt %x", result);
        // Destroyed and nulled here, so that the destructor does not release it again and later
        // calls see an uninitialised encoder.
        WelsDestroySVCEncoder(m_encoder);
        m_encoder = nullptr;
        return false;
    }
    int videoFormat = videoFormatI420;
    m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &videoFormat);
    // One byte per pixel of luma and half as much again for both chroma planes: 1920 x 1080 takes
    // 3110400 bytes. m_inputImage points into this vector, so resizing it later would leave
    // handed-out buffers dangling.
    m_input.assign(static_cast<size_t>(m_width) * m_height * 3 / 2, 0);
    InitImageBufferWithHostMemory(m_inputImage, static_cast<uint32_t>(m_width), static_cast<uint32_t>(m_height),
                                  GetInputFormat(), m_input.data());
    m_frameCounter = 0;
    return true;
}

ImageBuffer EncoderH264OpenH264::LockInputImageBuffer() {
    if (m_encoder == nullptr) {
        // Not initialised: no memory to hand out, never a stale pointer.
        ImageBuffer none;
        // A negative side is raised to 0 first, as the cast to unsigned would turn it into a huge
        // width or height.
        InitImageBufferWithHostMemory(none, static_cast<uint32_t>(std::max(m_width, 0)),
                                      static_cast<uint32_t>(std::max(m_height, 0)), GetInputFormat(), nullptr);
        // The call above derives a size from the width and height, which would promise bytes
        // behind a null pointer.
        none.size = 0;
        return none;
    }
    return m_inputImage;
}

int32_t EncoderH264OpenH264::GetInputFormat() {
    return static_cast<int32_t>(graphics::DriverInterface::ImageFormat::I420);
}

// On success the result points into m_output, so the caller must use or copy it before the next
// Encode or the encoder's destruction. On failure the pointer stays null and the size 0.
bool EncoderH264OpenH264::Encode(void** data, uint64_t* size) {
    *data = nullptr;
    *size = 0;
    if (m_encoder == nullptr) {
        LOG_ERROR("EncoderH264OpenH264::Encode failed, the encoder is not initialised");
        return false;
    }
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof(picture));
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = m_width;
    picture.iPicHeight = m_height;
    // The planes lie back to back, Y, U, V. For 1920 x 1080, U starts at 2073600 and V 518400
    // bytes later, at 2592000.
    const size_t lumaBytes = static_cast<size_t>(m_width) * m_height;
    picture.iStride[0] = m_width;
    picture.iStride[1] = picture.iStride[2] = m_width / 2;
    picture.pData[0] = m_input.data();
    picture.pData[1] = m_input.data() + lumaBytes;
    picture.pData[2] = m_input.data() + lumaBytes + lumaBytes / 4;
    // Time stamps in milliseconds at the stream's 60 pictures per second.
    picture.uiTimeStamp = static_cast<long long>(m_frameCounter * 1000 / 60);
    ++m_frameCounter;

    // Every picture is coded as a key frame: a client can start anywhere.
    m_encoder->ForceIntraFrame(true);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (int result = m_encoder->EncodeFrame(&picture, &info); result != cmResultSuccess) {
        LOG_ERROR("Failed to call ISVCEncoder::EncodeFrame %x", result);
        return false;
    }
    // A picture the encoder skipped (rate control) gives no access unit.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        LOG_ERROR("EncoderH264OpenH264::Encode failed, the encoder did not take the picture (frame type %d)",
                  static_cast<int>(info.eFrameType));
        return false;
    }
    m_output.clear();
    // The parameter sets and the picture's slice can come in separate layers. Within a layer the
    // NAL units lie back to back from pBsBuf, start codes included, so the sum of their lengths is
    // the number of bytes to copy.
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layerInfo = info.sLayerInfo[i];
        size_t layerBytes = 0;
        for (int nal = 0; nal < layerInfo.iNalCount; ++nal) {
            layerBytes += static_cast<size_t>(layerInfo.pNalLengthInByte[nal]);
        }
        m_output.insert(m_output.end(), layerInfo.pBsBuf, layerInfo.pBsBuf + layerBytes);
    }
    if (m_output.empty()) {
        LOG_ERROR("Encoded size is zero");
        return false;
    }
    *data = m_output.data();
    *size = m_output.size();
    return true;
}

}  // namespace qv::codec
