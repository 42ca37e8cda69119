// SparseDeviceCommandHandler: the command handler every sparse device keeps
// at index 0, for the 22 requests any device answers whatever its kind.
#pragma once

#include <sparsedevice/asparsedevicecommandhandler.h>

#include "sparsedevicerequests.pb.h"

namespace qv::sd {

// Made by the SparseDevice constructor, owned by the device; every handler
// runs on the device's thread, takes the decoded request (an undecodable one
// is answered by the dispatcher with the command's own Error, or qv.hvx.Error
// for a command without one) and sends exactly one answer on the device's
// pipe, returning whether it went out.
class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    // Registers the generic commands under kGenericCommandHandlerIndex.
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    // Recording and playback: a derived handler may replace them.
    virtual bool OnStartRecording(const StartRecording& request);
    virtual bool OnStopRecording(const StopRecording& request);
    virtual bool OnStartPlayback(const StartPlayback& request);
    virtual bool OnStopPlayback(const StopPlayback& request);

    bool OnGetLogParameters(const GetLogParameters& request);
    bool OnSetLogParameters(const SetLogParameters& request);
    bool OnGetConfigurationPropertyInfo(const GetConfigurationPropertyInfo& request);
    bool OnGetDeviceConfiguration(const GetDeviceConfiguration& request);
    bool OnSetDeviceConfiguration(const SetDeviceConfiguration& request);
    bool OnResetDeviceConfiguration(const ResetDeviceConfiguration& request);
    bool OnDeserializeDeviceConfiguration(const DeserializeDeviceConfiguration& request);
    bool OnSerializeDeviceConfiguration(const SerializeDeviceConfiguration& request);
    bool OnDeserializeMultiDeviceConfiguration(const DeserializeMultiDeviceConfiguration& request);
    bool OnSerializeMultiDeviceConfiguration(const SerializeMultiDeviceConfiguration& request);
    // A rate that is not a finite number is refused with a qv.hvx.Error.
    bool OnSetDeviceMaximumUpdateRate(const SetDeviceMaximumUpdateRate& request);
    bool OnGetDeviceMaximumUpdateRate(const GetDeviceMaximumUpdateRate& request);
    // Replies within 1 ms at most, then stops the device; always true.
    bool OnNotifyServerStopping(const NotifyServerStopping& request);
    bool OnRefreshDevice(const RefreshDevice& request);
    bool OnQuitDevice(const QuitDevice& request);
    bool OnQuitApplication(const QuitApplication& request);
    bool OnRequestStats(const RequestStats& request);
    bool OnEnableAutomaticStatsCollection(const EnableAutomaticStatsCollection& request);
};

}  // namespace qv::sd
