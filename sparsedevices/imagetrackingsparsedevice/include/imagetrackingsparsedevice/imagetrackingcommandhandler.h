// ImageTrackingCommandHandler: the commands of the image-tracking device.
#pragma once

#include <string>

#include <devicekind/kindcommandhandler.h>
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>

#include "imagetracking.pb.h"
#include "imagetrackingcommands.pb.h"

namespace qv::sd {

// Registers the nine image-tracker API commands, answered here with
// NotImplemented and by the server's subclass for real, and the six
// simulation commands that drive a target's pose and status by handle.
//
// The simulation commands always answer: a set reports in success whether
// the target took the value; a get of a handle that names no target answers
// not_found true with a default value (a reply without its fields could not
// be sent at all). A request that does not decode whole is refused before it
// reaches a handler, so it never acts on handle 0.
class ImageTrackingCommandHandler : public DeviceKindCommandHandler<ImageTrackingSparseDevice> {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;

    virtual bool OnQVImageTrackerInitSettings(const QVImageTrackerInitSettings& request);
    virtual bool OnQVImageTrackerCreate(const QVImageTrackerCreate& request);
    virtual bool OnQVImageTrackerDestroy(const QVImageTrackerDestroy& request);
    virtual bool OnQVImageTrackerAddTargetFromImageFile(const QVImageTrackerAddTargetFromImageFile& request);
    virtual bool OnQVImageTrackerAddTargetFromArray(const QVImageTrackerAddTargetFromArray& request);
    virtual bool OnQVImageTrackerRemoveTarget(const QVImageTrackerRemoveTarget& request);
    virtual bool OnQVImageTrackerUpdateTargetSettings(const QVImageTrackerUpdateTargetSettings& request);
    virtual bool OnQVImageTrackerGetTargetStaticData(const QVImageTrackerGetTargetStaticData& request);
    virtual bool OnQVImageTrackerUpdateSettings(const QVImageTrackerUpdateSettings& request);

    bool OnSetTargetPosition(const SetTargetPosition& request);
    bool OnSetTargetOrientation(const SetTargetOrientation& request);
    bool OnSetTargetResult(const SetTargetResult& request);
    bool OnGetTargetPosition(const GetTargetPosition& request);
    bool OnGetTargetOrientation(const GetTargetOrientation& request);
    bool OnGetTargetResult(const GetTargetResult& request);
};

}  // namespace qv::sd
