// HandTrackingCommandHandler: the commands of the hand-tracking device: the
// platform's three hand-tracker calls, which the server answers through a
// subclass, and the two simulation commands that read and set a hand's state.
#pragma once

#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"

#include <devicekind/kindcommandhandler.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>

namespace qv::sd {

// Device thread (see DeviceKindCommandHandler). Requests arrive decoded;
// one whose payload does not decode whole (a hand index other than 0 or 1
// included) is refused before its handler runs.
class HandTrackingCommandHandler : public DeviceKindCommandHandler<HandTrackingSparseDevice> {
public:
    // Registers, in order, QVHandTrackingCreate, QVHandTrackingDestroy,
    // QVHandTrackingSetConfiguration, SetHandTrackingState and
    // GetHandTrackingState.
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    // Not implemented here (the standard qv.hvx.Error); the server's subclass
    // answers them.
    virtual bool OnQVHandTrackingCreate(const QVHandTrackingCreate& request);
    virtual bool OnQVHandTrackingDestroy(const QVHandTrackingDestroy& request);
    virtual bool OnQVHandTrackingSetConfiguration(const QVHandTrackingSetConfiguration& request);
    // Stores the request's state (not_tracked ignored) for its hand and
    // answers success.
    virtual bool OnSetHandTrackingState(const SetHandTrackingState& request);
    // Answers the hand's state (not_tracked absent), or qv.hvx.Error
    // "Invalid hand index" when the device refuses the hand.
    virtual bool OnGetHandTrackingState(const GetHandTrackingState& request);

protected:
    // The device, or null when the handler has none: the request typeName
    // is then answered with an error, and outAnswered says whether that
    // answer went out (the handler returns it: the request has its answer).
    HandTrackingSparseDevice* DeviceFor(const std::string& typeName, bool& outAnswered);
};

}  // namespace qv::sd
