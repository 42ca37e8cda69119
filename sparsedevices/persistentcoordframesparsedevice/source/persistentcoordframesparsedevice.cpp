// PersistentCoordFrameSparseDevice: channel lookup and the serializer passes.
#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include <utility>

#include <devicekind/kindchannels.h>
#include <persistentcoordframesparsedevice/persistentcoordframecommandhandler.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {

namespace {

// Connects the serializer to the device's channel and picks the serializer call for each update
// pass. Init finds the producer and passes it on with the event dispatcher, which has to happen
// before a pass can send frames. OnUpdate then takes an atomic request flag: when set, the pass
// refreshes every frame, otherwise it asks for changes.
constexpr const char* kPcfChannelProperty = "PcfDataChannel";

}  // namespace

PersistentCoordFrameSparseDevice::PersistentCoordFrameSparseDevice(
    std::unique_ptr<PersistentCoordFrameCommandHandler> handler,
    std::unique_ptr<PersistentCoordFrameSerializer> serializer)
    : SparseDevice(SparseDeviceType::PersistentCoordFrame),
      m_serializer(serializer ? std::move(serializer) : std::make_unique<PersistentCoordFrameSerializer>()) {
    SetKindCommandHandler(std::move(handler));
}

PersistentCoordFrameSparseDevice::~PersistentCoordFrameSparseDevice() = default;

bool PersistentCoordFrameSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                                            SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    m_pcfProducer = FindProducerChannel<ch::PcfDataEvent>(*this, kPcfChannelProperty,
                                                          "Failed to find Pcf Data channel property %s");
    if (m_pcfProducer == nullptr) {
        return false;
    }
    return m_serializer->Init(m_pcfProducer, GetEventDispatcher());
}

bool PersistentCoordFrameSparseDevice::OnUpdate() {
    // The flag is cleared before the refresh starts, so a request made from another thread
    // meanwhile stays set for the next pass. Clearing it afterwards would lose that request.
    if (m_refreshRequested.exchange(false)) {
        if (!m_serializer->RefreshAllPcfs()) {
            m_refreshRequested.store(true);  // asked again at the next pass
            return false;
        }
        return true;
    }
    return m_serializer->UpdatePcfs();
}

}  // namespace qv::sd
