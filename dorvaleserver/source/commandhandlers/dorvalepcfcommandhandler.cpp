// DorvalePcfCommandHandler: the request for all frames.
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>

#include <logging/logger.h>

namespace qv {

// Asks the device, when there is one, to refresh its frames, and answers result 0 either way, so
// the requester cannot tell from the reply whether a refresh was requested.
bool DorvalePcfCommandHandler::OnQVPersistentCoordinateFrameRequestAll(
    const sd::QVPersistentCoordinateFrameRequestAll&) {
    LOG_TRACE("DorvalePcfCommandHandler::OnQVPersistentCoordinateFrameRequestAll");
    if (sd::PersistentCoordFrameSparseDevice* device = GetKindDevice()) {
        device->RequestPcfRefresh();
    }
    sd::QVPersistentCoordinateFrameRequestAll::Reply reply;
    reply.set_result(0);
    return Answer(reply);
}

}  // namespace qv
