// HeadposeCommandHandler: the head-pose simulation commands (get and set
// the confidence, error, mode, position and orientation; reset).
#pragma once

#include "headposecommands.pb.h"

#include <devicekind/kindcommandhandler.h>
#include <headposesparsedevice/headposesparsedevice.h>

namespace qv::sd {

// Made by the head-pose device, which owns it; device thread. Each handler
// sends one reply; a set reply's success is whether the device took the
// value.
class HeadposeCommandHandler : public DeviceKindCommandHandler<HeadposeSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    bool OnHeadposeGetConfidence(const HeadposeGetConfidence& request);
    bool OnHeadposeSetConfidence(const HeadposeSetConfidence& request);
    bool OnHeadposeGetError(const HeadposeGetError& request);
    bool OnHeadposeSetError(const HeadposeSetError& request);
    bool OnHeadposeGetMode(const HeadposeGetMode& request);
    bool OnHeadposeSetMode(const HeadposeSetMode& request);
    bool OnHeadposeGetPosition(const HeadposeGetPosition& request);
    bool OnHeadposeSetPosition(const HeadposeSetPosition& request);
    bool OnHeadposeGetOrientation(const HeadposeGetOrientation& request);
    bool OnHeadposeSetOrientation(const HeadposeSetOrientation& request);
    bool OnResetHeadpose(const ResetHeadpose& request);
};

}  // namespace qv::sd
