// PersistentCoordFrameSerializer: what the PCF device asks of the side that
// knows the frames, and the batching of frames onto the PCF channel.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <devicekind/kindchannels.h>
#include <utils/qvplatformtypes.h>

#include "channels.pb.h"

namespace qv {
class EventDispatcher;
}

namespace qv::sd {

// The base publishes nothing; the server's subclass reads the scene's frames
// and publishes them with SendPcfs. Every operation runs on the PCF device's
// thread.
class PersistentCoordFrameSerializer {
public:
    using PcfProducer = KindProducer<ch::PcfDataEvent>;

    // At most this many frames travel in one channel sample.
    static constexpr size_t kMaxFramesPerSample = 32;

    // Copied in order to the four values of a frame's qv.sd.PcfState.
    struct PCFState {
        float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    };
    // One frame as SendPcfs takes it; state may be empty (the frame is sent
    // without one).
    struct PCFRecord {
        ::QVCoordinateFrameUID uid;
        ::QVTransform pose;
        std::shared_ptr<PCFState> state;
    };

    virtual ~PersistentCoordFrameSerializer() = default;

    // Keeps producer (the device's channel, not owned; may be null, then
    // nothing can be sent). dispatcher is the device's, for subclasses that
    // listen to device events. True here.
    virtual bool Init(PcfProducer* producer, EventDispatcher* dispatcher);
    // Publishes what changed since the last call; true here.
    virtual bool UpdatePcfs() { return true; }
    // Publishes every frame; true here. When it fails the device asks again
    // at its next pass.
    virtual bool RefreshAllPcfs() { return true; }

    // Publishes records in order, kMaxFramesPerSample to a sample (the last
    // one smaller). No records: nothing published, true. No producer: false.
    bool SendPcfs(const std::vector<PCFRecord>& records);

protected:
    PcfProducer* GetProducer() const { return m_producer; }

private:
    PcfProducer* m_producer = nullptr;
};

}  // namespace qv::sd
