// HubCore: the state the request handlers share, and the operations that
// more than one request (or a test hook) performs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hubstandin/huboptions.h>
#include <hubstandin/standinhub.h>
#include <utils/statkey.h>
#include <utils/statscollector.h>

#include "channeldirectory.h"
#include "devicedirectory.h"
#include "hubhooks.h"
#include "requesttable.h"
#include "sharedmemoryservice.h"

namespace standin {

// The hub protocol version this hub speaks and writes into the registry.
constexpr int32_t kProtocolVersion = 1;
constexpr int32_t kMinimumProtocolVersion = 1;

// What the handlers need of the socket layer.
class HubEndpoints {
public:
    virtual ~HubEndpoints() = default;
    virtual const HubAddresses& GetAddresses() const = 0;
    // A fresh address on which the hub listens for one device's channel data
    // (a SUB connected to it; the device binds its publisher there), in
    // MessageAddress text; empty on failure, logged.
    virtual std::string OpenDataListener(int32_t deviceId) = 0;
    // Closes every listener opened for the device.
    virtual void CloseDataListeners(int32_t deviceId) = 0;
};

// The hub's own statistics, answered to qv.hvx.GetDeviceStats under the
// hub's name. Channel events relayed from devices to the data-event
// broadcast, a sample per pass that relayed any:
inline const qv::StatKey kRelayedChannelEvents("Hub_RelayedChannelEvents");
// How often an event of the broadcast found a subscriber's queue full, a
// sample per pass that did: the event went to the other subscribers, and the
// full one lost it and the events after it until it had taken in part of
// its queue (those are not counted: the hub does not see them).
inline const qv::StatKey kFullSubscriberQueues("Hub_FullSubscriberQueues");

// Lives on the hub's thread with the server that owns it.
class HubCore {
public:
    HubCore(const HubOptions& options, HubHooks& hooks, HubEndpoints& endpoints, std::string objectPrefix)
        : options(options), hooks(hooks), endpoints(endpoints), memory(std::move(objectPrefix)),
          automaticStats(options.automaticStats) {}

    // Removes the device: its mappings go (one ChannelMappingChangedEvent
    // each), then qv.hvx.DeviceUnregisteredEvent; its listeners close.
    void UnregisterDevice(int32_t deviceId, Answer& answer);
    // qv.hvx.DeviceUnregisteredEvent for the device, whose record and
    // listeners go while its channels and mappings stay. False when unknown.
    bool PruneDevice(const std::string& deviceName, Answer& answer);
    // Removes the mapping of the channel to the device, if it is one.
    void DropMapping(const std::string& channelName, const std::string& deviceName, Answer& answer);
    // Maps the channel to the device unless it already is.
    void MapChannel(const std::string& channelName, const std::string& deviceName, Answer& answer);
    // qv.hvx.ChannelMappingChangedEvent: the device no longer produces the
    // channel.
    static void AnnounceMappingDropped(const std::string& channelName, const std::string& deviceName,
                                       Answer& answer);
    // Removes every application whose process has ended (a process id of 0
    // is never checked) with its devices, as though each had unregistered,
    // so that no client is handed the address of a device that is gone.
    void DropApplicationsOfEndedProcesses(Answer& answer);
    // The application that holds the device name for a running process other
    // than the one of the application claiming it (applicationId, 0 for
    // none); null when the name is free to take (unknown, held by no
    // application, by the claimant's own process or by an ended one).
    const ApplicationRecord* HolderOfName(const std::string& deviceName, uint32_t applicationId);
    // qv.hvx.DeviceUnregisteredEvent for a device whose record went; its
    // listeners close.
    void AnnounceDeviceGone(const std::string& deviceName, int32_t deviceId, Answer& answer);

    const HubOptions& options;
    HubHooks& hooks;
    HubEndpoints& endpoints;
    DeviceDirectory devices;
    ChannelDirectory channels;
    SharedMemoryService memory;
    bool automaticStats;
    // Both keys above, present from the start.
    qv::StatsCollector stats;
    uint32_t pruneSetting1 = 0;
    uint32_t pruneSetting2 = 0;
};

// Each adds the handlers of one group of requests.
void AddServerRequests(RequestTable& table, HubCore& core);
void AddApplicationRequests(RequestTable& table, HubCore& core);
void AddDeviceRequests(RequestTable& table, HubCore& core);
void AddChannelRequests(RequestTable& table, HubCore& core);
void AddMemoryRequests(RequestTable& table, HubCore& core);

}  // namespace standin
