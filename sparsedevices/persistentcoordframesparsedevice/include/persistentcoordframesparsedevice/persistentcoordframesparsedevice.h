// PersistentCoordFrameSparseDevice: publishes the room's persistent
// coordinate frames through its serializer.
#pragma once

#include <atomic>
#include <memory>

#include <persistentcoordframesparsedevice/persistentcoordframeserializer.h>
#include <sparsedevice/sparsedevice.h>

namespace qv::sd {

class PersistentCoordFrameCommandHandler;

// Each update pass asks the serializer either for every frame (after
// RequestPcfRefresh) or for the frames that are new; a failed refresh is
// asked for again at the next pass. Samples go out on "PcfDataChannel".
//
// Threads: the device thread runs Init, the commands, OnUpdate and every
// serializer call. RequestPcfRefresh may be called from any thread.
class PersistentCoordFrameSparseDevice : public SparseDevice {
public:
    // Takes handler (null: the kind's default handler) under the kind's
    // handler index, and owns serializer (null: the base, which publishes
    // nothing).
    explicit PersistentCoordFrameSparseDevice(std::unique_ptr<PersistentCoordFrameCommandHandler> handler = nullptr,
                                              std::unique_ptr<PersistentCoordFrameSerializer> serializer = nullptr);
    ~PersistentCoordFrameSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    // False when the serializer's pass failed.
    bool OnUpdate() override;

    // The next pass republishes every frame; requests before that pass make
    // one refresh.
    void RequestPcfRefresh() { m_refreshRequested.exchange(true); }
    bool IsPcfRefreshRequested() const { return m_refreshRequested.load(); }

private:
    std::unique_ptr<PersistentCoordFrameSerializer> m_serializer;
    PersistentCoordFrameSerializer::PcfProducer* m_pcfProducer = nullptr;  // the device's; device thread
    std::atomic<bool> m_refreshRequested{false};
};

}  // namespace qv::sd
