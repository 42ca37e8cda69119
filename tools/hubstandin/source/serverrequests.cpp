// The server requests: liveness, versions, the data path, the stop, and the
// addresses of the hub's publishers and listeners.
#include "hvxrequests.pb.h"

#include <utils/osutils.h>

#include "hubcore.h"

namespace standin {

namespace {

// The stand-in's own version.
constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;
constexpr int32_t kVersionPatch = 0;
constexpr int32_t kVersionBuild = 0;

}  // namespace

// Handlers that capture core read it when a request arrives, not at registration, so they report
// the addresses, options and settings of that moment. Core must therefore outlive the table.
void AddServerRequests(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    // The empty reply is still needed: Handle treats an answer without a reply as a failure.
    table.Add<Ping>([](const Ping&, Answer& answer) { answer.Reply<Ping_Reply>(); });

    table.Add<GetVersion>([](const GetVersion&, Answer& answer) {
        auto& reply = answer.Reply<GetVersion_Reply>();
        reply.set_major(kVersionMajor);
        reply.set_minor(kVersionMinor);
        reply.set_patch(kVersionPatch);
        reply.set_build(kVersionBuild);
    });

    table.Add<GetProtocolVersion>([](const GetProtocolVersion&, Answer& answer) {
        auto& reply = answer.Reply<GetProtocolVersion_Reply>();
        reply.set_protocol_version(kProtocolVersion);
        reply.set_minimum_protocol_version(kMinimumProtocolVersion);
    });

    table.Add<GetDataPath>([&core](const GetDataPath&, Answer& answer) {
        // A data path given in the options wins; an empty one falls back to the path from
        // qv::GetDataPath.
        answer.Reply<GetDataPath_Reply>().set_data_path(core.options.dataPath.empty() ? qv::GetDataPath()
                                                                                      : core.options.dataPath);
    });

    table.Add<KillServer>([](const KillServer&, Answer& answer) {
        answer.Reply<KillServer_Reply>();
        // This only sets a flag. The stop begins after the reply went, so the client still hears
        // that its request was accepted; stopping inside the handler would cut that off.
        answer.stopAfterReply = true;
    });

    table.Add<GetServerEventAddress>([&core](const GetServerEventAddress&, Answer& answer) {
        answer.Reply<GetServerEventAddress_Reply>().set_address(core.endpoints.GetAddresses().events.ToString());
    });

    table.Add<GetServerDataEventBroadcastAddress>([&core](const GetServerDataEventBroadcastAddress&, Answer& answer) {
        answer.Reply<GetServerDataEventBroadcastAddress_Reply>().set_address(
            core.endpoints.GetAddresses().broadcast.ToString());
    });

    table.Add<GetServerHeartbeatEventAddress>([&core](const GetServerHeartbeatEventAddress&, Answer& answer) {
        answer.Reply<GetServerHeartbeatEventAddress_Reply>().set_address(
            core.endpoints.GetAddresses().heartbeat.ToString());
    });

    table.Add<CreateServerDataEventListenerAddress>(
        [&core](const CreateServerDataEventListenerAddress& request, Answer& answer) {
            // A request without an id still gets its listener; it is closed
            // with the hub.
            const std::string address = core.endpoints.OpenDataListener(request.device_id());
            // An empty string is how OpenDataListener reports failure, so it must not go out as an
            // address.
            if (address.empty()) {
                answer.Error("no data event listener address available");
                return;
            }
            answer.Reply<CreateServerDataEventListenerAddress_Reply>().set_address(address);
        });

    table.Add<GetDevicePruneSettings>([&core](const GetDevicePruneSettings&, Answer& answer) {
        auto& reply = answer.Reply<GetDevicePruneSettings_Reply>();
        // These are the values last stored by SetDevicePruneSettings, or core's initial ones if it
        // was not called.
        reply.set_prune_setting_1(core.pruneSetting1);
        reply.set_prune_setting_2(core.pruneSetting2);
    });

    table.Add<SetDevicePruneSettings>([&core](const SetDevicePruneSettings& request, Answer& answer) {
        // Kept and reported back; the stand-in prunes only when asked.
        core.pruneSetting1 = request.prune_setting_1();
        // Both settings are overwritten by each request; there is no way to change just one of
        // them and keep the other without sending its current value.
        core.pruneSetting2 = request.prune_setting_2();
        answer.Reply<SetDevicePruneSettings_Reply>();
    });

    table.Add<PruneDevice>([&core](const PruneDevice& request, Answer& answer) {
        // The success reply is set first and Fail replaces it, since an Answer holds a single
        // reply. For an unknown device "cam" the client gets only PruneDevice_Error with "unknown
        // device cam". The answer is also passed to core, which can add to it.
        answer.Reply<PruneDevice_Reply>();
        if (!core.PruneDevice(request.device_name(), answer)) {
            answer.Fail<PruneDevice_Error>("unknown device " + request.device_name());
        }
    });
}

}  // namespace standin
