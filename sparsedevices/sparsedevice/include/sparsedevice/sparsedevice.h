// SparseDevice: one simulated device as the hub sees it: registration,
// channels, requests on its own pipe, hub events, device events, hellos and
// statistics. Every device kind derives from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"

#include <channels/asparsedevice.h>
#include <sparsedevice/asparsedevicecommandhandler.h>
#include <sparsedevice/manifestprocessor.h>
#include <utils/statscollector.h>
#include <utils/wakeevent.h>

namespace qv {
class AMessage;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class AMessagePipeProvider;
class ChannelFactory;
class ChannelObserver;
class ChannelProducer;
class EventDispatcher;
}  // namespace qv

namespace qv::sd {

class RawSparseDeviceEventSender;
class SparseDeviceApplication;

// Threads: the device belongs to the thread that runs its Init (its
// runner's): Init, FinishInitialization, Start, every Update, Uninit, the
// channel and hub-query operations and destruction run there, and only that
// thread uses the device's pipes. Other threads may call
// QueueSparseDeviceEvent, SetUpdateHertz/GetUpdateHertz, the post-init
// request and WakeForQueuedWork, and read the quitting flag; configuration listeners run on the
// thread that changed the setting.
class SparseDevice : public ASparseDevice {
public:
    // state: 0 not registered, 1 registered with the hub, 2 running, 3 pruned
    // by the hub (the next update pass registers it again).
    static constexpr int32_t kStateNotRegistered = 0;
    static constexpr int32_t kStateRegistered = 1;
    static constexpr int32_t kStateRunning = 2;
    static constexpr int32_t kStatePruned = 3;
    // How a device answers a request of a type it does not know, followed
    // by the type's name.
    static constexpr const char* kUnknownCommandText = "unhandled request: unknown command type: ";

    // Time-outs of the exchanges with the hub, in milliseconds.
    struct HubTimeouts {
        int64_t exchangeMs = 15000;
        // Each of the five tries of the channel-mapping query.
        int64_t channelMappingMs = 2000;
    };

    // Does not talk to the hub. Creates the generic command handler at index
    // 0 and the device's own event sender.
    explicit SparseDevice(SparseDeviceType type);
    // Unregisters (Uninit), then deletes every command handler.
    ~SparseDevice() override;

    // ---- Life cycle -------------------------------------------------------
    // Copies data (unless it is the device's own entry, as on
    // re-initialisation), connects to the hub, registers the device and
    // makes the manifest's channels. application may be null; not owned.
    virtual bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application);
    // Connects and registers; true at once when already registered.
    bool SetupComms();
    bool SendRegisterDeviceMessage(AMessagePipeProvider* provider);
    // The registration exchange. A name that another running application
    // holds is refused by the hub; two applications started at once each
    // take some of their names before they meet and would both give up. Of
    // the two, the one with the lower application id keeps its names: it
    // tries again while the holder is still starting (that one gives up as
    // soon as it meets one of this application's names), and gives up when
    // the holder finished its start, when its own application stops, or
    // after a bound; the other gives up at once. False (logged with the
    // hub's reason) when the device is not registered; a name given up to
    // another application is told to the application too
    // (SparseDeviceApplication::NoteHeldDeviceName).
    bool ExchangeRegistration(const hvx::RegisterSparseDevice& request, hvx::RegisterSparseDevice_Reply& reply);
    // Whether the refused deviceName is worth another try (see above);
    // outHeldByOther is set when the hub names another application (or a
    // device of none) as its holder.
    bool IsNameWorthWaitingFor(const std::string& deviceName, std::chrono::steady_clock::time_point deadline,
                               bool& outHeldByOther);
    // Gives every handler the device's pipe and lets it register its
    // commands, in index order.
    void SetupCommandHandlers();
    // Registers the channels with the hub and marks the device running.
    bool FinishInitialization();
    // Unregisters from the hub and releases what SetupComms made; safe in
    // any state. The pipes stay with the provider for a later Init.
    virtual void Uninit();

