// DorvaleServerSparseDevice: the server's own sparse device: the scene
// commands, the frame channels, the redraw and default-room settings, the
// input-controller trackers and the frame-time statistic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.pb.h"
#include "hvxevents.pb.h"

#include <channels/channelobservertemplate.h>
#include <channels/protomessagedatatemplate.h>
#include <channels/sharedbufferchannelproducertemplate.h>
#include <channels/sharedbufferdatachanneldata.h>
#include <channels/transformdispatcher.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/statkey.h>

namespace qv::sd {
class InputSparseDevice;
}

namespace qv {

class AMessage;
class DorvaleServerCommandHandler;
class ICommandHost;
class TrackerManager;

// The statistic of the main loop's frame time, in nanoseconds.
inline const StatKey kStatFrameDeltaTime("DorvaleServer_FrameDeltaTime");

// Runs on its runner's thread like every device: Init, OnPostInit, OnUpdate,
// the channel-mapping and application handlers, the tracker creation and
// Uninit run there. The
// main thread reads the redraw flag, the channel names and the two observers
// and records frame times; setting listeners run on the thread that changed
// the setting.
class DorvaleServerSparseDevice : public sd::SparseDevice {
public:
    using GraphicsContractObserver = ChannelObserverTemplate<qv::ch::GraphicsContractChannelDataEvent>;
    using HandTrackingDataObserver = ChannelObserverTemplate<qv::ch::HandTrackingDataEvent>;
    using EyeTrackingStateObserver = ChannelObserverTemplate<qv::ch::EyeTrackingStateDataEvent>;
    using InputControllerObserver = ChannelObserverTemplate<qv::ch::InputControllerDataEvent>;
    using FrameProducer =
        SharedBufferChannelProducerTemplate<qv::ch::SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;

    // Frame-time samples held for the device thread at most; further ones
    // are dropped until it has taken them (a stalled device thread must not
    // make the main loop grow memory).
    static constexpr size_t kMaxPendingFrameTimes = 4096;

    // server is not owned and may be null (no trackers or gizmos then); the
    // device takes the handler over (index 1).
    DorvaleServerSparseDevice(ICommandHost* server, std::unique_ptr<DorvaleServerCommandHandler> handler);
    ~DorvaleServerSparseDevice() override;

    // The server the device belongs to; may be null. Any thread.
    ICommandHost* GetServer() const { return m_server; }

    // Base Init, then the five channels of the channel properties, the
    // channel-mapping handler and the two setting listeners.
    bool Init(const sd::ManifestProcessor::ManifestData& data, sd::SparseDeviceApplication* application) override;
    // The default room, then the input-controller trackers.
    bool OnPostInit() override;
    // Advances the tracker manager's trackers; true.
    bool OnUpdate() override;
    void Uninit() override;
    // Takes the recorded frame times into the statistics first, so that the
    // statistics requests and reports of this pass see them.
    bool ProcessMessages() override;

    bool CreateInputControllerTrackers();
    bool CreateInputControllerTracker(InputControllerObserver* observer,
                                      std::shared_ptr<TransformDispatcher> dispatcher);
    bool OnChannelMappingChangedEvent(AMessage* message);
    // The hub's device-application events: a registered application's
    // process may take GPU frame descriptors (the server's descriptor
    // sender); an unregistered or crashed one's may not any more. Device
    // thread.
    bool OnDeviceApplicationRegisteredEvent(AMessage* message);
    bool OnDeviceApplicationGoneEvent(AMessage* message);

    // The current text of the property; empty when it is no text. Any thread.
    std::string GetSceneViewChannelName();
    std::string GetDeviceViewChannelName();
    std::string GetFrameBufferChannelName();

    // Found at Init; null before and after Uninit.
    EyeTrackingStateObserver* GetEyeTrackingStateObserver() const { return m_eyeTrackingStateObserver; }
    HandTrackingDataObserver* GetHandTrackingDataObserver() const { return m_handTrackingDataObserver; }

    bool IsRedrawOnDemand() const { return m_redrawOnDemand.load(); }
    // Sets the flag and writes the setting "RedrawOnDemand".
    void SetRedrawOnDemand(bool redrawOnDemand);
    std::string GetDefaultRoomPath();
    // Sets the member, then writes the setting "DefaultRoomPath".
    void SetDefaultRoomPath(const std::string& path);

    // One frame time in seconds, as whole nanoseconds (the product formed in
    // single precision, truncated). Main thread; the sample reaches the
    // statistics on the device thread's next pass.
    void RecordFrameDeltaTime(float seconds);
    // Moves the recorded frame times into the statistics. Device thread.
    void CollectFrameTimes();

private:
    // Drops the channels and the input-controller trackers; by Uninit and the
    // destructor, whichever runs first.
    void ReleaseChannelsAndTrackers();
    // The text value of a setting, empty when it is none.
    std::string GetStringSetting(const std::string& key);
    // The tracker of a mapped input-controller channel: enabled when it
    // exists, else made.
    void OnInputControllerChannelMapped(InputControllerObserver* observer);
    // The server's input-controller device; empty without a server or while
    // it does not run.
    std::shared_ptr<sd::InputSparseDevice> GetInputDevice() const;
    // The client processes of the applications the hub knows already.
    void LearnRegisteredApplications();
    // Lets the application's process take GPU frame descriptors; none for
    // process id 0, this process or one that does not run.
    void AllowClientProcess(uint32_t applicationId, int64_t processId);
    // The application's process may not take them any more, unless another
    // of its applications is still registered.
    void ForgetClientApplication(uint32_t applicationId);

    std::atomic<bool> m_redrawOnDemand{false};
    std::mutex m_defaultRoomPathMutex;  // guards m_defaultRoomPath
    std::string m_defaultRoomPath;
    ICommandHost* m_server;  // not owned
    // The server scene's (shared), or the device's own without a server.
    const std::shared_ptr<TrackerManager> m_trackers;
    // Owned by the base's channel maps.
    GraphicsContractObserver* m_graphicsContractObserver = nullptr;
    std::atomic<HandTrackingDataObserver*> m_handTrackingDataObserver{nullptr};
    std::atomic<EyeTrackingStateObserver*> m_eyeTrackingStateObserver{nullptr};
    FrameProducer* m_sceneViewProducer = nullptr;
    FrameProducer* m_deviceViewProducer = nullptr;
    // Init may run again when the hub pruned the device; the handler and the
    // listeners are added once.
    bool m_listenersAdded = false;

    // Device thread: the client processes allowed GPU frame descriptors, by
    // application id.
    std::map<uint32_t, uint32_t> m_clientProcesses;

    std::mutex m_frameTimeMutex;  // guards m_pendingFrameTimesNs
    std::vector<int64_t> m_pendingFrameTimesNs;
};

}  // namespace qv
