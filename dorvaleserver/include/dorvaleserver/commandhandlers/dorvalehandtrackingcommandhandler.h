// DorvaleHandTrackingCommandHandler: the server's answers to the platform's
// hand-tracker calls: one tracker with a fixed handle, and the configuration
// it is given.
#pragma once

#include <cstdint>

#include <handtrackingsparsedevice/handtrackingcommandhandler.h>

namespace qv {

// Built by the server for the manifest's hand-tracking device and owned by
// that device; runs on the device's thread. The tracker handle lives in the
// device: kNoTracker until a create, kTrackerHandle after.
class DorvaleHandTrackingCommandHandler : public sd::HandTrackingCommandHandler {
public:
    // The one tracker's handle.
    static constexpr uint64_t kTrackerHandle = 6;
    // Result codes of the replies.
    static constexpr int32_t kResultSuccess = 0;
    static constexpr int32_t kResultFailure = 4;

    // The application that created the tracker has gone: no tracker.
    void OnShimUnregistered() override;
    // Creates the tracker (again): result 0 and handle 6.
    bool OnQVHandTrackingCreate(const sd::QVHandTrackingCreate& request) override;
    // Destroys the tracker whatever handle the request names: result 0.
    bool OnQVHandTrackingDestroy(const sd::QVHandTrackingDestroy& request) override;
    // Stores the configuration (its first nine key-pose flags, the others
    // false) with result 0; result 4 and nothing stored while no tracker
    // exists.
    bool OnQVHandTrackingSetConfiguration(const sd::QVHandTrackingSetConfiguration& request) override;
};

}  // namespace qv
