// The generic command handler of every sparse device: configuration,
// update rate, life cycle, recording hooks, statistics and log parameters.
#include <sparsedevice/sparsedevicecommandhandler.h>

#include <cmath>
#include <string>
#include <vector>

#include "hvx.pb.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

#include <logging/logger.h>
#include <messaging/amessagepipe.h>
#include <channels/channelproducer.h>
#include <messaging/messageutils.h>
#include <sparsedevice/logparameters.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevice/sparsedevice.h>
#include <virtualdevicedatatypes/variantutils.h>

namespace qv::sd {

namespace {

// The channel type whose data travels in shared memory, not in recordings.
constexpr const char* kSharedBufferChannelType = "Shared Buffer Data";

// A stored setting may lack its value; the message form requires one.
void AddSetting(google::protobuf::RepeatedPtrField<cfg::ConfigurationSetting>* settings,
                const cfg::ConfigurationSetting& setting) {
    cfg::ConfigurationSetting* added = settings->Add();
    *added = setting;
    added->mutable_value();
}

void AddSettings(google::protobuf::RepeatedPtrField<cfg::ConfigurationSetting>* settings,
                 const cfg::ConfigurationState& state) {
    for (const cfg::ConfigurationSetting& setting : state.CopySettings()) {
        AddSetting(settings, setting);
    }
}

// A scratch manifest entry holding the given name, label and settings, as
// they came (the entry has no property definitions).
ManifestProcessor::ManifestData MakeEntry(const std::string& name, const std::string& label,
                                          const google::protobuf::RepeatedPtrField<cfg::ConfigurationSetting>& settings) {
    ManifestProcessor::ManifestData entry;
    for (const cfg::ConfigurationSetting& setting : settings) {
        entry.configurationState.SetValue(setting.name(), setting.value());
    }
    entry.deviceName = name;
    entry.deviceLabel = label;
    return entry;
}

}  // namespace

bool SparseDeviceCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = SparseDeviceCommandHandler;
    constexpr int32_t index = kGenericCommandHandlerIndex;
    RegisterCommand<GetLogParameters>(commandIndex, index, &H::OnGetLogParameters);
    RegisterCommand<SetLogParameters>(commandIndex, index, &H::OnSetLogParameters);
    RegisterCommand<GetConfigurationPropertyInfo>(commandIndex, index, &H::OnGetConfigurationPropertyInfo);
    RegisterCommand<GetDeviceConfiguration>(commandIndex, index, &H::OnGetDeviceConfiguration);
    RegisterCommand<SetDeviceConfiguration>(commandIndex, index, &H::OnSetDeviceConfiguration);
    RegisterCommand<ResetDeviceConfiguration>(commandIndex, index, &H::OnResetDeviceConfiguration);
    RegisterCommand<DeserializeDeviceConfiguration>(commandIndex, index, &H::OnDeserializeDeviceConfiguration);
    RegisterCommand<SerializeDeviceConfiguration>(commandIndex, index, &H::OnSerializeDeviceConfiguration);
    RegisterCommand<DeserializeMultiDeviceConfiguration>(commandIndex, index,
                                                         &H::OnDeserializeMultiDeviceConfiguration);
    RegisterCommand<SerializeMultiDeviceConfiguration>(commandIndex, index, &H::OnSerializeMultiDeviceConfiguration);
    RegisterCommand<SetDeviceMaximumUpdateRate>(commandIndex, index, &H::OnSetDeviceMaximumUpdateRate);
    RegisterCommand<GetDeviceMaximumUpdateRate>(commandIndex, index, &H::OnGetDeviceMaximumUpdateRate);
    RegisterCommand<NotifyServerStopping>(commandIndex, index, &H::OnNotifyServerStopping);
    RegisterCommand<RefreshDevice>(commandIndex, index, &H::OnRefreshDevice);
    RegisterCommand<QuitDevice>(commandIndex, index, &H::OnQuitDevice);
    RegisterCommand<QuitApplication>(commandIndex, index, &H::OnQuitApplication);
    RegisterCommand<StartRecording>(commandIndex, index, &H::OnStartRecording);
    RegisterCommand<StopRecording>(commandIndex, index, &H::OnStopRecording);
    RegisterCommand<StartPlayback>(commandIndex, index, &H::OnStartPlayback);
    RegisterCommand<StopPlayback>(commandIndex, index, &H::OnStopPlayback);
    RegisterCommand<RequestStats>(commandIndex, index, &H::OnRequestStats);
    RegisterCommand<EnableAutomaticStatsCollection>(commandIndex, index, &H::OnEnableAutomaticStatsCollection);
    return true;
}

