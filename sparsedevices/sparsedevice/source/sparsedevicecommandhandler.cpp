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
#include <sparsedevice/configurationlimits.h>
#include <sparsedevice/updaterate.h>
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
    // The protobuf mutable getter creates the value message when it is absent and leaves a present
    // one as it is. It has to come after the assignment, which would otherwise overwrite the field
    // with the source's missing value.
    added->mutable_value();
}

// Appends without clearing the list, so callers pass the list of a fresh reply or of a device
// entry just added to one. It serves both the device's live state and the states parsed from a
// manifest.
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
        // A setting sent without a value goes in as an empty one, because the protobuf getter then
        // returns the default instance. With no definitions in the entry there is no type to
        // convert to, so no coercion takes place here as it does in OnSetDeviceConfiguration.
        entry.configurationState.SetValue(setting.name(), setting.value());
    }
    entry.deviceName = name;
    entry.deviceLabel = label;
    return entry;
}

// Reads a manifest a client sent into processor; the refusal to answer, or
// empty. The manifest is a document, not a text the request bound covers, so
// it has a bound of its own.
std::string ReadRequestManifest(const std::string& text, ManifestProcessor* processor) {
    // The size is tested before parsing, so an oversized text costs no parse. A manifest of
    // exactly kMaxRequestBytes bytes is still read; one byte more is refused.
    if (text.size() > ConfigurationLimits::kMaxRequestBytes) {
        return "Cannot read the configuration: the manifest has " + std::to_string(text.size()) +
               " bytes, more than " + std::to_string(ConfigurationLimits::kMaxRequestBytes);
    }
    // The parser reports only success or failure, so the client gets a fixed text and the details
    // stay in this device's log. On failure the callers return before they read anything from the
    // processor.
    if (!processor->ProcessManifestString(text)) {
        return "manifest parse error (see log)";
    }
    return {};
}

}  // namespace

// Ties each request type to the member that answers it, all under the one generic handler index. A
// new generic request needs a line here as well as its handler, since declaring the member alone
// does not register it.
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

// The shared helper is given the pipe and does the answering itself, so there is no reply built
// here and its result is passed on as the handler's own. OnSetLogParameters works the same way.
bool SparseDeviceCommandHandler::OnGetLogParameters(const GetLogParameters& request) {
    return HandleGetLogParameters(GetPipe(), request);
}

bool SparseDeviceCommandHandler::OnSetLogParameters(const SetLogParameters& request) {
    return HandleSetLogParameters(GetPipe(), request);
}

