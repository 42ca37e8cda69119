// HubServer: the hub's sockets and its serving loop, on the hub's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hubstandin/standinhub.h>
#include <utils/serverregistry.h>

#include "hubcore.h"
#include "requesttable.h"
#include "transformfolder.h"

namespace google::protobuf {
class MessageLite;
}

namespace qv {
class AChannelMessage;
class AMessage;
class AMessageContext;
class AMessagePipe;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class AMessagePipeProvider;
class AMessagePipeRequestReply;
class AMessageReader;
}  // namespace qv

namespace standin {

// Built, used and destroyed on the hub's thread: every pipe belongs to it.
// Sockets are the messaging transport's pipes, in a message context of the
// hub's own (keyed by the hub address with the logical name "hvx-standin"),
// so an in-process hub shares the transport's ZeroMQ context with the
// devices of its process but not their pipe caches.
class HubServer : public HubEndpoints {
public:
    using Clock = std::chrono::steady_clock;
    using Recorder = std::function<void(RecordedRequest)>;

    // heartbeats counts the published heartbeats; recorder (may be empty)
    // receives every request.
    HubServer(const HubOptions& options, HubHooks& hooks, std::atomic<uint64_t>& heartbeats, Recorder recorder);
    ~HubServer() override;
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // Binds every socket, loads the channel file and registers the hub. On
    // failure (logged) everything made so far is undone.
    bool Open();
    // One pass: waits at most waitMs (and no longer than the next heartbeat,
    // the end of the stop's grace or a notice's deadline) for a request,
    // channel data, a memory event, a notified device's reply or
    // wakeDescriptor (-1: none; not read here) to turn readable, answers the
    // pending requests, relays channel data, reads memory events, and
    // publishes the hello and the heartbeat when due.
    void Poll(int waitMs, int wakeDescriptor = -1);
    // Announces the stop (qv.hvx.ServerStoppingEvent); the grace time starts.
    void BeginStop();
    bool IsStopping() const { return m_stopping; }
    // The grace time is over, or nothing is registered any more.
    bool IsFinished() const;
    // Removes the registry entry, deletes the shared memory and closes every
    // socket. Open may not be called again.
    void Close();

    // Test hooks, see StandInHub.
    bool PruneDevice(const std::string& deviceName);
    int NotifyDevicesStopping();

    const HubAddresses& GetAddresses() const override { return m_addresses; }
    std::string OpenDataListener(int32_t deviceId) override;
    void CloseDataListeners(int32_t deviceId) override;

private:
    bool OpenSockets();
    bool RegisterServer();
    // Waits at most waitMs on every socket the hub reads, listed in
    // m_readers, and marks in m_ready those something reached; false when
    // they cannot be waited on together. Each must have been read until it
    // refused a receive.
    bool WaitForTraffic(int waitMs, int wakeDescriptor);
    void ServeRequest(std::unique_ptr<qv::AMessage> request);
    void Record(const std::string& typeName, const std::string& route, const std::string& payload,
                std::shared_ptr<const google::protobuf::MessageLite> decoded);
    void Publish(const google::protobuf::MessageLite& event);
    void PublishAll(const std::vector<std::unique_ptr<google::protobuf::MessageLite>>& events);
    // readAll: every listener, else those WaitForTraffic found ready.
    // Counts the events relayed in the pass in the hub's statistics.
    void PumpChannelData(bool readAll);
    // True when the event went out on the broadcast.
    bool RelayChannelData(qv::AChannelMessage& event);
    // Adds how often the broadcast found a subscriber's queue full since the
    // last pass to the hub's statistics.
    void CountFullSubscriberQueues();
    void ReadMemoryEvent(qv::AMessage& event);
    void PumpNotifications(Clock::time_point now);
    void Tick(Clock::time_point now);
    void Dispose(qv::AMessagePipe* pipe);

    const HubOptions& m_options;
    HubHooks& m_hooks;
    std::atomic<uint64_t>& m_heartbeats;
    Recorder m_recorder;

    HubCore m_core;
    RequestTable m_table;
    TransformFolder m_folder;
    // The transform event being relayed, kept so that its parts are reused.
    qv::ch::TransformChannelDataEvent m_change;
    qv::ch::IndexedTransformChannelDataEvent m_indexedChange;
    // Every channel-data and memory event is received into this one, and a
    // relayed event goes out as this one: no message is made per event. Made
    // by Open.
    std::unique_ptr<qv::AChannelMessage> m_event;

    MessageAddress m_address;  // the request address as configured (before binding)
    HubAddresses m_addresses;
    qv::AMessageContext* m_context = nullptr;
    qv::AMessagePipeProvider* m_provider = nullptr;
    qv::AMessagePipeRequestReply* m_requests = nullptr;
    qv::AMessagePipeEventSender* m_events = nullptr;
    qv::AMessagePipeEventSender* m_broadcast = nullptr;
    qv::AMessagePipeEventSender* m_heartbeat = nullptr;
    qv::AMessagePipeEventListener* m_memoryEvents = nullptr;
    // What WaitForTraffic waited on and found woken: the request socket, the
    // memory events, the data listeners in map order, the notifications.
    std::vector<qv::AMessageReader*> m_readers;
    std::vector<bool> m_ready;
    // The next pass reads every socket without waiting: one is new (never
    // read, so its descriptor may not tell of what it holds) or was left
    // with messages.
    bool m_readAll = true;
    // Channel-data listeners by the device id they were opened for.
    std::map<int32_t, std::vector<qv::AMessagePipeEventListener*>> m_dataListeners;
    uint64_t m_listenerSerial = 0;
    // The broadcast's count of full subscriber queues already in the
    // statistics.
    uint64_t m_fullQueuesCounted = 0;

    // Clients that sent qv.sd.NotifyServerStopping and await its reply.
    struct PendingNotification {
        qv::AMessagePipeRequestReply* pipe;
        Clock::time_point deadline;
    };
    std::vector<PendingNotification> m_notifications;
    uint64_t m_notificationSerial = 0;

    std::unique_ptr<qv::ServerRegistry> m_ownRegistry;  // when HubOptions::registryName is set
    qv::ServerRegistry* m_registry = nullptr;
    qv::ServerDescriptor m_descriptor;
    bool m_registered = false;

    FILE* m_recordFile = nullptr;
    Clock::time_point m_nextTick;
    bool m_stopping = false;
    Clock::time_point m_stopDeadline;
    bool m_closed = false;
};

}  // namespace standin
