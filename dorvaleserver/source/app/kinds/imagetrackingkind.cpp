// The image-tracking kind in the server: its runner belongs to the
// image-tracking feature provider, which owns the targets' handles and
// gizmos; the server's runner hands the start to it.
#include <dorvaleserver/app/serverdevicekind.h>

#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <logging/logger.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>

namespace qv {
namespace {

// The provider's runner seen through the server: the provider stops it when
// the application shuts down or the provider goes.
class ImageTrackingProviderRunner : public AServerKindRunner {
public:
    explicit ImageTrackingProviderRunner(DorvaleServer& server) : m_server(server) {}

    bool Start(const sd::ManifestProcessor::ManifestData& entry) override {
        std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = m_server.GetImageTrackingFeatureProvider();
        if (!provider) {
            LOG_ERROR("Failed to start %s, the image-tracking feature provider is released", entry.deviceName.c_str());
            return false;
        }
        return provider->RunDevice(entry, &m_server);
    }

    void Stop() override {}

    std::shared_ptr<sd::SparseDevice> GetDevice() const override {
        std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = m_server.GetImageTrackingFeatureProvider();
        return provider ? provider->GetImageTrackingSparseDevice() : nullptr;
    }

private:
    DorvaleServer& m_server;
};

}  // namespace

ServerDeviceKind ImageTrackingServerKind() {
    return {SparseDeviceType::ImageTracking, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ImageTrackingProviderRunner>(server);
            }};
}

}  // namespace qv