bool SparseDeviceCommandHandler::OnGetLogParameters(AMessage* request) {
    return HandleGetLogParameters(GetPipe(), request);
}

bool SparseDeviceCommandHandler::OnSetLogParameters(AMessage* request) {
    return HandleSetLogParameters(GetPipe(), request);
}

bool SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo");
    GetConfigurationPropertyInfo decoded;
    DecodeRequest(request, decoded);
    cfg::ConfigurationState& state = GetDevice()->GetConfigurationState();
    GetConfigurationPropertyInfo_Reply reply;
    ConfigurationPropertyInfo* info = reply.mutable_property_info();
    state.FillCommonPropertyInfo(info->mutable_common_property_info());
    for (const auto& [name, property] : state.Properties().GetMap()) {
        *info->add_properties() = *property;
    }
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnGetDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnGetDeviceConfiguration");
    GetDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    GetDeviceConfiguration_Reply reply;
    AddSettings(reply.mutable_settings(), GetDevice()->GetConfigurationState());
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSetDeviceConfiguration");
    SetDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    SparseDevice* device = GetDevice();
    cfg::ConfigurationState& state = device->GetConfigurationState();
    for (const cfg::ConfigurationSetting& setting : decoded.settings()) {
        cfg::Variant value = setting.value();
        std::shared_ptr<cfg::ConfigurationProperty> property = state.Properties().Get(setting.name());
        if (property) {
            const std::string& typeName = property->property().type();
            if (!CoerceVariantToType(value, typeName, state)) {
                // Earlier settings stay applied; this one and later ones are not.
                return MessageUtils::SendErrorAndLog<SetDeviceConfiguration_Error>(
                    GetPipe(), "Cannot set property '" + setting.name() + "' to incompatible value " +
                                   VariantToString(setting.value(), false) + "; type is " + typeName);
            }
        } else {
            LOG_FORCED(kLogWarning, "Setting unknown property '%s' on %s", setting.name().c_str(),
                       device->GetInfo().name.c_str());
        }
        state.SetValue(setting.name(), value);
    }
    return MessageUtils::Send(GetPipe(), SetDeviceConfiguration_Reply(), kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnResetDeviceConfiguration");
    ResetDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    cfg::ConfigurationState& state = GetDevice()->GetConfigurationState();
    LOG_VERBOSE("Before ResetDeviceConfiguration: %u keys", static_cast<unsigned>(state.CopySettings().size()));
    for (const std::string& name : decoded.setting_names()) {
        std::shared_ptr<cfg::ConfigurationProperty> property = state.Properties().Get(name);
        if (!decoded.remove_settings() && property) {
            state.SetValue(name, property->property().default_value());
        } else {
            state.RemoveSetting(name);
        }
    }
    LOG_VERBOSE("After ResetDeviceConfiguration: %u keys", static_cast<unsigned>(state.CopySettings().size()));
    return MessageUtils::Send(GetPipe(), ResetDeviceConfiguration_Reply(), kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration");
    DeserializeDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(decoded.manifest_text())) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), "manifest parse error (see log)");
    }
    const ManifestProcessor::ManifestData& entry = processor.GetData();
    DeserializeDeviceConfiguration_Reply reply;
    reply.set_device_name(entry.deviceName);
    reply.set_device_label(entry.deviceLabel);
    AddSettings(reply.mutable_settings(), entry.configurationState);
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSerializeDeviceConfiguration");
    SerializeDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    SerializeDeviceConfiguration_Reply reply;
    reply.set_manifest_text(
        ManifestDataToString(MakeEntry(decoded.device_name(), decoded.device_label(), decoded.settings())));
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration");
    DeserializeMultiDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    ManifestProcessor processor;
    if (!processor.ProcessManifestString(decoded.manifest_text())) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), "manifest parse error (see log)");
    }
    DeserializeMultiDeviceConfiguration_Reply reply;
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        DeviceConfigurationData* device = reply.add_devices();
        device->set_device_name(entry.deviceName);
        device->set_device_label(entry.deviceLabel);
        AddSettings(device->mutable_settings(), entry.configurationState);
    }
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(AMessage* request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration");
    SerializeMultiDeviceConfiguration decoded;
    DecodeRequest(request, decoded);
    std::vector<ManifestProcessor::ManifestData> entries;
    entries.reserve(decoded.devices_size());
    for (const DeviceConfigurationData& device : decoded.devices()) {
        entries.push_back(MakeEntry(device.device_name(), device.device_label(), device.settings()));
    }
    SerializeMultiDeviceConfiguration_Reply reply;
    reply.set_manifest_text(ManifestDatasToString(entries));
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(AMessage* request) {
    SetDeviceMaximumUpdateRate decoded;
    DecodeRequest(request, decoded);
    const float rate = decoded.maximum_update_rate();
    if (!std::isfinite(rate)) {
        // The rate paces sleeps on this thread and the application's.
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            GetPipe(), "Cannot set the maximum update rate to " + std::to_string(rate) + ", it is not a finite number");
    }
    GetDevice()->SetUpdateHertz(rate);
    return MessageUtils::Send(GetPipe(), SetDeviceMaximumUpdateRate_Reply(), kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(AMessage* request) {
    GetDeviceMaximumUpdateRate decoded;
    DecodeRequest(request, decoded);
    GetDeviceMaximumUpdateRate_Reply reply;
    reply.set_maximum_update_rate(GetDevice()->GetUpdateHertz());
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnNotifyServerStopping(AMessage* request) {
    NotifyServerStopping decoded;
    DecodeRequest(request, decoded);
    // A hub that stops may no longer read its socket.
    constexpr int64_t kStoppingReplyTimeoutMs = 1;
    MessageUtils::Send(GetPipe(), NotifyServerStopping_Reply(), kStoppingReplyTimeoutMs);
    GetDevice()->OnServerStopping(nullptr);
    return true;
}

bool SparseDeviceCommandHandler::OnRefreshDevice(AMessage* /*request*/) {
    const bool sent = MessageUtils::Send(GetPipe(), RefreshDevice_Reply(), kWaitForeverMs);
    GetDevice()->RequestApplicationRefresh();
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitDevice(AMessage* /*request*/) {
    const bool sent = MessageUtils::Send(GetPipe(), QuitDevice_Reply(), kWaitForeverMs);
    GetDevice()->RequestQuit(false);
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(AMessage* /*request*/) {
    const bool sent = MessageUtils::Send(GetPipe(), QuitApplication_Reply(), kWaitForeverMs);
    GetDevice()->RequestQuit(true);
    return sent;
}

bool SparseDeviceCommandHandler::OnStartRecording(AMessage* request) {
    LOG_VERBOSE("OnStartRecording begin");
    StartRecording decoded;
    DecodeRequest(request, decoded);
    const bool sent = MessageUtils::Send(GetPipe(), StartRecording_Reply(), kWaitForeverMs);
    if (sent) {
        AddChannelsEvent event;
        for (const auto& [name, producer] : GetDevice()->GetProducerChannels()) {
            if (producer->GetType() == kSharedBufferChannelType) {
                continue;
            }
            RecorderChannelEntry* entry = event.add_channels();
            entry->set_channel_name(name);
            entry->set_channel_type(producer->GetType());
        }
        GetDevice()->QueueSparseDeviceEvent(event);
    }
    LOG_VERBOSE("OnStartRecording end");
    return sent;
}

bool SparseDeviceCommandHandler::OnStopRecording(AMessage* /*request*/) {
    StopRecording_Reply reply;
    reply.set_was_recording(false);
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnStartPlayback(AMessage* /*request*/) {
    return MessageUtils::Send(GetPipe(), StartPlayback_Reply(), kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnStopPlayback(AMessage* /*request*/) {
    StopPlayback_Reply reply;
    reply.set_was_playing(false);
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnRequestStats(AMessage* /*request*/) {
    RequestStats_Reply reply;
    GetDevice()->GetStats().FillStatsCollection(*reply.mutable_stats());
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(AMessage* request) {
    EnableAutomaticStatsCollection decoded;
    DecodeRequest(request, decoded);
    GetDevice()->SetStatsEnabled(decoded.enable());
    return MessageUtils::Send(GetPipe(), EnableAutomaticStatsCollection_Reply(), kWaitForeverMs);
}

}  // namespace qv::sd
