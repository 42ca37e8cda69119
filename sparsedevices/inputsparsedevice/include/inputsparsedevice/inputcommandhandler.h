// InputCommandHandler: the commands of the input-controller device: the
// simulation commands that set and read the two controllers, and the
// controller-feedback requests, which a simulated controller cannot carry out.
#pragma once

#include "input.pb.h"
#include "inputcommands.pb.h"

#include <devicekind/kindcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>

namespace qv::sd {

// Built by the server and handed to the device, which owns it. Runs on the
// device's thread only. Every command answers its own Reply; a controller id
// other than 0 and 1, a touch index other than 0 and 1 or a value the device
// refuses is answered with success false (or false, 0, zeros, the identity
// rotation for the readers) and changes nothing. A request that does not
// decode whole (a missing field, an enumeration value out of range) never
// reaches these handlers: the dispatch answers it with qv.hvx.Error.
class InputCommandHandler : public DeviceKindCommandHandler<InputSparseDevice> {
public:
    InputCommandHandler() = default;
    ~InputCommandHandler() override = default;

    // False, registering nothing, when the handler was given no input device.
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    // Feedback requests: "Command [ <name> ] is not implemented.".
    bool OnStartHapticsLED(const qv::sd::QVInputStartControllerFeedbackPatternLED& request);
    bool OnStartHapticsEffectLED(const qv::sd::QVInputStartControllerFeedbackPatternEffectLED& request);
    bool OnStartHapticsBody(const qv::sd::QVInputStartControllerFeedbackPatternVibe& request);

    // success false also when the dispatcher refused a NaN.
    bool OnSetPosition(const input::SetPosition& request);
    bool OnGetPosition(const input::GetPosition& request);
    bool OnSetOrientation(const input::SetOrientation& request);
    bool OnGetOrientation(const input::GetOrientation& request);
    bool OnSetConnected(const input::SetConnected& request);
    bool OnGetConnected(const input::GetConnected& request);
    bool OnSetButtonPressed(const input::SetButtonPressed& request);
    bool OnGetButtonPressed(const input::GetButtonPressed& request);
    bool OnSetTrigger(const input::SetTrigger& request);
    bool OnGetTrigger(const input::GetTrigger& request);
    // A force other than 0 moves the touch there; force 0 ends it, in place
    // when the position is unchanged, else after moving it there.
    bool OnSetTouchPosAndForce(const input::SetTouchPosAndForce& request);
    bool OnGetTouchPosAndForce(const input::GetTouchPosAndForce& request);
    bool OnStartTouchpadGesture(const input::StartTouchpadGesture& request);
    bool OnContinueTouchpadGesture(const input::ContinueTouchpadGesture& request);
    bool OnEndTouchpadGesture(const input::EndTouchpadGesture& request);
    bool OnGetTouchpadGesture(const input::GetTouchpadGesture& request);
    bool OnGetTouchpadGestureTypeActive(const input::GetTouchpadGestureTypeActive& request);
    bool OnGetActiveTouchpadGestureType(const input::GetActiveTouchpadGestureType& request);
    bool OnSetType(const input::SetType& request);
    bool OnGetType(const input::GetType& request);
    bool OnSetDof(const input::SetDof& request);
    bool OnGetDof(const input::GetDof& request);
    // The empty reply in every case; the reset happens in the next pass.
    bool OnResetInputController(const input::ResetInputController& request);
};

}  // namespace qv::sd
