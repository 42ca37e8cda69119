// ImageTrackingSparseDevice: the simulated tracking of image targets (flat
// pictures an application asks the device to find in the room).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <channels/transformdispatcher.h>
#include <devicekind/kindchannels.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/qvplatformtypes.h>

#include "channels.pb.h"

namespace qv::sd {

class ImageTrackingCommandHandler;

// Opaque per-target settings an application gives; stored whole, read by
// nobody.
struct ImageTargetSettings {
    uint8_t bytes[16] = {};
};

// Keeps, per target handle, a tracking status and a pose. Poses travel on
// "ImageTargetTransformChannel" (one index per target), and a result sample
// (status and coordinate-frame UID) goes out on "ImageTargetResultChannel"
// in the first update pass after the status changed. The device decides
// neither which targets exist nor whether they are seen: the server's
// image-tracking feature provider adds and removes targets, and the scene's
// visibility test switches their status between 0 (tracked) and 2 (not
// tracked).
//
// Threads: the device thread runs Init, the commands and OnUpdate; the
// target operations are also called from the server's threads (the feature
// provider, the gizmos on the main thread). One mutex guards the target map;
// it is taken before a dispatcher's own mutex. A dispatcher handed out by
// GetTargetTransformDispatcher stays valid after its target is removed.
class ImageTrackingSparseDevice : public SparseDevice {
public:
    static constexpr uint64_t kCoordinateFrameKind = 4;
    static constexpr int32_t kStatusTracked = 0;
    static constexpr int32_t kStatusNotTracked = 2;

    // Takes handler (null: the kind's default handler) under the kind's
    // handler index.
    explicit ImageTrackingSparseDevice(std::unique_ptr<ImageTrackingCommandHandler> handler = nullptr);
    ~ImageTrackingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    void Uninit() override;
    bool OnUpdate() override;
    void OnDeviceUnregistered(const std::string& deviceName) override;

    // Every operation on a handle that names no target logs "Target handle:
    // [%llu] invalid!" and fails.

    // A new target, not tracked, whose pose travels under transformUid;
    // false for a handle that exists ("Target handle: [%llu] exists!").
    bool AddTarget(uint64_t handle, const ::QVCoordinateFrameUID& transformUid);
    bool RemoveTarget(uint64_t handle);
    bool HasTarget(uint64_t handle);
    bool GetTargetPosition(uint64_t handle, glm::vec3* position);
    bool GetTargetOrientationQuat(uint64_t handle, glm::quat* orientation);
    bool SetTargetPosition(uint64_t handle, const glm::vec3& position);
    bool SetTargetOrientationQuat(uint64_t handle, const glm::quat& orientation);
    bool GetTargetState(uint64_t handle, int* state);
    // A changed status goes out in the next update pass; an equal one changes
    // nothing.
    bool SetTargetState(uint64_t handle, int state);
    bool SetTargetSettings(uint64_t handle, const ImageTargetSettings& settings);
    std::shared_ptr<TransformDispatcher> GetTargetTransformDispatcher(uint64_t handle);
    bool GetTargetTransformUID(uint64_t handle, ::QVCoordinateFrameUID* uid);
    std::vector<uint64_t> GetTargetHandles();
    // Stores the tracker handle and removes every target.
    void SetTrackerHandle(int64_t handle);
    int64_t GetTrackerHandle() const { return m_trackerHandle.load(); }

    // The coordinate-frame UID of a target's handle: (4, handle).
    static ::QVCoordinateFrameUID TargetFrameUID(uint64_t handle);

private:
    struct TargetInfo {
        int32_t state = kStatusNotTracked;
        ImageTargetSettings settings;
        ::QVCoordinateFrameUID cfuid;
        ::QVCoordinateFrameUID transformUid;
        std::shared_ptr<TransformDispatcher> dispatcher;
        bool dirty = true;
    };
    using TargetMap = std::unordered_map<uint64_t, TargetInfo>;

    // The target of handle, logged as invalid under operation when missing.
    // Caller holds m_mutex.
    TargetInfo* FindTarget(uint64_t handle, const char* operation);
    void ReleaseChannels();

    std::atomic<int64_t> m_trackerHandle{-1};
    std::mutex m_mutex;  // guards m_targets
    TargetMap m_targets;
    // Device thread after Init; the dispatchers keep using them under their
    // own mutex (they are the device's channels).
    ChannelProducer* m_featureProducer = nullptr;
    ChannelProducer* m_resultProducer = nullptr;
    TransformDispatcher::IndexedTransformProducer* m_transformProducer = nullptr;
    TransformDispatcher::IndexedTransformObserver* m_transformObserver = nullptr;
};

}  // namespace qv::sd
