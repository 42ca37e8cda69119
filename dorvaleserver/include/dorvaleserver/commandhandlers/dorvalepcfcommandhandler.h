// DorvalePcfCommandHandler: the server's answer to the platform's request
// for all persistent coordinate frames.
#pragma once

#include <persistentcoordframesparsedevice/persistentcoordframecommandhandler.h>

namespace qv {

// Asks the device to republish every frame at its next pass and answers
// result 0, with or without a device. Owned by the PCF device; device thread.
class DorvalePcfCommandHandler : public sd::PersistentCoordFrameCommandHandler {
public:
    bool OnQVPersistentCoordinateFrameRequestAll(const sd::QVPersistentCoordinateFrameRequestAll& request) override;
};

}  // namespace qv