    // ---- Update pass ------------------------------------------------------
    // One pass: keeps the rate, re-initialises a pruned device, sends
    // hellos, updates producers, hands channel events to observers, answers
    // requests, handles hub events, sends device events and statistics, then
    // OnUpdate. Until the pass is due a running device waits on its request
    // pipe and its observers' readers, answering each request and handing out
    // channel events as they arrive (on this thread), so a client waits for
    // its handler, not for the pass; WakeForQueuedWork makes that wait run
    // the queued-work hook at once.
    bool Update() override;
    // The work the device's owner queues for the device thread: the hook
    // (set on the device thread before its first Update; null: none) runs
    // there, inside the wait for the next pass, once after each
    // WakeForQueuedWork (several signals before it runs count as one). A
    // hub wait inside the hook answers no requests, as after a pass. The
    // pass itself stays due when it was.
    void SetQueuedWorkHook(std::function<void()> hook) { m_queuedWorkHook = std::move(hook); }
    // Any thread.
    void WakeForQueuedWork() { m_queuedWork.Signal(); }
    // Answers every request waiting on the device's pipe.
    virtual bool ProcessMessages();
    // While the pass waits for the hub (a slow, frozen or lost hub holds an
    // exchange until its time-out or the heartbeat watch gives up), the
    // device's own clients are still answered: this runs between slices of
    // such a wait, on the device's thread, unless a request is being handled.
    void ServeRequestsDuringHubWait();
    // Handles every waiting hub event.
    virtual bool ProcessEvents();
    // Hands the waiting channel events to the observer channels (without
    // waiting: the wait before each pass watches their readers).
    bool DistributeEvents();
    // Queues a device event; any thread. The event is serialised before the
    // call returns; one that does not serialise is dropped with an error.
    virtual void QueueSparseDeviceEvent(const google::protobuf::MessageLite& event);
    // Sends every queued event to the hub and empties the queue; failed
    // events are dropped. On a thread other than the device's the events
    // stay queued for the device's next pass (true).
    bool SendSparseDeviceEvents();
    // Hub-event handlers; the event is borrowed. OnServerStopping ignores it
    // (may be null).
    bool OnDeviceUnregisteredEvent(AMessage* event);
    bool OnServerStopping(AMessage* event);
    // The application found the hub lost (its heartbeat stopped): as
    // OnServerStopping, without a line of the device's own, since the
    // application says it once. Any thread.
    void OnHubLost();
    // Sets quitting; with quitApplication also asks the application to stop.
    void RequestQuit(bool quitApplication);
    // Queue the event and send the queue at once; true when the hub accepted
    // every queued event. From another thread than the device's the events
    // are only queued (true).
    bool SendUserMessage(UserMessageCategory category, const std::string& text, uint64_t firstValue,
                         uint64_t secondValue);
    bool CancelUserMessage(uint64_t value);

    // ---- Hooks of device kinds ------------------------------------------------
    // Runs on the thread that changed a setting.
    virtual void OnConfigurationChanged() {}
    virtual bool OnPostInit() { return true; }
    virtual bool OnUpdate() { return true; }
    virtual bool Suspend();
    virtual bool Resume();
    // Another device left the hub.
    virtual void OnDeviceUnregistered(const std::string& /*deviceName*/) {}

