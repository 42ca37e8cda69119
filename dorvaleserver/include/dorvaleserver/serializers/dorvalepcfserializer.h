// DorvalePcfSerializer: publishes the scene's persistent coordinate frames
// on the PCF device's channel.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include <persistentcoordframesparsedevice/persistentcoordframeserializer.h>
#include <utils/uuid.h>

namespace qv {

class AMessage;
class PCFNode;
class Scene;

// Reads the frames from the scene's PCF manager. An update pass publishes
// the frames not published yet, a refresh every frame with its current pose;
// a frame counts as published only once it was sent. When the scene's frames
// are cleared (qv.sd.PcfsClearedEvent, relayed by the hub as a device event)
// every frame counts as new again. Every frame carries the state (0.99, 1.5,
// 0, 0).
//
// Owned by the PCF device; every operation runs on the device's thread, so
// the published set needs no lock.
class DorvalePcfSerializer : public sd::PersistentCoordFrameSerializer {
public:
    static constexpr float kStateValues[4] = {0.99f, 1.5f, 0.0f, 0.0f};

    // scene is not owned and may be null (nothing to publish).
    explicit DorvalePcfSerializer(Scene* scene) : m_scene(scene) {}

    // Also listens for device events on dispatcher; false without one
    // ("Event dispatcher is null").
    bool Init(PcfProducer* producer, EventDispatcher* dispatcher) override;
    bool UpdatePcfs() override;
    bool RefreshAllPcfs() override;

    // A qv.hvx.DeviceEvent decoded through dispatcher's context; false when
    // it does not decode.
    bool OnDeviceEvent(AMessage* message, EventDispatcher* dispatcher);
    // Publishes the records of nodes (true and nothing sent for none; false
    // without a producer).
    bool BuildPcfList(const std::vector<std::shared_ptr<PCFNode>>& nodes);

private:
    Scene* m_scene;
    // Sent since the last refresh or clear.
    std::unordered_set<Uuid> m_publishedIds{8};
};

}  // namespace qv
