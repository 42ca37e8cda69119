// The codec factory: makes the openh264 encoder; counts its instances.
#include <codec/codecfactory.h>

#include <mutex>

#include <logging/logger.h>

#include "encoderh264openh264.h"

namespace qv::codec {

namespace {

// Hands out openh264 encoders through a factory object and keeps a count of the factories alive.
// The count rises in the constructor and falls in the destructor, and the query function reads it
// under the same mutex, so factories may come and go on different threads.
std::mutex g_instanceMutex;
int g_instanceCount = 0;  // guarded by g_instanceMutex

class CodecFactoryOpenH264 : public CodecFactory {
public:
    CodecFactoryOpenH264() {
        std::lock_guard lock(g_instanceMutex);
        ++g_instanceCount;
    }
    ~CodecFactoryOpenH264() override {
        std::lock_guard lock(g_instanceMutex);
        --g_instanceCount;
    }

    std::unique_ptr<Encoder> CreateEncoder(const EncoderConfig& config) override {
        auto encoder = std::make_unique<EncoderH264OpenH264>(config.width, config.height);
        // An encoder whose Init fails is destroyed on this return and the caller gets a null
        // pointer, so the result must be tested before use.
        if (!encoder->Init(config.context)) {
            return {};
        }
        return encoder;
    }

    std::unique_ptr<Decoder> CreateDecoder() override {
        LOG_ERROR("CreateDecoder failed, no decoder exists");
        return {};
    }
};

}  // namespace

std::unique_ptr<CodecFactory> CreateCodecFactory() {
    return std::make_unique<CodecFactoryOpenH264>();
}

int GetCodecFactoryInstanceCount() {
    std::lock_guard lock(g_instanceMutex);
    return g_instanceCount;
}

}  // namespace qv::codec
