// HandTrackingManifestProcessor: reading the hand key-point manifest.
#include <handtrackingsparsedevice/handtrackingmanifestprocessor.h>

#include <json/value.h>

#include <string>

#include <logging/logger.h>
#include <utils/jsonutils.h>

namespace qv::sd {

namespace {

// Reads a JSON manifest of key points per key pose and keeps the result in m_descriptors, indexed
// by pose name. The parse method checks the file and its type, then hands the root to the process
// method, which builds one descriptor per entry. The manifest describes the left hand, and the
// right hand is derived from it by mirroring. A malformed entry stops the load, while a malformed
// key point is skipped. GetKeypoints then serves copies, so loading has to come before lookups.
constexpr const char* kManifestTypeKey = "ManifestType";
constexpr const char* kManifestType = "HandTrackingKeypoints";
constexpr const char* kHandTrackingKey = "HandTracking";
constexpr const char* kKeyPoseKey = "KeyPose";
constexpr const char* kKeypointsKey = "Keypoints";
constexpr const char* kIndexKey = "Index";
constexpr const char* kPositionKey = "Position";
// Names of the three axes for the reader's error texts: a position [1, 2] is reported as a missing
// field 2.
constexpr const char* kPositionNames[3] = {"0", "1", "2"};

// Member key of object, or null when object is no object: jsoncpp refuses
// member access on other values.
const Json::Value& MemberOf(const Json::Value& object, const char* key) {
    return JsonMemberOrNull(object, key);
}

}  // namespace

bool HandTrackingManifestProcessor::ParseHandTrackingKeypointsManifest(const std::string& path) {
    // No path means no manifest is wanted, which counts as success and leaves the descriptors as
    // they are.
    if (path.empty()) {
        return true;
    }
    LOG_VERBOSE("Loading manifest %s", path.c_str());
    Json::Value root;
    if (!GetJsonRootOfFile(path, root)) {
        LOG_ERROR("Failed to parse manifest");
        return false;
    }
    if (!root.isObject()) {
        LOG_ERROR("Manifest %s is not a JSON object", path.c_str());
        return false;
    }
    if (!root.isMember(kManifestTypeKey)) {
        LOG_ERROR("Manifest does not contain a ManifestType field which is required");
        return false;
    }
    const Json::Value& type = root[kManifestTypeKey];
    // jsoncpp throws when asString is called on an array or object, so these are refused first.
    // Numbers and booleans do convert to text and then fail the comparison below.
    if (type.isArray() || type.isObject()) {
        LOG_ERROR("Invalid Manifest type, ManifestType holds no text");
        return false;
    }
    const std::string typeText = type.asString();
    if (typeText != kManifestType) {
        LOG_ERROR("Invalid Manifest type %s", typeText.c_str());
        return false;
    }
    return ProcessHandTrackingKeypointsManifest(root);
}

bool HandTrackingManifestProcessor::ProcessHandTrackingKeypointsManifest(const Json::Value& root) {
    const Json::Value& entries = MemberOf(root, kHandTrackingKey);
    // A manifest without entries is valid and adds no poses, and a HandTracking member of another
    // type is treated the same way.
    if (!entries.isArray() || entries.empty()) {
        return true;
    }
    // Entries are stored as they are read. When a later one fails, the method returns false but
    // the poses before it stay in m_descriptors.
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& entry = entries[i];
        if (!entry.isObject()) {
            LOG_ERROR("HandTracking entry %u is not an object", i);
            return false;
        }
        KeyPoseDescriptor descriptor;
        const Json::Value& keyPose = MemberOf(entry, kKeyPoseKey);
        if (!keyPose.isString()) {
            LOG_ERROR("HandTracking entry does not contain a required KeyPose field");
            return false;
        }
        descriptor.name = keyPose.asString();
        LOG_VERBOSE("Keypose: %s", descriptor.name.c_str());
        if (!AddKeypointsToDescriptor(MemberOf(entry, kKeypointsKey), descriptor.left)) {
            return false;
        }
        // Mirroring negates x after the origin shift and scaling, so both hands use the same
        // hand-centre origin. A left point at (0.1, 0.2, 0.3) becomes (-0.1, 0.2, 0.3), with index
        // and order kept.
        descriptor.right.reserve(descriptor.left.size());
        for (const KeypointEntry& left : descriptor.left) {
            descriptor.right.push_back({left.index, -left.x, left.y, left.z});
        }
        // A repeated pose name replaces the earlier descriptor as a whole; the key points of the
        // two are not merged.
        m_descriptors[descriptor.name] = std::move(descriptor);
    }
    return true;
}

// Appends the readable key points to out. Only a missing, null or non-array list fails; an empty
// array succeeds and gives a pose without points. Index values are not range-checked here, as the
// device does that when it applies them.
bool HandTrackingManifestProcessor::AddKeypointsToDescriptor(const Json::Value& keypoints,
                                                             std::vector<KeypointEntry>& out) {
    if (keypoints.isNull()) {
        return false;
    }
    if (!keypoints.isArray()) {
        LOG_ERROR("Expected array");
        return false;
    }
    for (Json::ArrayIndex i = 0; i < keypoints.size(); ++i) {
        const Json::Value& element = keypoints[i];
        if (!element.isObject()) {
            LOG_ERROR("Expected object at element %d", static_cast<int>(i));
            continue;
        }
        int index = 0;
        if (!GetIntField(MemberOf(element, kIndexKey), kIndexKey, &index)) {
            continue;
        }
        const Json::Value& position = MemberOf(element, kPositionKey);
        if (!position.isArray()) {
            LOG_ERROR("%s field is not an array", kPositionKey);
            continue;
        }
        double coordinates[3] = {};
        bool complete = true;
        // Stops at the first unreadable axis. In a short array position[axis] yields a null value,
        // which ends the loop, and elements after the third are not looked at.
        for (Json::ArrayIndex axis = 0; axis < 3 && complete; ++axis) {
            complete = GetDoubleField(position[axis], kPositionNames[axis], &coordinates[axis]);
        }
        if (!complete) {
            continue;
        }
        // The offset is in manifest units, so it is taken off before scaling, and from x alone.
        // The tests show the effect: [0.25, 1, -2] becomes (0, 0.1, -0.2).
        out.push_back({index, static_cast<float>((coordinates[0] - kOriginOffsetX) * kUnitScale),
                       static_cast<float>(coordinates[1] * kUnitScale),
                       static_cast<float>(coordinates[2] * kUnitScale)});
    }
    return true;
}

// Returns a copy. An unknown name gives an empty list, just like a pose stored without points.
// Hand 0 is the left, and other values select the right.
std::vector<KeypointEntry> HandTrackingManifestProcessor::GetKeypoints(const std::string& name, uint8_t hand) const {
    auto found = m_descriptors.find(name);
    if (found == m_descriptors.end()) {
        return {};
    }
    return hand == 0 ? found->second.left : found->second.right;
}

}  // namespace qv::sd
