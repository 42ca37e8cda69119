// DorvaleHandTrackingCommandHandler: the hand-tracker calls.
#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>

#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv {

// Forgets the tracker when the shim goes, so a configuration sent afterwards is refused until a
// new create. There may be no device left to update.
void DorvaleHandTrackingCommandHandler::OnShimUnregistered() {
    if (sd::HandTrackingSparseDevice* device = GetKindDevice()) {
        device->SetTrackerHandle(sd::HandTrackingSparseDevice::kNoTracker);
    }
}

bool DorvaleHandTrackingCommandHandler::OnQVHandTrackingCreate(const sd::QVHandTrackingCreate& request) {
    LOG_VERBOSE("DorvaleHandTrackingCommandHandler::OnQVHandTrackingCreate");
    bool answered = false;
    // When this yields no device, the flag it filled in is the handler's result, and no second
    // reply may be sent here.
    sd::HandTrackingSparseDevice* device = DeviceFor(request.GetTypeName(), answered);
    if (device == nullptr) {
        return answered;
    }
    // The handle is one constant, so a repeated create returns the same one. The device keeps it
    // signed, hence the cast.
    device->SetTrackerHandle(static_cast<int64_t>(kTrackerHandle));
    sd::QVHandTrackingCreate::Reply reply;
    reply.set_result(kResultSuccess);
    reply.mutable_handle()->set_handle(kTrackerHandle);
    return Answer(reply);
}

bool DorvaleHandTrackingCommandHandler::OnQVHandTrackingDestroy(const sd::QVHandTrackingDestroy& request) {
    LOG_VERBOSE("DorvaleHandTrackingCommandHandler::OnQVHandTrackingDestroy");
    bool answered = false;
    sd::HandTrackingSparseDevice* device = DeviceFor(request.GetTypeName(), answered);
    if (device == nullptr) {
        return answered;
    }
    // From here on OnQVHandTrackingSetConfiguration answers with failure until the next create.
    device->SetTrackerHandle(sd::HandTrackingSparseDevice::kNoTracker);
    sd::QVHandTrackingDestroy::Reply reply;
    reply.set_result(kResultSuccess);
    return Answer(reply);
}

bool DorvaleHandTrackingCommandHandler::OnQVHandTrackingSetConfiguration(
    const sd::QVHandTrackingSetConfiguration& request) {
    LOG_VERBOSE("DorvaleHandTrackingCommandHandler::OnQVHandTrackingSetConfiguration");
    bool answered = false;
    sd::HandTrackingSparseDevice* device = DeviceFor(request.GetTypeName(), answered);
    if (device == nullptr) {
        return answered;
    }
    sd::QVHandTrackingSetConfiguration::Reply reply;
    // A configuration needs a created tracker. Without one the client still gets a reply, carrying
    // the failure, and the device's configuration stays unchanged.
    if (device->GetTrackerHandle() == sd::HandTrackingSparseDevice::kNoTracker) {
        reply.set_result(kResultFailure);
        return Answer(reply);
    }
    sd::HandTrackingConfigurationRecord configuration;
    // The device takes its own record type, so the message is converted before it is set.
    ProtoUtils::ConvertTo(request.configuration(), &configuration);
    device->SetHandTrackingConfiguration(configuration);
    reply.set_result(kResultSuccess);
    return Answer(reply);
}

}  // namespace qv
