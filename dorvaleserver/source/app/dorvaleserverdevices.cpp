// DorvaleServer: the manifest walk that starts the server's own device and
// the simulated device kinds, and the accessors of the running devices.
#include <dorvaleserver/app/dorvaleserver.h>

#include <devicekind/devicekinds.h>
#include <inputsparsedevice/inputcommandhandler.h>
#include <logging/logger.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>
#include <dorvaleserver/device/dorvaleservercommandhandler.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>
#include <dorvaleserver/serializers/dorvalepcfserializer.h>
#include <dorvaleserver/serializers/dorvaleplanesserializer.h>

namespace qv {

bool DorvaleServer::RunDevices() {
    bool result = true;
    for (const sd::ManifestProcessor::ManifestData& entry : m_manifestProcessor.Datas()) {
        const SparseDeviceType type = SparseDeviceTypeFromString(entry.deviceType);
        bool started = false;
        if (type == SparseDeviceType::DorvaleServer) {
            started = RunDevice(m_serverDeviceMule, entry, this, new DorvaleServerCommandHandler());
        } else if (sd::IsDeviceKind(type)) {
            started = RunDeviceKind(type, entry);
        } else {
            LogUnknownDevice(entry);
        }
        result = started && result;
    }
    return result;
}

// Each kind's case builds the handler and serializer the kind takes (the
// runner hands them to the device's constructor on its thread) and starts the
// kind's runner. A kind that is not built into the server yet counts as
// unknown.
bool DorvaleServer::RunDeviceKind(SparseDeviceType type, const sd::ManifestProcessor::ManifestData& entry) {
    switch (type) {
    case SparseDeviceType::EyeTracking:
        return RunDevice(m_eyeTrackingMule, entry);
    case SparseDeviceType::HandTracking:
        return RunDevice(m_handTrackingMule, entry, new DorvaleHandTrackingCommandHandler(this));
    case SparseDeviceType::Headpose:
        return RunDevice(m_headposeMule, entry);
    case SparseDeviceType::Input:
        return RunDevice(m_inputDeviceMule, entry, new sd::InputCommandHandler());
    case SparseDeviceType::ImageTracking:
        if (std::shared_ptr<DorvaleImageTrackingFeatureProvider> provider = GetImageTrackingFeatureProvider()) {
            return provider->RunDevice(entry, this);
        }
        break;
    case SparseDeviceType::Meshing:
        return RunDevice(m_meshingMule, entry, new DorvaleMeshingCommandHandler(&m_scene),
                         new DorvaleMeshingSerializer(m_scene.GetTrackerManager()));
    case SparseDeviceType::PersistentCoordFrame:
        return RunDevice(m_pcfMule, entry, new DorvalePcfCommandHandler(), new DorvalePcfSerializer(&m_scene));
    case SparseDeviceType::Planes:
        return RunDevice(m_planesMule, entry, new DorvalePlanesCommandHandler(&m_scene),
                         new DorvalePlanesSerializer(m_scene.GetTrackerManager()));
    case SparseDeviceType::Raycast:
        return RunDevice(m_raycastMule, entry,
                         new DorvaleRaycastCommandHandler(&m_scene, [this] { return GetDeviceViewCamera(); }));
    default:
        break;
    }
    LogUnknownDevice(entry);
    return false;
}

void DorvaleServer::LogUnknownDevice(const sd::ManifestProcessor::ManifestData& entry) {
    LOG_WARNING("Unknown sparse device %s (type: %s) in sparse devices manifest", entry.deviceName.c_str(),
                entry.deviceType.c_str());
}

std::shared_ptr<DorvaleServerSparseDevice> DorvaleServer::GetDorvaleServerSparseDevice() const {
    return m_serverDeviceMule.GetDevice().lock();
}

std::shared_ptr<sd::EyeTrackingSparseDevice> DorvaleServer::GetEyeTrackingSparseDevice() const {
    return m_eyeTrackingMule.GetDevice().lock();
}

std::shared_ptr<IImageTargetProvider> DorvaleServer::GetImageTargetProvider() const {
    return GetImageTrackingFeatureProvider();
}

std::shared_ptr<sd::HeadposeSparseDevice> DorvaleServer::GetHeadposeSparseDevice() const {
    return m_headposeMule.GetDevice().lock();
}

std::shared_ptr<TransformDispatcher> DorvaleServer::GetHeadTransformDispatcher() {
    std::shared_ptr<sd::HeadposeSparseDevice> head = GetHeadposeSparseDevice();
    return head ? head->GetHeadTransformDispatcher() : nullptr;
}

std::shared_ptr<sd::HandTrackingSparseDevice> DorvaleServer::GetHandTrackingSparseDevice() const {
    return m_handTrackingMule.GetDevice().lock();
}

std::shared_ptr<sd::InputSparseDevice> DorvaleServer::GetInputSparseDevice() const {
    return m_inputDeviceMule.GetDevice().lock();
}

}  // namespace qv
