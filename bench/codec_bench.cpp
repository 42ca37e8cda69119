// 1024 x 1024 frames through the codec serializer (an RGBA8 surface to I420:
// on a software renderer one read-back, by bands of rows that the CPU
// converts as they arrive, else
// the GPU conversion and the planes' downloads; then H.264 encoding) beside
// the encoder alone on the same I420 picture, in the same run, and the GPU
// conversion with its downloads alone. frames/s of each; the ratio of the
// first two is what conversion and the download cost. Needs a display (Xvfb).
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "hiddenglwindow.h"

#include <codec/codecfactory.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <resourcesharingservice/codecresourceserializer.h>

namespace {

using namespace qv::graphics;

constexpr int kSize = 1024;

GLFWwindow* g_window = nullptr;

// A picture with detail everywhere: ramps, a checker of 16-texel squares.
std::vector<uint8_t> Picture() {
    std::vector<uint8_t> bytes(size_t{kSize} * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            uint8_t* texel = bytes.data() + (size_t(y) * kSize + x) * 4;
            const bool checker = ((x / 16) + (y / 16)) % 2 == 0;
            texel[0] = static_cast<uint8_t>(x / 4);
            texel[1] = static_cast<uint8_t>(checker ? y / 4 : 255 - y / 4);
            texel[2] = static_cast<uint8_t>((x + y) / 8);
            texel[3] = 255;
        }
    }
    return bytes;
}

struct Scene {
    std::shared_ptr<DriverInterface::RenderDeviceContext> context;
    std::shared_ptr<DriverInterface::SurfaceResource> surface;
    std::shared_ptr<ResourceSharingService::SharedResource> resource;
};

Scene MakeScene() {
    Scene scene;
    scene.context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    scene.surface = scene.context->CreateSurfaceResource(kSize, kSize, DriverInterface::ImageFormat::RGBA8, 1);
    const std::vector<uint8_t> picture = Picture();
    scene.context->CreateTextureUploadTask()->Upload(scene.surface, picture.data(),
                                                     DriverInterface::ImageFormat::RGBA8);
    scene.resource =
        std::make_shared<ResourceSharingService::SharedResource>(scene.surface, nullptr, nullptr, nullptr);
    return scene;
}

qv::rss::ResourceSerializer Description() {
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_CODEC);
    description.mutable_codec_info()->set_width(kSize);
    description.mutable_codec_info()->set_height(kSize);
    return description;
}