// Answers with the definitions of the properties, such as their types and defaults, plus the
// common property info. The settings as stored are the subject of OnGetDeviceConfiguration.
bool SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(const GetConfigurationPropertyInfo& /*request*/) {
    LOG_TRACE("SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo");
    cfg::ConfigurationState& state = GetDevice()->GetConfigurationState();
    GetConfigurationPropertyInfo_Reply reply;
    ConfigurationPropertyInfo* info = reply.mutable_property_info();
    state.FillCommonPropertyInfo(info->mutable_common_property_info());
    // Each definition is copied into the reply, in the order of the map, so the reply does not
    // depend on the state once it is built.
    for (const auto& [name, property] : state.Properties().GetMap()) {
        *info->add_properties() = *property;
    }
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnGetDeviceConfiguration(const GetDeviceConfiguration& /*request*/) {
    LOG_TRACE("SparseDeviceCommandHandler::OnGetDeviceConfiguration");
    GetDeviceConfiguration_Reply reply;
    AddSettings(reply.mutable_settings(), GetDevice()->GetConfigurationState());
    return Answer(reply);
}

// Works in two stages. The request as a whole is checked first, and a refusal there leaves the
// configuration untouched. Then the settings are converted and stored one at a time, in request
// order, so a later failure does not undo earlier ones.
bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(const SetDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSetDeviceConfiguration");
    SparseDevice* device = GetDevice();
    cfg::ConfigurationState& state = device->GetConfigurationState();
    if (const std::string refusal = CheckConfigurationRequest(request, state); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<SetDeviceConfiguration_Error>(GetPipe(), refusal);
    }
    for (const cfg::ConfigurationSetting& setting : request.settings()) {
        // A copy, because the coercion changes the value in place. The request's own value stays
        // as sent and is what the error text below quotes.
        cfg::Variant value = setting.value();
        std::shared_ptr<cfg::ConfigurationProperty> property = state.Properties().Get(setting.name());
        // The definition supplies the type to convert to. A name without one gets no conversion
        // and is stored exactly as it was sent.
        if (property) {
            const std::string& typeName = property->property().type();
            if (!CoerceVariantToType(value, typeName, state)) {
                // Earlier settings stay applied; this one and later ones are not.
                return MessageUtils::SendErrorAndLog<SetDeviceConfiguration_Error>(
                    GetPipe(), "Cannot set property '" + setting.name() + "' to incompatible value " +
                                   VariantToString(setting.value(), false) + "; type is " + typeName);
            }
        } else {
            // An unknown name is not an error at this point: it leaves a warning in the log, the
            // value is stored, and the client still gets the normal reply.
            LOG_FORCED(kLogWarning, "Setting unknown property '%s' on %s", setting.name().c_str(),
                       device->GetInfo().name.c_str());
        }
        state.SetValue(setting.name(), value);
    }
    return Answer(SetDeviceConfiguration_Reply());
}

// Each listed name ends in one of three ways, tried in this order: back to its held value, back to
// its definition's default, or removed. Names not listed are left alone, and a refusal by the
// check comes before any change.
bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(const ResetDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnResetDeviceConfiguration");
    cfg::ConfigurationState& state = GetDevice()->GetConfigurationState();
    if (const std::string refusal = CheckResetRequest(request, state); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<ResetDeviceConfiguration_Error>(GetPipe(), refusal);
    }
    // The cast gives %u the argument type it requires, whatever type size() has.
    LOG_VERBOSE("Before ResetDeviceConfiguration: %u keys", static_cast<unsigned>(state.CopySettings().size()));
    for (const std::string& name : request.setting_names()) {
        // A held bound goes back to what the manifest gave, which may be
        // other than its definition's default.
        cfg::Variant held;
        // This is tested ahead of remove_settings, so a name with a held value is restored even
        // when the client asked for removal. Moving the test below the removal branch would let a
        // request drop a held bound.
        if (state.GetHeldValue(name, held)) {
            state.SetValue(name, held);
            continue;
        }
        std::shared_ptr<cfg::ConfigurationProperty> property = state.Properties().Get(name);
        // The default is used only when removal was not asked for and a definition exists. For
        // example, with remove_settings false a defined name gets its default, while an undefined
        // name is removed because there is no default to return to. With remove_settings true both
        // are removed.
        if (!request.remove_settings() && property) {
            state.SetValue(name, property->property().default_value());
        } else {
            state.RemoveSetting(name);
        }
    }
    LOG_VERBOSE("After ResetDeviceConfiguration: %u keys", static_cast<unsigned>(state.CopySettings().size()));
    return Answer(ResetDeviceConfiguration_Reply());
}

// Only translates manifest text into a name, a label and settings for the client. This device's
// own configuration is neither read nor changed, so the settings take no effect here.
bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(const DeserializeDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration");
    ManifestProcessor processor;
    if (const std::string refusal = ReadRequestManifest(request.manifest_text(), &processor); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), refusal);
    }
    // The entry is a reference into the processor, which therefore has to outlive the filling of
    // the reply.
    const ManifestProcessor::ManifestData& entry = processor.GetData();
    DeserializeDeviceConfiguration_Reply reply;
    reply.set_device_name(entry.deviceName);
    reply.set_device_label(entry.deviceLabel);
    AddSettings(reply.mutable_settings(), entry.configurationState);
    return Answer(reply);
}

