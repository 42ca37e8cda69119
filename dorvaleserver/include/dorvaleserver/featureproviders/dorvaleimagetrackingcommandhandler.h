// DorvaleImageTrackingCommandHandler: the server's answers to the
// image-tracker API commands of the image-tracking device.
#pragma once

#include <cstdint>
#include <string>

#include <imagetrackingsparsedevice/imagetrackingcommandhandler.h>
#include <sparsedevice/fixedhandlealloc.h>

#include <dorvaleserver/featureproviders/imagetargetimagequeue.h>

namespace qv {

class DorvaleImageTrackingFeatureProvider;

// Pretends to hold one image tracker (handle 8) and hands the images of the
// application's targets to the feature provider: the application's target
// with handle h and the scene's image target h are one target. The six
// simulation commands stay with the kind's handler.
//
// Results in the replies: 0 success, 4 failure, 5 an invalid image format.
// An add answers at once (before its image is decoded), so:
//   - a pixel array whose length is not width x height x bytes per pixel,
//     a file that does not open as an image, an image whose header (or
//     array) gives more pixels than "MaxImagePixels" or more than 16384 on
//     a side, and a full handle set are answered with 4 and the all-ones
//     handle, and nothing is taken (nor decoded);
//   - the device's target of an added handle exists when the reply goes,
//     not tracked; the image is decoded (a file) or copied (an array) and
//     shown on a thread of the handler's own, in the order of the requests
//     (a remove's clearing included), so the device answers meanwhile (a
//     request waits before its reply only while the images queued before
//     it hold more than ImageTargetImageQueue::kMaxQueuedBytes);
//   - an image that fails to decode after the reply is logged; its target
//     keeps no image and stays not tracked.
// A request that does not decode whole (an image format outside the
// enumeration among them), or whose values the kinds' value policy refuses
// (a longer dimension that is not finite), is answered with failure in the
// command's own reply and changes nothing. An add naming a tracker other
// than the one Create hands out is answered with 4 and the all-ones handle,
// as Destroy answers 4 for it, and takes no handle.
//
// Device thread: every command; the target handle set needs no lock. The
// image queue's thread calls the provider (which is made for any thread).
class DorvaleImageTrackingCommandHandler : public sd::ImageTrackingCommandHandler {
public:
    static constexpr uint64_t kTrackerHandle = 8;
    static constexpr int32_t kResultSuccess = 0;
    static constexpr int32_t kResultFailure = 4;
    static constexpr int32_t kResultInvalidFormat = 5;

    // provider is not owned and outlives the device that owns this handler.
    explicit DorvaleImageTrackingCommandHandler(DorvaleImageTrackingFeatureProvider* provider);
    ~DorvaleImageTrackingCommandHandler() override;

    void OnShimUnregistered() override;
    bool AnswerUndecodableRequest(const std::string& typeName) override;
    bool AnswerRefusedRequest(const std::string& typeName, const std::string& text) override;

    bool OnQVImageTrackerInitSettings(const sd::QVImageTrackerInitSettings& request) override;
    bool OnQVImageTrackerCreate(const sd::QVImageTrackerCreate& request) override;
    bool OnQVImageTrackerDestroy(const sd::QVImageTrackerDestroy& request) override;
    bool OnQVImageTrackerAddTargetFromImageFile(const sd::QVImageTrackerAddTargetFromImageFile& request) override;
    bool OnQVImageTrackerAddTargetFromArray(const sd::QVImageTrackerAddTargetFromArray& request) override;
    bool OnQVImageTrackerRemoveTarget(const sd::QVImageTrackerRemoveTarget& request) override;
    bool OnQVImageTrackerUpdateTargetSettings(const sd::QVImageTrackerUpdateTargetSettings& request) override;
    bool OnQVImageTrackerGetTargetStaticData(const sd::QVImageTrackerGetTargetStaticData& request) override;
    bool OnQVImageTrackerUpdateSettings(const sd::QVImageTrackerUpdateSettings& request) override;

    // Bytes per pixel of an image format; 0 for one outside the enumeration.
    static int BytesPerPixel(int format);
    // The texture name of a target's image: "Image Tracker <h> Texture
    // <name>", then the image's content key, so that a name reused with
    // another image never shows the old one.
    static std::string TextureName(uint64_t handle, const std::string& targetName, const std::string& content);

    // Waits until the images of the requests answered so far are shown (or
    // failed); false after timeoutMs. Any thread.
    bool WaitForImages(int64_t timeoutMs);

private:
    // Sends an add's reply; false when it did not go out.
    template <typename Reply>
    bool AnswerAdd(int32_t result, uint64_t handle);
    // Answers a refused API command with failure in its own reply (an array
    // add with arrayResult), true and *sent whether it went out; false for a
    // command without such a reply.
    bool AnswerFailureReply(const std::string& typeName, int32_t arrayResult, bool* sent);
    // The provider's bound on an image's pixels; the default without one.
    int64_t MaxImagePixels() const;

    DorvaleImageTrackingFeatureProvider* const m_provider;  // not owned
    FixedHandleAlloc<1024> m_targetHandles;
    // Last: stopped (its running job finished) before the rest goes.
    ImageTargetImageQueue m_images;
};

}  // namespace qv