    // ---- Channels (device thread) -------------------------------------------
    // The device's channel of that name, made through the channel factory
    // and registered when missing; null when it cannot be made. The device
    // owns its channels.
    ChannelProducer* MakeProducerChannel(const std::string& name);
    ChannelObserver* MakeObserverChannel(const std::string& name);
    // The same after making sure the factory knows name as a channel of type.
    ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type);
    ChannelObserver* MakeObserverChannel(const std::string& name, const std::string& type);
    // The channel named by a text setting (the empty name otherwise).
    ChannelProducer* MakeProducerChannelFromProperty(const std::string& settingName);
    ChannelProducer* MakeProducerChannelFromProperty(const std::string& settingName, const std::string& type);
    ChannelObserver* MakeObserverChannelFromProperty(const std::string& settingName);
    // The text value of a setting, empty otherwise.
    std::string GetChannelNameFromSetting(const std::string& settingName) const;
    // Lookup only; null when absent.
    ChannelProducer* GetProducerChannel(const std::string& name) const;
    ChannelObserver* GetObserverChannel(const std::string& name) const;
    ChannelProducer* GetProducerChannelFromProperty(const std::string& settingName) const;
    ChannelObserver* GetObserverChannelFromProperty(const std::string& settingName) const;
    // Takes the channel over and returns the one the device keeps under its
    // name: the given one, or an earlier one of that name (the given one is
    // then deleted). A running device registers a new channel with the hub
    // at once. Null channels are a programming error.
    ChannelProducer* RegisterChannel(std::unique_ptr<ChannelProducer> channel);
    ChannelObserver* RegisterChannel(std::unique_ptr<ChannelObserver> channel);
    // Removes and deletes a channel of the device (the pointer is invalid
    // after). A channel the device does not hold is left alone (false).
    bool UnregisterChannel(ChannelProducer* channel);
    bool UnregisterChannel(ChannelObserver* channel);
    // Rebuilds the reader list from the observer channels.
    void CollectObserverChannels() override;
    // Deletes every channel.
    void ClearChannels() override;
    const std::map<std::string, std::unique_ptr<ChannelProducer>>& GetProducerChannels() const {
        return m_producerChannels;
    }
    const std::map<std::string, std::unique_ptr<ChannelObserver>>& GetObserverChannels() const {
        return m_observerChannels;
    }
    ChannelFactory* GetChannelFactory() const { return m_channelFactory.get(); }

    // ---- Hub exchanges (device thread) --------------------------------------
    bool SendRegisterDeviceChannelsMessage(bool automap);
    bool SendRegisterDeviceChannelMessage(Channel* channel, bool automap);
    bool SendUnregisterDeviceChannelMessage(Channel* channel);
    // Loads the hub's channel directory into the channel factory.
    bool UpdateKnownChannels();
    // Asks the hub to map the channels to this device as their producer.
    bool AddChannelProducersFromSelf(const std::vector<std::string>& names);
    bool AddChannelProducersFromSelf(const std::string& name);
    bool SendReportInitializedMessage();

    std::vector<std::string> FindDevicesOfType(SparseDeviceType type);
    std::vector<std::string> FindChannelsOfType(const std::string& type, bool flag);
    // The device's channel names (producer list when flag is false, observer
    // list when true) that contain filter.
    std::vector<std::string> FindDeviceChannels(const std::string& deviceName, bool flag, const std::string& filter);
    bool GetDeviceInfo(const std::string& deviceName, hvx::GetDeviceInfo_Reply& reply);
    bool GetDeviceInfos(hvx::GetDeviceInfos_Reply& reply);
    // The device that produces the channel; empty when none (5 tries).
    std::string GetChannelProviderDeviceName(const std::string& channelName);
    std::string GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                       const std::vector<std::string>& priorityDevices);
    // Request/reply clients to other devices, owned by the pipe provider;
    // null when not found.
    AMessagePipeRequestReply* GetChannelProviderDeviceRequestReplyPipe(const std::string& channelName,
                                                                       const std::vector<std::string>& priorityDevices,
                                                                       const std::string& pipeName);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& pipeName);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                   const std::string& address,
                                                                   const std::string& pipeName);

    // Hello events of every producer, then the device's own.
    bool SendHelloEvents();
    // Sends the statistics when the hub switched them on.
    void ConditionallySendStatsUpdate();
    bool IsStatsEnabled() const { return m_statsEnabled; }
    void SetStatsEnabled(bool enabled) { m_statsEnabled = enabled; }

    // ---- State ----------------------------------------------------------------
    // Updates per second, at least 1; read by the application on any thread.
    // A value that is not a finite number is refused (logged).
    void SetUpdateHertz(float hertz);
    float GetUpdateHertz() const { return m_updateHertz.load(); }
    void RequestApplicationRefresh();
    // The listener Init registers on the configuration state.
    void OnConfigurationSettingChanged(const std::string& settingName);

    int32_t GetState() const { return m_state.load(); }
    bool IsQuitting() const { return m_quitting.load(); }
    bool IsHubStopping() const { return m_hubStopping.load(); }
    // The hub stops or was found lost (its heartbeat): nothing more is
    // asked of it. Device thread.
    bool IsHubGone() const;
    // The registration failed for a reason the application tells the user
    // once, closing its start (a name another application holds): the
    // device's own lines of that failure are detail, for the log file.
    // Device thread.
    bool IsFailureSaidByApplication() const { return m_failureSaidByApplication.load(); }
    bool IsSuspended() const { return m_suspended; }
    // Set by the application once it is initialised; the next pass runs
    // OnPostInit. Any thread.
    void RequestPostInit() { m_postInitRequested.exchange(true); }
    uint64_t GetHubEventCount() const { return m_hubEventCount; }
    // Requests received on the device's pipe and channel events received for
    // its observers, since construction (device thread).
    uint64_t GetRequestCount() const { return m_requestCount; }
    uint64_t GetChannelEventCount() const { return m_channelEventCount; }
    const ManifestProcessor::ManifestData& GetManifestData() const { return m_manifestData; }
    cfg::ConfigurationState& GetConfigurationState() { return m_manifestData.configurationState; }
    SparseDeviceApplication* GetApplication() const { return m_application.load(); }
    StatsCollector& GetStats() { return m_stats; }
    AMessagePipeRequestReply* GetHubClient() const { return m_hubClient; }
    AMessagePipeRequestReply* GetRequestReplyServer() const { return m_requestReplyServer; }
    EventDispatcher* GetEventDispatcher() const { return m_eventDispatcher.get(); }
    // Handlers by index; the device owns them.
    const std::map<int32_t, std::unique_ptr<ASparseDeviceCommandHandler>>& GetCommandHandlers() const {
        return m_commandHandlers;
    }
    const CommandIndex& GetCommandIndex() const { return m_commandIndex; }

    const HubTimeouts& GetHubTimeouts() const { return m_hubTimeouts; }
    // Tests shorten the waits; the defaults are the protocol's.
    void SetHubTimeouts(const HubTimeouts& timeouts) { m_hubTimeouts = timeouts; }

