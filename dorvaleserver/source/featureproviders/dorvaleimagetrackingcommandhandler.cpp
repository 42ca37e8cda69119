// DorvaleImageTrackingCommandHandler: tracker and target commands of the
// image-tracker API, answered against the scene's image targets.
#include <dorvaleserver/featureproviders/dorvaleimagetrackingcommandhandler.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/regularfile.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalemodelimport/imagedecoder.h>
#include <dorvalescene/resources/texture.h>

namespace qv {

namespace {

// Answers the image-tracker commands, each with its own typed reply, and turns the images clients
// add into scene textures. An add checks the tracker handle, then the image and its size, and only
// then takes a target handle, has the provider prepare the target and queues the image work on
// m_images. The reply reports the handle without waiting for the image, so a success says nothing
// about the pixels. Removals queue on m_images too, which keeps them behind earlier adds. Requests
// that fail before reaching a handler are answered through AnswerFailureReply. Without a provider,
// adds are still checked and given handles, but no target or image results.
constexpr uint64_t kInvalidHandle = std::numeric_limits<uint64_t>::max();
// Width and height of an array's image are at most this many pixels (what
// any GL takes), checked before the byte count, which then fits easily.
constexpr uint64_t kMaxImageSide = ImageDecoder::kMaxSide;

// The hash is equal for equal bytes within one run of the server, but different bytes may share
// it, so the key tells images apart in a name and proves no equality.
std::string ContentKey(std::string_view bytes) {
    // Sixteen hex digits for a 64-bit hash plus the terminating zero. The format pads with zeros,
    // so a hash of 0x2a gives fourteen zeros followed by "2a".
    char key[17];
    std::snprintf(key, sizeof(key), "%016zx", std::hash<std::string_view>{}(bytes));
    return key;
}

// Whether handle names the one tracker Create hands out; logs when not.
bool IsOwnTracker(uint64_t handle) {
    // There is a single constant tracker handle and no record of whether Create was called, so
    // this comparison is the whole check.
    if (handle != DorvaleImageTrackingCommandHandler::kTrackerHandle) {
        LOG_ERROR("Image tracker handle %llu was never created", static_cast<unsigned long long>(handle));
        return false;
    }
    return true;
}

}  // namespace

// The provider is not owned and may be null. Queued image jobs copy this raw pointer, so a
// provider that is given must outlive the jobs in m_images.
DorvaleImageTrackingCommandHandler::DorvaleImageTrackingCommandHandler(DorvaleImageTrackingFeatureProvider* provider)
    : m_provider(provider) {}

DorvaleImageTrackingCommandHandler::~DorvaleImageTrackingCommandHandler() {
    m_targetHandles.ReleaseAll();
}

// Gives back the target handles only; the device's targets and the provider's stored images are
// not touched here.
void DorvaleImageTrackingCommandHandler::OnShimUnregistered() {
    m_targetHandles.ReleaseAll();
}

// Zero marks a format that is not accepted, which the array add turns into kResultInvalidFormat.
// The other values serve both as the factor in the byte count and as the channel count in the
// image header.
int DorvaleImageTrackingCommandHandler::BytesPerPixel(int format) {
    switch (format) {
    case sd::QVImageTrackerImageFormat_Grayscale:
        return 1;
    case sd::QVImageTrackerImageFormat_RGB:
        return 3;
    case sd::QVImageTrackerImageFormat_RGBA:
        return 4;
    default:
        return 0;
    }
}

// Handle 7 with target name "poster" gives "Image Tracker 7 Texture poster #" and the sixteen
// digits of the content key. The key changes the name when the same handle and target name come
// back with other bytes. File adds hash the encoded file, array adds the pixels as received,
// before grey is widened.
std::string DorvaleImageTrackingCommandHandler::TextureName(uint64_t handle, const std::string& targetName,
                                                            const std::string& content) {
    return "Image Tracker " + std::to_string(handle) + " Texture " + targetName + " #" + ContentKey(content);
}

// Both add replies carry the same two fields, so one template serves them. Failing callers pass
// kInvalidHandle, so that the handle field is filled in either way.
template <typename Reply>
bool DorvaleImageTrackingCommandHandler::AnswerAdd(int32_t result, uint64_t handle) {
    Reply reply;
    reply.set_result(result);
    reply.mutable_target_handle()->set_handle(handle);
    return Answer(reply);
}

// The return value tells whether typeName is one of the commands handled here; the outcome of
// sending goes to *sent, which is left alone when nothing matches. arrayResult affects the array
// add only, as the other commands answer kResultFailure whatever the cause.
bool DorvaleImageTrackingCommandHandler::AnswerFailureReply(const std::string& typeName, int32_t arrayResult,
                                                            bool* sent) {
    if (typeName == sd::QVImageTrackerAddTargetFromArray::default_instance().GetTypeName()) {
        *sent = AnswerAdd<sd::QVImageTrackerAddTargetFromArray::Reply>(arrayResult, kInvalidHandle);
        return true;
    }
    if (typeName == sd::QVImageTrackerAddTargetFromImageFile::default_instance().GetTypeName()) {
        *sent = AnswerAdd<sd::QVImageTrackerAddTargetFromImageFile::Reply>(kResultFailure, kInvalidHandle);
        return true;
    }
    if (typeName == sd::QVImageTrackerRemoveTarget::default_instance().GetTypeName()) {
        sd::QVImageTrackerRemoveTarget::Reply reply;
        reply.set_result(kResultFailure);
        *sent = Answer(reply);
        return true;
    }
    if (typeName == sd::QVImageTrackerDestroy::default_instance().GetTypeName()) {
        sd::QVImageTrackerDestroy::Reply reply;
        reply.set_result(kResultFailure);
        *sent = Answer(reply);
        return true;
    }
    if (typeName == sd::QVImageTrackerGetTargetStaticData::default_instance().GetTypeName()) {
        sd::QVImageTrackerGetTargetStaticData::Reply reply;
        reply.set_result(kResultFailure);
        // A failed lookup still carries a frame UID, a default-constructed one, the same as
        // OnQVImageTrackerGetTargetStaticData sends for a target it does not find.
        ProtoUtils::ConvertTo(::QVCoordinateFrameUID{}, reply.mutable_static_data()->mutable_coordinate_frame_uid());
        *sent = Answer(reply);
        return true;
    }
    if (typeName == sd::QVImageTrackerCreate::default_instance().GetTypeName()) {
        sd::QVImageTrackerCreate::Reply reply;
        reply.set_result(kResultFailure);
        // The handle is set explicitly: left out, it would read as the protobuf default 0 instead
        // of the invalid marker.
        reply.mutable_tracker_handle()->set_handle(kInvalidHandle);
        *sent = Answer(reply);
        return true;
    }
    return false;
}

bool DorvaleImageTrackingCommandHandler::AnswerUndecodableRequest(const std::string& typeName) {
    // The API commands answer failure in their own reply; an array add that
    // does not decode has, as a rule, a format outside the enumeration.
    bool sent = false;
    if (AnswerFailureReply(typeName, kResultInvalidFormat, &sent)) {
        LOG_ERROR("failed to decode message: command type: %s", typeName.c_str());
        return sent;
    }
    // Commands without a failure reply of their own here, such as the settings updates, are left
    // to the base class.
    return ImageTrackingCommandHandler::AnswerUndecodableRequest(typeName);
}

// Differs from the undecodable case in the result of an array add: a refusal says nothing about
// the pixel format, so it answers kResultFailure instead of kResultInvalidFormat.
bool DorvaleImageTrackingCommandHandler::AnswerRefusedRequest(const std::string& typeName, const std::string& text) {
    bool sent = false;
    if (AnswerFailureReply(typeName, kResultFailure, &sent)) {
        LOG_ERROR("Refused %s: %s", typeName.c_str(), text.c_str());
        return sent;
    }
    return ImageTrackingCommandHandler::AnswerRefusedRequest(typeName, text);
}

bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerInitSettings(const sd::QVImageTrackerInitSettings&) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerInitSettings");
    sd::QVImageTrackerInitSettings::Reply reply;
    reply.set_result(kResultSuccess);
    // The answered settings are constants; neither the request nor any stored state has a part in
    // them.
    reply.mutable_settings()->set_option_1(25);
    reply.mutable_settings()->set_option_2(true);
    return Answer(reply);
}

