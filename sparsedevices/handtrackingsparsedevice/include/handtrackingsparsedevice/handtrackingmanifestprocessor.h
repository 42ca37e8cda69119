// HandTrackingManifestProcessor: the hand key-point manifest, a JSON file that
// gives the key points of each named key pose of a hand, read into key-pose
// descriptors for the hand-tracking device's mock key points.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace qv::sd {

// One key point of a pose, in device units (metres).
struct KeypointEntry {
    int32_t index = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// One key pose of the manifest: its key points for the left hand (file order)
// and the same points mirrored (x negated) for the right hand.
struct KeyPoseDescriptor {
    std::string name;
    std::vector<KeypointEntry> left;
    std::vector<KeypointEntry> right;
};

// The file is an object:
//   "ManifestType": "HandTrackingKeypoints" (required, exact)
//   "HandTracking": [ { "KeyPose": name, "Keypoints": [ { "Index": i,
//                        "Position": [x, y, z] }, ... ] }, ... ]
// A manifest position (x, y, z) becomes ((x - 0.25) * 0.1, y * 0.1, z * 0.1)
// for the left hand; a later entry of the same key pose replaces an earlier
// one. A key-point element that cannot be read is left out of its pose; an
// entry that cannot be read stops the load there (earlier entries stay).
//
// Threads: filled once by the device's Init on the device thread before the
// device is handed to other threads; afterwards only read (the lookups are
// const and never insert), so readers on any thread need no lock.
class HandTrackingManifestProcessor {
public:
    // Scale from manifest units to metres and the x offset of the manifest's
    // origin, both applied before mirroring.
    static constexpr double kUnitScale = 0.1;
    static constexpr double kOriginOffsetX = 0.25;

    // Reads and processes the manifest at path; true for an empty path (no
    // manifest). A file that cannot be parsed, is not an object or names
    // another manifest type fails, logged.
    bool ParseHandTrackingKeypointsManifest(const std::string& path);
    // Stores the key-pose entries of a parsed manifest root (an object).
    bool ProcessHandTrackingKeypointsManifest(const Json::Value& root);
    // Converts one "Keypoints" array and appends its entries to out. False for
    // a null value (no log line) or a value that is not an array.
    bool AddKeypointsToDescriptor(const Json::Value& keypoints, std::vector<KeypointEntry>& out);

    // The key points of the pose name for hand 0 (left) or any other hand
    // (right); empty when the manifest has no such pose.
    std::vector<KeypointEntry> GetKeypoints(const std::string& name, uint8_t hand) const;
    bool HasDescriptor(const std::string& name) const { return m_descriptors.count(name) != 0; }
    // By key-pose name.
    const std::map<std::string, KeyPoseDescriptor>& GetDescriptors() const { return m_descriptors; }

private:
    std::map<std::string, KeyPoseDescriptor> m_descriptors;
};

}  // namespace qv::sd
