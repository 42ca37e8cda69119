// The channel requests: registration, the directory and the mappings.
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"

#include "hubcore.h"
#include "hublog.h"

namespace standin {

namespace {

// Adds handlers to the request table for registering channels, listing them and mapping them to
// producing devices. A registration is recorded twice: the channel directory gives the channel an
// id, and the device's record takes the channel name into its producer or observer set. A mapping
// is separate state in the channel directory that ties a channel name to a device name, so a
// device can be registered as a producer without being the mapped one. Handlers change mappings
// through HubCore, which puts the change events into the same Answer as the reply. The lambdas
// hold the core by reference, so it must outlive the table.
void AddChannelEvent(Answer& answer, bool registered, const std::string& deviceName, const std::string& channelName,
                     qv::ch::ChannelRole role) {
    if (registered) {
        auto& event = answer.Event<qv::hvx::ChannelRegisteredEvent>();
        event.set_device_name(deviceName);
        event.set_channel_name(channelName);
        event.set_role(role);
    } else {
        auto& event = answer.Event<qv::hvx::ChannelUnregisteredEvent>();
        event.set_device_name(deviceName);
        event.set_channel_name(channelName);
        event.set_role(role);
    }
}

void AddChannelRegistration(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<RegisterSparseDeviceChannels>([&core](const RegisterSparseDeviceChannels& request, Answer& answer) {
        DeviceRecord* device = core.devices.FindDevice(request.device_id());
        if (device == nullptr) {
            answer.Error("unknown device id " + std::to_string(request.device_id()));
            return;
        }
        auto& reply = answer.Reply<RegisterSparseDeviceChannels_Reply>();
        // Ids go into the reply in the order of the request's channels, so the device can match
        // them by position.
        for (const auto& description : request.channels()) {
            const int32_t id = core.channels.Register(description);
            // Register signals with 0 that it has no id to give. The events gathered for earlier
            // channels of this request are cleared first, so the error does not go out together
            // with announcements of a registration that failed.
            if (id == 0) {
                answer.events.clear();
                answer.Error("no channel id left for " + description.channel_name());
                return;
            }
            reply.add_channel_ids(id);
            // Any role other than producer lands in the observer set.
            const bool producer = description.role() == qv::ch::ChannelRole_Producer;
            (producer ? device->producers : device->observers).insert(description.channel_name());
            AddChannelEvent(answer, true, device->name, description.channel_name(), description.role());
        }
        // Mapping waits for a second pass, so running out of ids above returns before any mapping
        // has changed. A channel that already has a producer keeps it: if A is mapped to a channel
        // and B registers the same channel with automap, B joins the registered producers but A
        // stays mapped.
        if (request.automap_producer_channels()) {
            for (const auto& description : request.channels()) {
                if (description.role() == qv::ch::ChannelRole_Producer &&
                    core.channels.GetProducer(description.channel_name()) == nullptr) {
                    core.MapChannel(description.channel_name(), device->name, answer);
                }
            }
        }
        HUB_LOG_VERBOSE("device %s registered %d channels", device->name.c_str(), request.channels_size());
    });

    table.Add<UnregisterSparseDeviceChannels>(
        [&core](const UnregisterSparseDeviceChannels& request, Answer& answer) {
            DeviceRecord* device = core.devices.FindDevice(request.device_id());
            if (device == nullptr) {
                answer.Error("unknown device id " + std::to_string(request.device_id()));
                return;
            }
            answer.Reply<UnregisterSparseDeviceChannels_Reply>();
            // The reply is already set, so an unknown id costs only a warning and the ids after it
            // are still handled. The channel's own directory entry is not removed here; just the
            // device's name sets and its mapping change.
            for (int32_t id : request.channel_ids()) {
                const ChannelRecord* channel = core.channels.Find(id);
                if (channel == nullptr) {
                    HUB_LOG_WARNING("device %s unregisters unknown channel id %d", device->name.c_str(), id);
                    continue;
                }
                // The erase count tells whether the device held the name in this role, so an id
                // repeated in the request raises no second event. DropMapping leaves the channel
                // alone when another device is mapped to it.
                if (device->producers.erase(channel->name) != 0) {
                    core.DropMapping(channel->name, device->name, answer);
                    AddChannelEvent(answer, false, device->name, channel->name, qv::ch::ChannelRole_Producer);
                }
                // Tested independently of the producer role, because one device can hold the same
                // name in both sets; it then gets one event for each role.
                if (device->observers.erase(channel->name) != 0) {
                    AddChannelEvent(answer, false, device->name, channel->name, qv::ch::ChannelRole_Observer);
                }
            }
        });
}

void AddDirectory(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<GetChannelInfos>([&core](const GetChannelInfos&, Answer& answer) {
        auto& reply = answer.Reply<GetChannelInfos_Reply>();
        for (const ChannelRecord* channel : core.channels.GetChannels()) {
            auto* info = reply.add_channel_infos();
            info->set_channel_id(channel->id);
            info->set_channel_name(channel->name);
            info->set_channel_label(channel->label);
            info->set_channel_type(channel->type);
            info->set_default_producer(channel->defaultProducer);
            info->set_resizable(channel->resizable);
            info->set_user_visible(channel->userVisible);
            info->set_flag_8(false);
        }
    });

    // With flag true every channel of the type; with false only those that a
    // device produces.
    table.Add<GetChannelsOfType>([&core](const GetChannelsOfType& request, Answer& answer) {
        auto& reply = answer.Reply<GetChannelsOfType_Reply>();
        for (const ChannelRecord* channel : core.channels.GetChannels()) {
            // Produced means mapped here. A channel that sits in some device's producer set but
            // has no mapping is left out when the flag is false.
            if (channel->type == request.channel_type() &&
                (request.flag() || core.channels.GetProducer(channel->name) != nullptr)) {
                reply.add_channel_names(channel->name);
            }
        }
    });
}

void AddMappings(RequestTable& table, HubCore& core) {
    using namespace qv::hvx;

    table.Add<GetChannelMappings>([&core](const GetChannelMappings&, Answer& answer) {
        auto& reply = answer.Reply<GetChannelMappings_Reply>();
        for (const ChannelMapping& mapping : core.channels.GetMappings()) {
            auto* entry = reply.add_mappings();
            entry->set_device_name(mapping.deviceName);
            entry->set_channel_name(mapping.channelName);
        }
    });

    // A mapping needs a registered device and a known channel; the others
    // come back in the Error, after the valid ones were set.
    table.Add<AddChannelMappings>([&core](const AddChannelMappings& request, Answer& answer) {
        AddChannelMappings_Error failed;
        for (const DeviceAndChannel& mapping : request.mappings()) {
            // Only existence is checked, not whether the device registered the channel as a
            // producer. FindDevice also means that a pruned device cannot be given new mappings
            // until it registers again.
            if (core.devices.FindDevice(mapping.device_name()) == nullptr ||
                core.channels.Find(mapping.channel_name()) == nullptr) {
                *failed.add_failed_mappings() = mapping;
                continue;
            }
            // Pairs are applied in request order, so for the same channel the later pair wins: x
            // to A, then x to B, leaves B mapped and raises two change events if x was unmapped
            // before.
            core.MapChannel(mapping.channel_name(), mapping.device_name(), answer);
        }
        // One failed pair is enough to turn the whole answer into the Error; an empty request gets
        // the plain reply.
        if (failed.failed_mappings_size() > 0) {
            answer.Reply<AddChannelMappings_Error>() = failed;
        } else {
            answer.Reply<AddChannelMappings_Reply>();
        }
    });

    table.Add<RemoveChannelMappings>([&core](const RemoveChannelMappings& request, Answer& answer) {
        RemoveChannelMappings_Error failed;
        for (const DeviceAndChannel& mapping : request.mappings()) {
            const std::string* producer = core.channels.GetProducer(mapping.channel_name());
            // The pair must match the current mapping exactly. The device itself is not looked up,
            // so mappings that a pruned device left behind can still be removed. A pair given
            // twice fails the second time, because the first pass has already dropped it.
            if (producer == nullptr || *producer != mapping.device_name()) {
                *failed.add_failed_mappings() = mapping;
                continue;
            }
            core.DropMapping(mapping.channel_name(), mapping.device_name(), answer);
        }
        if (failed.failed_mappings_size() > 0) {
            answer.Reply<RemoveChannelMappings_Error>() = failed;
        } else {
            answer.Reply<RemoveChannelMappings_Reply>();
        }
    });

    table.Add<ClearChannelMappings>([&core](const ClearChannelMappings&, Answer& answer) {
        answer.Reply<ClearChannelMappings_Reply>();
        // ClearMappings hands back what it removed. The events are raised directly, since
        // DropMapping announces only a mapping that it still finds in the directory.
        for (const ChannelMapping& mapping : core.channels.ClearMappings()) {
            HubCore::AnnounceMappingDropped(mapping.channelName, mapping.deviceName, answer);
        }
    });
}

}  // namespace

void AddChannelRequests(RequestTable& table, HubCore& core) {
    AddChannelRegistration(table, core);
    AddDirectory(table, core);
    AddMappings(table, core);
}

}  // namespace standin
