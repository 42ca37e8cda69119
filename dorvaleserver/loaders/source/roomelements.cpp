// The lists counted under MaxRoomElements and the bounded manifest read.
#include <dorvaleloaders/roomelements.h>

#include <algorithm>
#include <sstream>

#include <logging/logger.h>
#include <utils/jsonutils.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvaleloaders/sessionkeys.h>

namespace qv {

const std::vector<std::string>& RoomElementLists() {
    using namespace sessionkeys;
    static const std::vector<std::string> kLists = {
        kCameras,           kMedia,     kSceneGraph,       kChildren,
        kGizmos,            kPCFs,      kObservedGeometry, kObservedMap,
        roomkeys::kLights,  roomkeys::kModels, roomkeys::kObjects,
    };
    return kLists;
}

ManifestRead ReadRoomManifest(const std::string& path, const InputLimits& limits, Json::Value& root,
                              std::string* outRefusal) {
    JsonElementBound bound;
    bound.maxElements = limits.GetMaxRoomElements();
    bound.name = InputLimits::kMaxRoomElementsKey;
    bound.countedLists = RoomElementLists();
    std::ostringstream errors;
    if (GetJsonRootOfFile(path, root, errors, bound)) {
        LOG_VERBOSE("%s holds %lld room elements", path.c_str(), static_cast<long long>(bound.counted));
        // The load's models count their elements after these.
        if (std::shared_ptr<LoadImportAccount> imports = LoadImportAccount::Current()) {
            imports->SpendElements(static_cast<uint64_t>(std::max<int64_t>(bound.counted, 0)),
                                   static_cast<uint64_t>(std::max<int64_t>(bound.maxElements, 0)));
        }
        return ManifestRead::kRead;
    }
    // The caller says the refusal to the user, once; the read's own lines
    // are for the log file.
    const std::string why = JoinJsonErrors(errors.str());
    LOG_DETAIL(kLogError, "Failed to parse JSON file '%s'\n%s", path.c_str(), why.c_str());
    // What was merged before the refusal is of no use to anyone.
    root = Json::Value();
    if (bound.refusal.empty()) {
        if (outRefusal != nullptr) {
            *outRefusal = why;
        }
        return ManifestRead::kUnreadable;
    }
    if (bound.workMemoryRefused) {
        if (outRefusal != nullptr) {
            *outRefusal = bound.refusal;
        }
        return ManifestRead::kNoWorkMemory;
    }
    if (outRefusal != nullptr) {
        *outRefusal = bound.refusal + " once its includes are merged";
    }
    return ManifestRead::kPastBound;
}

}  // namespace qv