// The reverse of OnDeserializeDeviceConfiguration. The name, label and settings written to the
// manifest are those in the request, not those of this device, and the request is checked before
// an entry is built from them.
bool SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(const SerializeDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSerializeDeviceConfiguration");
    if (const std::string refusal = CheckSerializeRequest(request); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), refusal);
    }
    SerializeDeviceConfiguration_Reply reply;
    reply.set_manifest_text(
        ManifestDataToString(MakeEntry(request.device_name(), request.device_label(), request.settings())));
    return Answer(reply);
}

// The form for manifests with several devices: it goes through all the entries the processor read,
// where the single form takes just the one from GetData. Here too the device's own configuration
// stays untouched.
bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(
    const DeserializeMultiDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration");
    ManifestProcessor processor;
    if (const std::string refusal = ReadRequestManifest(request.manifest_text(), &processor); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), refusal);
    }
    // The number of devices is known only after parsing, so this limit comes second to the byte
    // limit in ReadRequestManifest. Exactly kMaxDevicesPerRequest devices are accepted.
    if (processor.GetDatas().size() > ConfigurationLimits::kMaxDevicesPerRequest) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            GetPipe(), "Cannot read the configuration: the manifest names " +
                           std::to_string(processor.GetDatas().size()) + " devices, more than " +
                           std::to_string(ConfigurationLimits::kMaxDevicesPerRequest));
    }
    DeserializeMultiDeviceConfiguration_Reply reply;
    for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
        // One reply entry per manifest entry, in the same order; entries with equal names are not
        // merged. The reply owns the added message, so the pointer must not be deleted.
        DeviceConfigurationData* device = reply.add_devices();
        device->set_device_name(entry.deviceName);
        device->set_device_label(entry.deviceLabel);
        AddSettings(device->mutable_settings(), entry.configurationState);
    }
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(
    const SerializeMultiDeviceConfiguration& request) {
    LOG_TRACE("SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration");
    // The check covers the whole request before any entry is made, so the memory reserved below is
    // for a device count that has passed it.
    if (const std::string refusal = CheckSerializeRequest(request); !refusal.empty()) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(GetPipe(), refusal);
    }
    std::vector<ManifestProcessor::ManifestData> entries;
    entries.reserve(request.devices_size());
    for (const DeviceConfigurationData& device : request.devices()) {
        // Entries keep the order of the request, and that is the order in which they are handed to
        // ManifestDatasToString.
        entries.push_back(MakeEntry(device.device_name(), device.device_label(), device.settings()));
    }
    SerializeMultiDeviceConfiguration_Reply reply;
    reply.set_manifest_text(ManifestDatasToString(entries));
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(const SetDeviceMaximumUpdateRate& request) {
    const float rate = request.maximum_update_rate();
    // This test has to be separate from the limit below: a comparison with NaN is false, so NaN
    // would pass "rate > kMaxUpdateHertz", and so would negative infinity.
    if (!std::isfinite(rate)) {
        // The rate paces sleeps on this thread and the application's.
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            GetPipe(), "Cannot set the maximum update rate to " + std::to_string(rate) + ", it is not a finite number");
    }
    // A rate equal to kMaxUpdateHertz is accepted. A higher one is refused instead of being
    // lowered to the limit, so the earlier rate stays in force. There is no lower bound here: zero
    // and negative rates go on to SetUpdateHertz as sent.
    if (rate > kMaxUpdateHertz) {
        return MessageUtils::SendErrorAndLog<hvx::Error>(
            GetPipe(), "Cannot set the maximum update rate to " + std::to_string(rate) +
                           ", the device serves at most " + std::to_string(kMaxUpdateHertz));
    }
    GetDevice()->SetUpdateHertz(rate);
    return Answer(SetDeviceMaximumUpdateRate_Reply());
}

