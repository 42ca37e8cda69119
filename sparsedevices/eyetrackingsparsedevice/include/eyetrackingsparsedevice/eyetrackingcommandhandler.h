// EyeTrackingCommandHandler: the eye-tracking simulation commands: the
// positions of the fixation point and the eye centres, the confidences,
// blinks, error and calibration status.
#pragma once

#include <memory>

#include "eyetrackingcommands.pb.h"

#include <devicekind/kindcommandhandler.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>

namespace qv::sd {

// Made by the eye-tracking device, which owns it; device thread. All 26
// commands are registered; the six orientation commands answer that they
// are not implemented.
class EyeTrackingCommandHandler : public DeviceKindCommandHandler<EyeTrackingSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

private:
    using DispatcherGetter = std::shared_ptr<TransformDispatcher> (EyeTrackingSparseDevice::*)() const;
    using ConfidenceGetter = float (EyeTrackingSparseDevice::*)() const;
    using ConfidenceSetter = bool (EyeTrackingSparseDevice::*)(float);
    using BlinkGetter = bool (EyeTrackingSparseDevice::*)() const;
    using BlinkSetter = bool (EyeTrackingSparseDevice::*)(bool);

    // The command bodies shared by the three poses, three confidences and
    // two eyes.
    template <typename Request>
    void RegisterGetPosition(CommandIndex& commandIndex, DispatcherGetter dispatcher);
    template <typename Request>
    void RegisterSetPosition(CommandIndex& commandIndex, DispatcherGetter dispatcher);
    template <typename Request>
    void RegisterNotImplemented(CommandIndex& commandIndex);
    template <typename Request>
    void RegisterGetConfidence(CommandIndex& commandIndex, ConfidenceGetter getter);
    template <typename Request>
    void RegisterSetConfidence(CommandIndex& commandIndex, ConfidenceSetter setter);
    template <typename Request>
    void RegisterGetBlink(CommandIndex& commandIndex, BlinkGetter getter);
    template <typename Request>
    void RegisterSetBlink(CommandIndex& commandIndex, BlinkSetter setter);

    bool OnGetError(const GetError& request);
    bool OnSetError(const SetError& request);
    bool OnGetCalibrationStatus(const GetCalibrationStatus& request);
    bool OnSetCalibrationStatus(const SetCalibrationStatus& request);
};

}  // namespace qv::sd