// Repeated calls all answer the same handle and leave existing targets as they are.
bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerCreate(const sd::QVImageTrackerCreate&) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerCreate");
    sd::QVImageTrackerCreate::Reply reply;
    reply.set_result(kResultSuccess);
    reply.mutable_tracker_handle()->set_handle(kTrackerHandle);
    return Answer(reply);
}

bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerDestroy(const sd::QVImageTrackerDestroy& request) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerDestroy");
    m_targetHandles.ReleaseAll();
    sd::QVImageTrackerDestroy::Reply reply;
    reply.set_result(request.tracker_handle().handle() == kTrackerHandle ? kResultSuccess : kResultFailure);
    return Answer(reply);
}

// Everything that can refuse the file comes before the handle is allocated, so no failure path has
// to give a handle back. From then on the answer is success, and a decode that fails later leaves
// a target without an image.
bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromImageFile(
    const sd::QVImageTrackerAddTargetFromImageFile& request) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromImageFile");
    using Reply = sd::QVImageTrackerAddTargetFromImageFile::Reply;
    if (!IsOwnTracker(request.tracker_handle().handle())) {
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    const std::string& path = request.file_path();
    // Shared, so that the queued job keeps the bytes alive after this method has returned, without
    // copying the file's content.
    auto bytes = std::make_shared<std::string>();
    // The client names any path: a directory, a device or a FIFO is refused
    // before a byte is read, and so is a file larger than any image within
    // the bounds could be; the image is decoded from these bytes only.
    const FileStatus status = ReadRegularFile(path, kMaxImageFileBytes, *bytes);
    if (status != FileStatus::kOk) {
        LOG_ERROR("Image tracker target file %s %s", path.c_str(), DescribeFileStatus(status));
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    // The size comes from the header, before anything is decoded or a
    // handle taken.
    const int64_t maxPixels = MaxImagePixels();
    ImageHeader header;
    std::string unread;
    if (!ImageDecoder::ReadHeader(*bytes, header, &unread)) {
        LOG_ERROR("Image tracker target file %s does not open as an image, %s", path.c_str(), unread.c_str());
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    // CheckSize answers with the reason for a refusal; an empty string means the size is accepted.
    if (const std::string refused = ImageDecoder::CheckSize(header, maxPixels); !refused.empty()) {
        LOG_ERROR("Image tracker target file %s is refused, %s", path.c_str(), refused.c_str());
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    uint64_t handle = kInvalidHandle;
    if (!m_targetHandles.Allocate(&handle)) {
        LOG_ERROR("No image tracker target handle left");
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    if (m_provider == nullptr) {
        return AnswerAdd<Reply>(kResultSuccess, handle);
    }
    // The target now, its image once decoded; queued before the reply, so
    // that WaitForImages after the reply waits for it.
    m_provider->PrepareImageTarget(handle);
    // Name and dimension are copied out because the job may run after the request is gone.
    const std::string targetName = request.target_settings().name();
    const float longerDimension = request.target_settings().longer_dimension();
    DorvaleImageTrackingFeatureProvider* provider = m_provider;
    const size_t byteCount = bytes->size();
    m_images.Submit(byteCount, [provider, handle, bytes, path, targetName, longerDimension, maxPixels]() {
        // Unflipped: the texture from an array flips.
        DecodedImage image;
        std::string error;
        std::shared_ptr<Texture> texture;
        // Leaves texture null when decoding fails, with the reason in error, and also when the
        // scene does not take the pixels, in which case error may be empty. The byte count is
        // multiplied as size_t to stay clear of int overflow: 640 x 480 with 3 components is
        // 921600 bytes.
        if (ImageDecoder::Decode(*bytes, maxPixels, false, image, error)) {
            const ImageHeader& decoded = image.header;
            texture = provider->LoadTextureFromArray(
                TextureName(handle, targetName, *bytes), static_cast<uint32_t>(decoded.width),
                static_cast<uint32_t>(decoded.height), decoded.components, image.pixels.get(),
                static_cast<size_t>(decoded.width) * static_cast<size_t>(decoded.height) *
                    static_cast<size_t>(decoded.components));
        }
        if (!texture) {
            LOG_ERROR("Failed to decode image tracker target file %s; target %llu has no image%s%s", path.c_str(),
                      static_cast<unsigned long long>(handle), error.empty() ? "" : ": ", error.c_str());
        }
        // Called with a null texture too: the provider then marks the target as not tracked and
        // records that it has no image.
        provider->SetImageForTarget(handle, texture, longerDimension);
    });
    return AnswerAdd<Reply>(kResultSuccess, handle);
}

// Follows the same order as the file add, but the pixels arrive raw, so the job has no decoding to
// do and only widens grey images.
bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromArray(
    const sd::QVImageTrackerAddTargetFromArray& request) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromArray");
    using Reply = sd::QVImageTrackerAddTargetFromArray::Reply;
    if (!IsOwnTracker(request.tracker_handle().handle())) {
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    const int bytesPerPixel = BytesPerPixel(request.format());
    if (bytesPerPixel == 0) {
        LOG_ERROR("Invalid image tracker image format %d", static_cast<int>(request.format()));
        return AnswerAdd<Reply>(kResultInvalidFormat, kInvalidHandle);
    }
    const uint64_t width = request.width();
    const uint64_t height = request.height();
    const std::string& pixels = request.image_data();
    // Rows must be packed without padding: 3 x 2 pixels of RGB need exactly 18 bytes, and 24 bytes
    // with rows padded to 12 are refused. The side tests stand first so that the product is formed
    // from bounded sides only.
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        pixels.size() != width * height * static_cast<uint64_t>(bytesPerPixel)) {
        LOG_ERROR("Image tracker image of %llu x %llu x %d does not match its %zu bytes",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), bytesPerPixel,
                  pixels.size());
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    const int64_t maxPixels = MaxImagePixels();
    // Built after the side test, because the header holds 32-bit sides and a larger value would be
    // cut down by the cast.
    const ImageHeader header{static_cast<int32_t>(width), static_cast<int32_t>(height), bytesPerPixel};
    if (const std::string refused = ImageDecoder::CheckSize(header, maxPixels); !refused.empty()) {
        LOG_ERROR("Image tracker image from an array is refused, %s", refused.c_str());
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    uint64_t handle = kInvalidHandle;
    if (!m_targetHandles.Allocate(&handle)) {
        LOG_ERROR("No image tracker target handle left");
        return AnswerAdd<Reply>(kResultFailure, kInvalidHandle);
    }
    if (m_provider == nullptr) {
        return AnswerAdd<Reply>(kResultSuccess, handle);
    }
    m_provider->PrepareImageTarget(handle);
    const std::string targetName = request.target_settings().name();
    const float longerDimension = request.target_settings().longer_dimension();
    DorvaleImageTrackingFeatureProvider* provider = m_provider;
    // pixels refers into the request, so the job gets a copy of its own.
    auto copy = std::make_shared<std::string>(pixels);
    m_images.Submit(copy->size(), [provider, handle, copy, width, height, bytesPerPixel, targetName,
                                   longerDimension]() {
        const auto* data = reinterpret_cast<const uint8_t*>(copy->data());
        int components = bytesPerPixel;
        // Declared outside the branch, as data may point into it until the texture has been
        // loaded.
        std::vector<uint8_t> rgb;
        if (bytesPerPixel == 1) {
            // Textures take three or four channels: a grey image is shown as RGB.
            rgb.resize(copy->size() * 3);
            // Each grey byte is written three times: the pixels 10, 200 become 10, 10, 10, 200,
            // 200, 200.
            for (size_t i = 0; i < copy->size(); ++i) {
                rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = data[i];
            }
            data = rgb.data();
            components = 3;
        }
        // The size follows the widened components, not the received format: a 100 x 50 grey image
        // arrives as 5000 bytes and is loaded as 15000.
        std::shared_ptr<Texture> texture = provider->LoadTextureFromArray(
            TextureName(handle, targetName, *copy), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
            components, data, static_cast<size_t>(width * height * components));
        provider->SetImageForTarget(handle, texture, longerDimension);
    });
    return AnswerAdd<Reply>(kResultSuccess, handle);
}

bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerRemoveTarget(const sd::QVImageTrackerRemoveTarget& request) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerRemoveTarget");
    const uint64_t handle = request.target_handle().handle();
    sd::QVImageTrackerRemoveTarget::Reply reply;
    // The result depends on the handle alone; the image is cleared by the job below, whose outcome
    // the reply does not report.
    reply.set_result(m_targetHandles.Release(handle) ? kResultSuccess : kResultFailure);
    if (m_provider != nullptr) {
        // After the images of earlier adds, which would otherwise show again.
        DorvaleImageTrackingFeatureProvider* provider = m_provider;
        // A null texture clears the image and sets the target to not tracked. The target itself
        // stays on the device.
        m_images.Submit(0, [provider, handle]() { provider->SetImageForTarget(handle, nullptr, 0.0f); });
    }
    return Answer(reply);
}

// Covers the queued removals as well as the adds, since both go through m_images.
bool DorvaleImageTrackingCommandHandler::WaitForImages(int64_t timeoutMs) {
    return m_images.WaitIdle(timeoutMs);
}

int64_t DorvaleImageTrackingCommandHandler::MaxImagePixels() const {
    return m_provider != nullptr ? m_provider->GetMaxImagePixels() : InputLimits::kDefaultMaxImagePixels;
}

bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerUpdateTargetSettings(
    const sd::QVImageTrackerUpdateTargetSettings&) {
    LOG_VERBOSE("DorvaleImageTrackingCommandHandler::OnQVImageTrackerUpdateTargetSettings");
    LOG_VERBOSE("QVImageTrackerUpdateTargetSettings not implemented.");
    sd::QVImageTrackerUpdateTargetSettings::Reply reply;
    reply.set_result(kResultFailure);
    return Answer(reply);
}

// An add prepares the device target before it replies, so a client can ask for the frame UID right
// after the add, without waiting for the image. With no provider or no running device the answer
// is failure.
bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerGetTargetStaticData(
    const sd::QVImageTrackerGetTargetStaticData& request) {
    LOG_VERBOSE("DorvaleImageTrackerCommandHandler::OnQVImageTrackerGetTargetStaticData");
    ::QVCoordinateFrameUID uid;
    std::shared_ptr<sd::ImageTrackingSparseDevice> device =
        m_provider != nullptr ? m_provider->GetImageTrackingSparseDevice() : nullptr;
    const bool found = device && device->GetTargetTransformUID(request.target_handle().handle(), &uid);
    sd::QVImageTrackerGetTargetStaticData::Reply reply;
    reply.set_result(found ? kResultSuccess : kResultFailure);
    // uid counts only when the lookup succeeded; otherwise a default-constructed one is sent in
    // its place.
    ProtoUtils::ConvertTo(found ? uid : ::QVCoordinateFrameUID{},
                          reply.mutable_static_data()->mutable_coordinate_frame_uid());
    return Answer(reply);
}

bool DorvaleImageTrackingCommandHandler::OnQVImageTrackerUpdateSettings(const sd::QVImageTrackerUpdateSettings&) {
    LOG_VERBOSE("DorvaleImageTrackerCommandHandler::OnQVImageTrackerUpdateSettings");
    sd::QVImageTrackerUpdateSettings::Reply reply;
    reply.set_result(kResultSuccess);
    return Answer(reply);
}

}  // namespace qv
