// The sparse-device requests: registration, device events, statistics and
// the device queries.
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include "hubcore.h"
#include "hublog.h"

namespace standin {

namespace {

// Answers requests about sparse devices by reading and changing the device directory held in
// HubCore. A registration first asks HubCore whether a running process holds the name, then
// creates the record whose id the device quotes in its later reports, while the queries look
// devices up by name or walk the whole directory. Handlers that change a device's state also add
// events to the Answer, next to the reply. Statistics are stored per device as reported and handed
// out on request, with the hub's own available under its name.
void Describe(const DeviceRecord& device, qv::hvx::DeviceInfo& info) {
    info.set_device_id(device.id);
    info.set_device_name(device.name);
    info.set_device_label(device.label);
    info.set_device_type(device.type);
    for (const std::string& channel : device.producers) {
        info.add_producer_channels(channel);
    }
    for (const std::string& channel : device.observers) {
        info.add_observer_channels(channel);
    }
    info.set_flag_7(device.initialized);
    info.set_flag_8(false);
    info.set_application_id(device.applicationId);
    info.set_shim_application_id(device.shimApplicationId);
}

std::string UnknownDevice(int32_t id) { return "unknown device id " + std::to_string(id); }

void AddDeviceRegistration(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<RegisterSparseDevice>([&core](const RegisterSparseDevice& request, Answer& answer) {
        // A name that a running process holds is not taken over: the first
        // holder keeps answering, the newcomer is told who holds it.
        const qv::descriptors::data::SparseDeviceDescription& description = request.description();
        // The same precedence that the directory uses to link a device to its owner: the shim
        // application counts only when the application id is 0.
        const uint32_t claimant =
            description.application_id() != 0 ? description.application_id() : description.shim_application_id();
        // Must come before AddDevice, which removes a record of the same name without asking who
        // owns it.
        if (const ApplicationRecord* holder = core.HolderOfName(description.device_name(), claimant)) {
            const std::string text = "device name " + description.device_name() + " is held by application " +
                                     holder->name + " (id " + std::to_string(holder->id) + ", process " +
                                     std::to_string(holder->processId) + ")";
            HUB_LOG_ERROR("RegisterSparseDevice refused: %s", text.c_str());
            answer.Error(text);
            return;
        }
        std::optional<DeviceRecord> replaced;
        DeviceRecord* device = core.devices.AddDevice(request.description(), request.address(), replaced);
        // The new record has a fresh id, so listeners opened for the old one would otherwise stay
        // behind. Mappings are kept by device name and therefore apply to the new record at once,
        // but its producer and observer sets start empty until it registers its channels. No
        // unregistered event is raised for the old id.
        if (replaced) {
            // Same name again: a pruned or restarted device. Its channels and
            // mappings stay; only the old id's listeners go.
            core.endpoints.CloseDataListeners(replaced->id);
            HUB_LOG_VERBOSE("device %s registers again, replacing id %d", replaced->name.c_str(), replaced->id);
        }
        auto& reply = answer.Reply<RegisterSparseDevice_Reply>();
        // Running out of ids is reported in a normal reply with id 0, not as an Error, and no
        // registered event goes out. AddDevice gives up before it removes anything, so replaced is
        // empty in this case.
        if (device == nullptr) {
            reply.set_device_id(0);
            reply.set_automatic_stats_collection(false);
            HUB_LOG_ERROR("RegisterSparseDevice failed, no device id left for %s",
                          request.description().device_name().c_str());
            return;
        }
        reply.set_device_id(device->id);
        reply.set_automatic_stats_collection(core.automaticStats);
        auto& event = answer.Event<DeviceRegisteredEvent>();
        event.set_device_name(device->name);
        event.set_device_type(device->type);
        // The event field is unsigned; ids handed out are positive, so the cast keeps the value.
        event.set_device_id(static_cast<uint32_t>(device->id));
        HUB_LOG_INFO("device %s registered (id %d) at %s", device->name.c_str(), device->id,
                     device->address.c_str());
    });

    table.Add<ReportSparseDeviceInitialized>([&core](const ReportSparseDeviceInitialized& request, Answer& answer) {
        DeviceRecord* device = core.devices.FindDevice(request.device_id());
        if (device == nullptr) {
            answer.Error(UnknownDevice(request.device_id()));
            return;
        }
        // Nothing checks for an earlier report, so a device that reports twice raises the event
        // twice.
        device->initialized = true;
        answer.Reply<ReportSparseDeviceInitialized_Reply>();
        auto& event = answer.Event<DeviceInitializedEvent>();
        event.set_device_name(device->name);
        event.set_device_type(device->type);
        event.set_device_id(static_cast<uint32_t>(device->id));
    });

    table.Add<UnregisterSparseDevice>([&core](const UnregisterSparseDevice& request, Answer& answer) {
        // Checked here because UnregisterDevice returns silently for an unknown id, and the caller
        // would then get a success reply.
        if (core.devices.FindDevice(request.device_id()) == nullptr) {
            answer.Error(UnknownDevice(request.device_id()));
            return;
        }
        answer.Reply<UnregisterSparseDevice_Reply>();
        // Adds the events for the dropped mappings first, then the one for the device.
        core.UnregisterDevice(request.device_id(), answer);
    });

    table.Add<SendSparseDeviceEvent>([&core](const SendSparseDeviceEvent& request, Answer& answer) {
        DeviceRecord* device = core.devices.FindDevice(request.device_id());
        if (device == nullptr) {
            answer.Fail<SendSparseDeviceEvent_Error>(UnknownDevice(request.device_id()));
            return;
        }
        answer.Reply<SendSparseDeviceEvent_Reply>();
        // The event carries the name from the device's record, while type name and payload are
        // passed on without being interpreted.
        auto& event = answer.Event<DeviceEvent>();
        event.set_device_name(device->name);
        event.set_type_name(request.type_name());
        event.set_event_data(request.payload());
    });
}

void AddStatistics(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<SparseDeviceStatsUpdate>([&core](const SparseDeviceStatsUpdate& request, Answer& answer) {
        // Comes before the device lookup, so while the hook is set even an unknown id gets this
        // refusal. It is read on each update, so a change takes effect with the next one.
        if (core.hooks.refuseStats.load()) {
            answer.Fail<SparseDeviceStatsUpdate_Error>("statistics updates refused");
            return;
        }
        DeviceRecord* device = core.devices.FindDevice(request.device_id());
        if (device == nullptr) {
            answer.Fail<SparseDeviceStatsUpdate_Error>(UnknownDevice(request.device_id()));
            return;
        }
        // Replaces the previous snapshot as a whole; nothing is merged or added up.
        device->stats = request.stats();
        answer.Reply<SparseDeviceStatsUpdate_Reply>();
    });

    table.Add<GetDeviceStats>([&core](const GetDeviceStats& request, Answer& answer) {
        auto& reply = answer.Reply<GetDeviceStats_Reply>();
        // A device that has not reported yet is left out. Asking for it by name therefore gives
        // neither an entry nor an error.
        auto add = [&reply](const DeviceRecord& device) {
            if (device.stats) {
                auto* entry = reply.add_device_stats();
                entry->set_device_name(device.name);
                *entry->mutable_stats() = *device.stats;
            }
        };
        // No names means all devices. The hub's own statistics are not part of that answer; they
        // must be asked for by name.
        if (request.device_names_size() == 0) {
            for (const auto& entry : core.devices.GetDevices()) {
                add(entry.second);
            }
            return;
        }
        // Entries follow the order of the requested names, and a name given twice is answered
        // twice. A registered device is found before the hub's own name is compared, so it wins if
        // both are called the same.
        for (const std::string& name : request.device_names()) {
            const DeviceRecord* device = core.devices.FindDevice(name);
            if (device != nullptr) {
                add(*device);
            } else if (name == core.options.name) {
                // The hub's own statistics, under its registry name.
                auto* entry = reply.add_device_stats();
                entry->set_device_name(name);
                core.stats.FillStatsCollection(*entry->mutable_stats());
            } else {
                // The first unknown name ends the query with an error; the names after it are not
                // looked at.
                answer.Fail<GetDeviceStats_Error>("unknown device " + name);
                return;
            }
        }
    });

    table.Add<EnableAutomaticStatsCollection>(
        [&core](const EnableAutomaticStatsCollection& request, Answer& answer) {
            // Applies to the registrations that follow.
            core.automaticStats = request.enable();
            answer.Reply<EnableAutomaticStatsCollection_Reply>();
        });
}

void AddQueries(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<GetDeviceInfo>([&core](const GetDeviceInfo& request, Answer& answer) {
        const DeviceRecord* device = core.devices.FindDevice(request.device_name());
        if (device == nullptr) {
            answer.Fail<GetDeviceInfo_Error>("unknown device " + request.device_name());
            return;
        }
        Describe(*device, *answer.Reply<GetDeviceInfo_Reply>().mutable_device_info());
    });

    table.Add<GetDeviceInfos>([&core](const GetDeviceInfos&, Answer& answer) {
        auto& reply = answer.Reply<GetDeviceInfos_Reply>();
        // Walks a map keyed by id, so devices are listed in the order they registered, and one
        // that registered again moves to the end.
        for (const auto& entry : core.devices.GetDevices()) {
            Describe(entry.second, *reply.add_device_infos());
        }
    });

    table.Add<GetDevicesOfType>([&core](const GetDevicesOfType& request, Answer& answer) {
        // A type that no device has gives an empty reply, not an error.
        auto& reply = answer.Reply<GetDevicesOfType_Reply>();
        for (const auto& entry : core.devices.GetDevices()) {
            if (entry.second.type == request.device_type()) {
                reply.add_device_names(entry.second.name);
            }
        }
    });

    table.Add<GetDeviceRequestReplyAddress>([&core](const GetDeviceRequestReplyAddress& request, Answer& answer) {
        const DeviceRecord* device = core.devices.FindDevice(request.device_name());
        if (device == nullptr) {
            answer.Error("unknown device " + request.device_name());
            return;
        }
        // Handed out exactly as the device gave it at registration, whether or not the device has
        // reported itself initialized.
        answer.Reply<GetDeviceRequestReplyAddress_Reply>().set_address(device->address);
    });
}

}  // namespace

void AddDeviceRequests(RequestTable& table, HubCore& core) {
    AddDeviceRegistration(table, core);
    AddStatistics(table, core);
    AddQueries(table, core);
}

}  // namespace standin
