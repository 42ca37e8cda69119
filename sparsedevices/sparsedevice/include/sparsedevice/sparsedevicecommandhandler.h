// SparseDeviceCommandHandler: the command handler every sparse device keeps
// at index 0, for the 22 requests any device answers whatever its kind.
#pragma once

#include <sparsedevice/asparsedevicecommandhandler.h>

namespace qv::sd {

// Made by the SparseDevice constructor, owned by the device; every handler
// runs on the device's thread and sends exactly one answer on the device's
// pipe, returning whether it went out.
class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    // Registers the generic commands under kGenericCommandHandlerIndex.
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    // Recording and playback: a derived handler may replace them.
    virtual bool OnStartRecording(AMessage* request);
    virtual bool OnStopRecording(AMessage* request);
    virtual bool OnStartPlayback(AMessage* request);
    virtual bool OnStopPlayback(AMessage* request);

    bool OnGetLogParameters(AMessage* request);
    bool OnSetLogParameters(AMessage* request);
    bool OnGetConfigurationPropertyInfo(AMessage* request);
    bool OnGetDeviceConfiguration(AMessage* request);
    bool OnSetDeviceConfiguration(AMessage* request);
    bool OnResetDeviceConfiguration(AMessage* request);
    bool OnDeserializeDeviceConfiguration(AMessage* request);
    bool OnSerializeDeviceConfiguration(AMessage* request);
    bool OnDeserializeMultiDeviceConfiguration(AMessage* request);
    bool OnSerializeMultiDeviceConfiguration(AMessage* request);
    // A rate that is not a finite number is refused with a qv.hvx.Error.
    bool OnSetDeviceMaximumUpdateRate(AMessage* request);
    bool OnGetDeviceMaximumUpdateRate(AMessage* request);
    // Replies within 1 ms at most, then stops the device; always true.
    bool OnNotifyServerStopping(AMessage* request);
    bool OnRefreshDevice(AMessage* request);
    bool OnQuitDevice(AMessage* request);
    bool OnQuitApplication(AMessage* request);
    bool OnRequestStats(AMessage* request);
    bool OnEnableAutomaticStatsCollection(AMessage* request);
};

}  // namespace qv::sd