protected:
    // A device kind stores its handler at kDeviceKindCommandHandlerIndex;
    // the device takes it over, gives it this device and replaces (deletes)
    // an earlier handler at that index.
    void SetCommandHandler(int32_t index, std::unique_ptr<ASparseDeviceCommandHandler> handler);
    // Stores handler at kDeviceKindCommandHandlerIndex, or a new Handler when
    // it is null (the kind's own commands without the server's answers);
    // returns the stored handler, owned by the device.
    template <typename Handler>
    Handler* SetKindCommandHandler(std::unique_ptr<Handler> handler) {
        if (!handler) {
            handler = std::make_unique<Handler>();
        }
        Handler* stored = handler.get();
        SetCommandHandler(kDeviceKindCommandHandlerIndex, std::move(handler));
        return stored;
    }

    ManifestProcessor::ManifestData m_manifestData;
    std::string m_applicationName;
    std::string m_applicationLabel;
    bool m_noAutoMapping = false;

private:
    // Quits and asks the application to stop, the hub being gone.
    void LeaveStoppedHub();
    struct PendingEvent {
        std::string typeName;
        std::string bytes;
    };

    // Shared by the two RegisterChannel forms.
    template <typename T>
    T* RegisterChannelIn(std::map<std::string, std::unique_ptr<T>>& channels, std::unique_ptr<T> channel,
                         const char* roleText);
    // Registers OnConfigurationSettingChanged on the configuration state,
    // retiring any registration made before.
    void RegisterConfigurationListener();
    // Whether the caller runs on the thread that owns the device's pipes.
    bool OnDeviceThread() const;
    // Until dueNs (monotonic): answers requests and hands out channel events
    // as they arrive while the device runs; sleeps where it cannot wait on
    // its pipes. Returns early when the device starts quitting. Runs the
    // queued-work hook whenever work is queued meanwhile.
    void WaitForNextPass(int64_t dueNs);
    // The hook, when set, as a task outside any request.
    void RunQueuedWork();

    std::map<std::string, std::unique_ptr<ChannelProducer>> m_producerChannels;
    std::map<std::string, std::unique_ptr<ChannelObserver>> m_observerChannels;
    std::unique_ptr<ChannelFactory> m_channelFactory;

    // Owned by the pipe provider.
    AMessagePipeRequestReply* m_hubClient = nullptr;
    AMessagePipeEventListener* m_hubEventListener = nullptr;
    AMessagePipeEventListener* m_dataEventListener = nullptr;
    AMessagePipeEventSender* m_dataEventSender = nullptr;

    uint64_t m_hubEventCount = 0;
    uint64_t m_requestCount = 0;
    // Device thread: ProcessMessages runs (a handler may wait for the hub,
    // and the pipe cannot take a request before it answered the last).
    bool m_processingRequests = false;
    uint64_t m_channelEventCount = 0;
    std::unique_ptr<EventDispatcher> m_eventDispatcher;
    CommandIndex m_commandIndex;
    std::map<int32_t, std::unique_ptr<ASparseDeviceCommandHandler>> m_commandHandlers;
    StatsCollector m_stats;

    std::mutex m_eventMutex;
    std::vector<PendingEvent> m_eventQueue;  // guarded by m_eventMutex

    std::atomic<float> m_updateHertz{10.0f};
    int64_t m_lastUpdateNs;
    int64_t m_lastStatsNs;
    int64_t m_lastHelloNs;
    bool m_statsEnabled = false;
    bool m_suspended = false;
    std::atomic<bool> m_postInitRequested{false};
    std::atomic<bool> m_postInitAfterReinit{false};
    std::atomic<bool> m_quitting{false};
    std::atomic<bool> m_hubStopping{false};
    std::atomic<bool> m_failureSaidByApplication{false};
    // Written on the device thread; atomic so that others may read it.
    std::atomic<int32_t> m_state{kStateNotRegistered};
    // The device's own sender (configuration changes). It holds a plain
    // pointer to this device, so it is never handed out; released by the
    // destructor.
    std::shared_ptr<RawSparseDeviceEventSender> m_rawEventSender;
    // Not owned; set by Init, read by listeners on other threads.
    std::atomic<SparseDeviceApplication*> m_application{nullptr};
    HubTimeouts m_hubTimeouts;

    // Alive while the configuration listener registered last may act; every
    // new registration replaces it, so copies of older listeners (carried by
    // copies of the configuration state) do nothing.
    std::shared_ptr<bool> m_configurationListenerToken;
    // The thread that ran Init; no thread before.
    std::atomic<std::thread::id> m_deviceThread{};
    // Raised by WakeForQueuedWork, taken by the wait for the next pass.
    WakeEvent m_queuedWork;
    std::function<void()> m_queuedWorkHook;  // device thread
};

}  // namespace qv::sd