bool SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(const GetDeviceMaximumUpdateRate& /*request*/) {
    GetDeviceMaximumUpdateRate_Reply reply;
    // Reports what the device holds now. The reply to setting a rate carries no value, so this is
    // the request with which a client can read the rate back.
    reply.set_maximum_update_rate(GetDevice()->GetUpdateHertz());
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnNotifyServerStopping(const NotifyServerStopping& /*request*/) {
    // A hub that stops may no longer read its socket.
    constexpr int64_t kStoppingReplyTimeoutMs = 1;
    // The short timeout keeps this thread from being held up by a hub that has stopped reading.
    // The result is ignored on purpose: the device has to learn of the stop whether or not the
    // reply went out, and the handler reports success either way.
    MessageUtils::Send(GetPipe(), NotifyServerStopping_Reply(), kStoppingReplyTimeoutMs);
    GetDevice()->OnServerStopping(nullptr);
    return true;
}

bool SparseDeviceCommandHandler::OnRefreshDevice(const RefreshDevice& /*request*/) {
    const bool sent = Answer(RefreshDevice_Reply());
    // The refresh is requested even if the reply could not be sent; the return value tells only
    // whether the reply went out.
    GetDevice()->RequestApplicationRefresh();
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitDevice(const QuitDevice& /*request*/) {
    // The reply goes out before the quit is requested, because a device on its way down may no
    // longer be able to answer. The quit is requested even when sending fails.
    const bool sent = Answer(QuitDevice_Reply());
    GetDevice()->RequestQuit(false);
    return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(const QuitApplication& /*request*/) {
    const bool sent = Answer(QuitApplication_Reply());
    // Same order as in OnQuitDevice. The argument is the only difference: true asks for the whole
    // application to quit, false for the device alone.
    GetDevice()->RequestQuit(true);
    return sent;
}

// Acknowledges the request, then tells the recorder's side which channels this device produces by
// queuing an event. No recording state is kept here, which is why OnStopRecording has nothing to
// undo.
bool SparseDeviceCommandHandler::OnStartRecording(const StartRecording& /*request*/) {
    LOG_VERBOSE("OnStartRecording begin");
    const bool sent = Answer(StartRecording_Reply());
    // The channel list follows only a reply that was sent. If sending fails, no event is queued
    // and the handler returns false.
    if (sent) {
        AddChannelsEvent event;
        for (const auto& [name, producer] : GetDevice()->GetProducerChannels()) {
            // Channels of this type are left out of the event. A device with three producers, one
            // of them of this type, announces two channels.
            if (producer->GetType() == kSharedBufferChannelType) {
                continue;
            }
            RecorderChannelEntry* entry = event.add_channels();
            entry->set_channel_name(name);
            entry->set_channel_type(producer->GetType());
        }
        // The event is queued even when it lists no channels, as with a device that has no
        // producers or only shared buffer ones.
        GetDevice()->QueueSparseDeviceEvent(event);
    }
    LOG_VERBOSE("OnStartRecording end");
    return sent;
}

bool SparseDeviceCommandHandler::OnStopRecording(const StopRecording& /*request*/) {
    StopRecording_Reply reply;
    // A fixed answer, since this handler tracks no recording; it is false even after a
    // StartRecording that succeeded.
    reply.set_was_recording(false);
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnStartPlayback(const StartPlayback& /*request*/) {
    // Playback is only acknowledged at this level: no device state changes, and OnStopPlayback
    // accordingly answers that nothing was playing.
    return Answer(StartPlayback_Reply());
}

bool SparseDeviceCommandHandler::OnStopPlayback(const StopPlayback& /*request*/) {
    StopPlayback_Reply reply;
    reply.set_was_playing(false);
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnRequestStats(const RequestStats& /*request*/) {
    RequestStats_Reply reply;
    // The statistics are written straight into the reply. The mutable getter creates the field, so
    // it is present in the answer even if there is nothing to fill in.
    GetDevice()->GetStats().FillStatsCollection(*reply.mutable_stats());
    return Answer(reply);
}

bool SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(const EnableAutomaticStatsCollection& request) {
    // One request serves for switching on and off. The switch is made before the answer, so a
    // client that has the reply can rely on SetStatsEnabled having been called.
    GetDevice()->SetStatsEnabled(request.enable());
    return Answer(EnableAutomaticStatsCollection_Reply());
}

}  // namespace qv::sd
