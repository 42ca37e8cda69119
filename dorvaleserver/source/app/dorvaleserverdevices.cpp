// DorvaleServer: the manifest walk that starts the server's own device and,
// through their registrations, the simulated device kinds, and the lookup of
// the running devices.
#include <dorvaleserver/app/dorvaleserver.h>

#include <headposesparsedevice/headposesparsedevice.h>
#include <logging/logger.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include <dorvaleserver/device/dorvaleservercommandhandler.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>

namespace qv {

bool DorvaleServer::RunDevices() {
    bool result = true;
    for (const sd::ManifestProcessor::ManifestData& entry : m_manifestProcessor.Datas()) {
        // A stop during the start starts nothing more; Run then ends as after
        // the start.
        if (IsStopRequested()) {
            break;
        }
        const SparseDeviceType type = SparseDeviceTypeFromString(entry.deviceType);
        bool started = false;
        if (type == SparseDeviceType::DorvaleServer) {
            started = RunDevice(m_serverDeviceMule, entry, this, std::make_unique<DorvaleServerCommandHandler>());
        } else if (auto runner = m_kindRunners.find(type); runner != m_kindRunners.end()) {
            // The registration builds the handler and serializer the kind
            // takes (the runner hands them to the device's constructor on its
            // thread) and starts the kind's runner.
            started = runner->second->Start(entry);
        } else {
            LogUnknownDevice(entry);
        }
        result = started && result;
    }
    return result;
}

void DorvaleServer::LogUnknownDevice(const sd::ManifestProcessor::ManifestData& entry) {
    LOG_WARNING("Unknown sparse device %s (type: %s) in sparse devices manifest", entry.deviceName.c_str(),
                entry.deviceType.c_str());
}

void DorvaleServer::InitKindGizmos(KindGizmoPlace place) {
    for (const ServerDeviceKind& kind : m_kinds) {
        if (kind.initGizmos != nullptr && kind.gizmoPlace == place) {
            kind.initGizmos(*this);
        }
    }
}

std::shared_ptr<DorvaleServerSparseDevice> DorvaleServer::GetDorvaleServerSparseDevice() const {
    return m_serverDeviceMule.GetDevice().lock();
}

std::shared_ptr<sd::SparseDevice> DorvaleServer::GetKindDevice(SparseDeviceType type) const {
    auto runner = m_kindRunners.find(type);
    return runner != m_kindRunners.end() ? runner->second->GetDevice() : nullptr;
}

std::shared_ptr<IImageTargetProvider> DorvaleServer::GetImageTargetProvider() const {
    return GetImageTrackingFeatureProvider();
}

std::shared_ptr<TransformDispatcher> DorvaleServer::GetHeadTransformDispatcher() {
    std::shared_ptr<sd::HeadposeSparseDevice> head = GetKindDevice<sd::HeadposeSparseDevice>(SparseDeviceType::Headpose);
    return head ? head->GetHeadTransformDispatcher() : nullptr;
}

}  // namespace qv