void BM_CodecSerializer(benchmark::State& state) {
    Scene scene = MakeScene();
    ResourceSharingService::CodecResourceSerializer serializer;
    if (!serializer.Init(Description(), scene.context)) {
        state.SkipWithError("codec serializer Init failed");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        qv::rss::SharedResource message;
        const void* data = nullptr;
        uint64_t size = 0;
        if (serializer.AsyncSerialize(scene.resource, &message, &data, &size).get().result() !=
            qv::rss::RESULT_SUCCESS) {
            state.SkipWithError("serialization failed");
            break;
        }
        bytes += size;
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = state.iterations() ? double(bytes) / double(state.iterations()) : 0.0;
    serializer.Uninit();
    scene.surface->Release();
}
BENCHMARK(BM_CodecSerializer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The serializer's conversion on its own: the surface converted to I420 on
// the GPU and the three planes downloaded into host memory.
class Conversion {
public:
    Conversion(const Scene& scene, int32_t format)
        : m_converter(qv::codec::CreateFormatConverter({scene.context, 0, format, 1})),
          m_download(scene.context->CreateTextureDownloadTask()) {
        m_planes[0] = scene.context->CreateSurfaceResource(kSize, kSize, DriverInterface::ImageFormat::R8, 1);
        m_planes[1] = scene.context->CreateSurfaceResource(kSize / 2, kSize / 2, DriverInterface::ImageFormat::R8, 1);
        m_planes[2] = scene.context->CreateSurfaceResource(kSize / 2, kSize / 2, DriverInterface::ImageFormat::R8, 1);
        qv::codec::InitImageBufferWithDeviceSurface(m_yuv, format, m_planes);
        const std::shared_ptr<DriverInterface::SurfaceResource> sourcePlanes[4] = {scene.surface, {}, {}, {}};
        qv::codec::InitImageBufferWithDeviceSurface(m_source, 0, sourcePlanes);
    }
    ~Conversion() {
        m_converter.reset();
        m_download->Release();
        for (auto& plane : m_planes) {
            if (plane) {
                plane->Release();
            }
        }
    }
    // Writes the I420 picture at data (kSize x kSize x 1.5 bytes).
    bool Run(uint8_t* data) {
        return m_converter && m_converter->Convert(m_source, m_yuv) &&
               m_download->Download(m_planes[0], data, DriverInterface::ImageFormat::R8) &&
               m_download->Download(m_planes[1], data + kSize * kSize, DriverInterface::ImageFormat::R8) &&
               m_download->Download(m_planes[2], data + kSize * kSize * 5 / 4, DriverInterface::ImageFormat::R8);
    }

private:
    std::unique_ptr<qv::codec::FormatConverter> m_converter;
    std::shared_ptr<DriverInterface::TextureDownloadTask> m_download;
    std::shared_ptr<DriverInterface::SurfaceResource> m_planes[4];
    qv::codec::ImageBuffer m_yuv;
    qv::codec::ImageBuffer m_source;
};

void BM_ConversionAlone(benchmark::State& state) {
    Scene scene = MakeScene();
    std::vector<uint8_t> i420(size_t{kSize} * kSize * 3 / 2);
    {
        Conversion conversion(scene, 6);
        for (auto _ : state) {
            if (!conversion.Run(i420.data())) {
                state.SkipWithError("conversion failed");
                break;
            }
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    scene.surface->Release();
}
BENCHMARK(BM_ConversionAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The serializer's conversion on a software renderer, on the CPU from one
// read-back of the surface: /1 reads back bands of rows while the bands
// already there are converted (the serializer's way), /0 reads back the
// whole surface first.
void BM_HostConversionAlone(benchmark::State& state) {
    Scene scene = MakeScene();
    constexpr size_t kRowBytes = size_t{kSize} * 4;
    std::vector<uint8_t> rgba(kRowBytes * kSize);
    std::vector<uint8_t> i420(size_t{kSize} * kSize * 3 / 2);
    auto download = scene.context->CreateTextureDownloadTask();
    auto converter = qv::codec::CreateFormatConverter({nullptr, 0, 6, 0});
    qv::codec::ImageBuffer source;
    qv::codec::ImageBuffer destination;
    qv::codec::InitImageBufferWithHostMemory(source, kSize, kSize, 0, rgba.data());
    qv::codec::InitImageBufferWithHostMemory(destination, kSize, kSize, 6, i420.data());
    const bool byRows = state.range(0) == 1;
    const auto readBack = [&](uint32_t firstRow, uint32_t rowCount) {
        return download->DownloadRows(scene.surface, static_cast<int>(firstRow), static_cast<int>(rowCount),
                                      rgba.data() + firstRow * kRowBytes, DriverInterface::ImageFormat::RGBA8);
    };
    for (auto _ : state) {
        const bool converted =
            converter &&
            (byRows ? converter->ConvertArriving(source, destination, readBack)
                    : download->Download(scene.surface, rgba.data(), DriverInterface::ImageFormat::RGBA8) &&
                          converter->Convert(source, destination));
        if (!converted) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    download->Release();
    scene.surface->Release();
}
BENCHMARK(BM_HostConversionAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder alone, fed the I420 picture the serializer's conversion makes
// of the same surface (converted once, before the loop).
void BM_EncoderAlone(benchmark::State& state) {
    Scene scene = MakeScene();
    auto factory = qv::codec::CreateCodecFactory();
    std::unique_ptr<qv::codec::Encoder> encoder = factory->CreateEncoder({scene.context, kSize, kSize});
    if (!encoder) {
        state.SkipWithError("encoder failed");
        return;
    }
    {
        Conversion conversion(scene, encoder->GetInputFormat());
        if (!conversion.Run(encoder->LockInputImageBuffer().data)) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        void* data = nullptr;
        uint64_t size = 0;
        if (!encoder->Encode(&data, &size)) {
            state.SkipWithError("encode failed");
            break;
        }
        bytes += size;
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = state.iterations() ? double(bytes) / double(state.iterations()) : 0.0;
    scene.surface->Release();
}
BENCHMARK(BM_EncoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    qv::bench::UsePrivateHome();
    benchmark::Initialize(&argc, argv);
    g_window = qv::bench::CreateHiddenGLWindow("codec bench");
    if (g_window == nullptr) {
        std::fprintf(stderr, "codec_bench: no OpenGL context (needs a display)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::bench::DestroyHiddenGLWindow(g_window);
    return 0;
}
