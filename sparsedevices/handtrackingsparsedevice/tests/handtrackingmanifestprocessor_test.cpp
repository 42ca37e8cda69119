// The hand key-point manifest: positions, mirroring, duplicates, malformed
// files and the manifest shipped in data/.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <handtrackingsparsedevice/handtrackingmanifestprocessor.h>
#include <utilstestsupport/retypedjson.h>

#include "logcapture.h"

namespace qv::sd {
namespace {

namespace fs = std::filesystem;

// (index, x, y, z) of the left hand.
using Points = std::vector<KeypointEntry>;

// Checks the manifest reader by writing small JSON files and comparing the stored poses and logged
// errors with what is expected. Each test gets its own directory, which the fixture creates before
// and removes after it. Write puts a text on disk and returns its path, Manifest wraps entries in
// a valid root, and ExpectPoints compares the key points. One table covers good and malformed
// input; the other tests cover retyped values, mirroring, absent files and the shipped manifest.
class HandManifestTest : public test::LogCapture {
protected:
    void SetUp() override {
        test::LogCapture::SetUp();
        // The counter separates tests within one process and the process id separates test
        // processes running at the same time, so none of them overwrites another's file.
        static std::atomic<int> counter{0};
        m_dir = fs::temp_directory_path() /
                ("handmanifest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed clean-up cannot turn a
        // passing test into a failing one.
        fs::remove_all(m_dir, ignored);
        test::LogCapture::TearDown();
    }
    std::string Write(const std::string& text) {
        const fs::path path = m_dir / "keypoints.json";
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the path is returned. Writing again in the same test replaces the earlier
        // text.
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path m_dir;
};

// "HandTracking": [entries] under the right manifest type.
std::string Manifest(const std::string& entries) {
    // The entries are pasted between the brackets as they are, so several need commas between
    // them.
    return R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [)" + entries + "]}";
}

void ExpectPoints(const Points& expected, const Points& actual, const std::string& what) {
    // ASSERT leaves this helper when the sizes differ, which keeps the loop from reading past the
    // shorter list. It does not end the calling test.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].index, actual[i].index) << what << " #" << i;
        // The coordinates were scaled in double and narrowed to float, so they are compared with a
        // small tolerance.
        EXPECT_NEAR(expected[i].x, actual[i].x, 1e-6) << what << " #" << i;
        EXPECT_NEAR(expected[i].y, actual[i].y, 1e-6) << what << " #" << i;
        EXPECT_NEAR(expected[i].z, actual[i].z, 1e-6) << what << " #" << i;
    }
}

// Runs each case through a fresh processor, so poses of one case cannot show up in the next.
TEST_F(HandManifestTest, FilesLoadAsTheirEntriesSay) {
    struct Case {
        const char* name;
        std::string json;
        // Whether the parse call returns true. A false here can still go with stored poses, as
        // entries before the failing one are kept.
        bool loads;
        // Left-hand points by key pose: exactly the descriptors expected.
        std::map<std::string, Points> poses;
        // A log text expected at error level (empty: none needed).
        const char* error;
    };
    // The x values show the origin shift: 0.25 lands on 0, and 1.25 on (1.25 - 0.25) * 0.1 = 0.1.
    // In the Thumb case four elements are dropped, for being a number, lacking an index, having
    // index 2.5 and having a position that is no array. Index 30 stays, because the reader does
    // not limit the range.
    const Case cases[] = {
        {"position converts to metres",
         Manifest(R"({"KeyPose": "Fist", "Keypoints": [{"Index": 3, "Position": [0.25, 1, -2]}]})"),
         true,
         {{"Fist", {{3, 0.0f, 0.1f, -0.2f}}}},
         ""},
        {"numbers as text and elements past the third",
         Manifest(R"({"KeyPose": "L", "Keypoints": [{"Index": "7", "Position": ["1.25", 2, 3, 99]}]})"),
         true,
         {{"L", {{7, 0.1f, 0.2f, 0.3f}}}},
         ""},
        {"a later entry of the same pose wins",
         Manifest(R"({"KeyPose": "Fist", "Keypoints": [{"Index": 1, "Position": [1, 1, 1]},
                                                      {"Index": 2, "Position": [2, 2, 2]}]},
                     {"KeyPose": "Fist", "Keypoints": [{"Index": 5, "Position": [0.25, 0, 0]}]})"),
         true,
         {{"Fist", {{5, 0.0f, 0.0f, 0.0f}}}},
         ""},
        {"empty key points store an empty pose",
         Manifest(R"({"KeyPose": "NoHand", "Keypoints": []})"), true, {{"NoHand", {}}}, ""},
        {"missing key points stop the load, earlier entries stay",
         Manifest(R"({"KeyPose": "Ok", "Keypoints": [{"Index": 0, "Position": [0.25, 0, 0]}]},
                     {"KeyPose": "C"},
                     {"KeyPose": "Pinch", "Keypoints": []})"),
         false,
         {{"Ok", {{0, 0.0f, 0.0f, 0.0f}}}},
         ""},
        {"key points that are no array",
         Manifest(R"({"KeyPose": "Ok", "Keypoints": {"Index": 0}})"), false, {}, "Expected array"},
        {"a two-number position is skipped",
         Manifest(R"({"KeyPose": "Pinch", "Keypoints": [{"Index": 0, "Position": [1, 2]},
                                                       {"Index": 1, "Position": [0.25, 0, 1]}]})"),
         true,
         {{"Pinch", {{1, 0.0f, 0.0f, 0.1f}}}},
         "2 field does not exist"},
        {"unreadable key-point elements are skipped",
         Manifest(R"({"KeyPose": "Thumb", "Keypoints": [5, {"Position": [1, 2, 3]}, {"Index": 2.5, "Position": [1, 2, 3]},
                      {"Index": 4, "Position": 7}, {"Index": 30, "Position": [0.25, 0, 0]}]})"),
         true,
         {{"Thumb", {{30, 0.0f, 0.0f, 0.0f}}}},
         "Expected object at element 0"},
        {"entry without a key pose", Manifest(R"({"Keypoints": []})"), false, {},
         "HandTracking entry does not contain a required KeyPose field"},
        {"key pose that is no string", Manifest(R"({"KeyPose": 1, "Keypoints": []})"), false, {},
         "HandTracking entry does not contain a required KeyPose field"},
        {"entry that is no object", Manifest(R"({"KeyPose": "Fist", "Keypoints": []}, "Fist")"), false,
         {{"Fist", {}}}, "is not an object"},
        {"manifest type differing in case",
         R"({"ManifestType": "handtrackingkeypoints", "HandTracking": []})", false, {},
         "Invalid Manifest type handtrackingkeypoints"},
        {"manifest type missing", R"({"HandTracking": []})", false, {},
         "Manifest does not contain a ManifestType field which is required"},
        {"manifest type that is an object", R"({"ManifestType": {"a": 1}})", false, {}, "Invalid Manifest type"},
        {"root that is an array", R"([{"ManifestType": "HandTrackingKeypoints"}])", false, {}, "is not a JSON object"},
        {"root that is a number", "42", false, {}, "is not a JSON object"},
        {"broken JSON", R"({"ManifestType": "HandTrackingKeypoints", )", false, {}, "Failed to parse manifest"},
        {"no HandTracking member", R"({"ManifestType": "HandTrackingKeypoints"})", true, {}, ""},
        {"HandTracking that is no array", R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": {}})", true,
         {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this an error logged by an earlier case could satisfy the check of a later one.
        ClearLog();
        HandTrackingManifestProcessor processor;
        EXPECT_EQ(c.loads, processor.ParseHandTrackingKeypointsManifest(Write(c.json)));
        std::set<std::string> names;
        for (const auto& [name, descriptor] : processor.GetDescriptors()) {
            names.insert(name);
            // The name is stored twice, as the map key and inside the descriptor, and the two have
            // to agree.
            EXPECT_EQ(name, descriptor.name);
        }
        std::set<std::string> expectedNames;
        for (const auto& [name, points] : c.poses) {
            expectedNames.insert(name);
            // Hand 0 reads the points as the manifest gives them; the mirrored hand has its own
            // test below.
            ExpectPoints(points, processor.GetKeypoints(name, 0), c.name + std::string(" ") + name);
        }
        // Comparing whole sets of names also catches poses that were stored but not expected,
        // which the loop over the expected ones would miss.
        EXPECT_EQ(expectedNames, names);
        // Cases without an expected text do not check the log at all, so an unexpected error there
        // would pass unnoticed by this line.
        if (*c.error != '\0') {
            EXPECT_TRUE(HasLogged(c.error, kLogError)) << c.error;
        }
    }
}

// Every value of a manifest in turn given another type: read or refused by
// the reader's checks, never thrown out of it.
TEST_F(HandManifestTest, EveryMemberOfAnotherTypeIsCheckedByItsReader) {
    const Json::Value manifest = ::qv::test::ParseJson(
        Manifest(R"({"KeyPose": "Fist", "Keypoints": [{"Index": 3, "Position": [0.25, 1, -2]}]})"));
    for (const ::qv::test::RetypedDocument& retyped : ::qv::test::RetypedDocuments(manifest)) {
        SCOPED_TRACE(retyped.label);
        HandTrackingManifestProcessor processor;
        const bool loaded = processor.ParseHandTrackingKeypointsManifest(Write(::qv::test::JsonText(retyped.document)));
        // Some variants still load: with a Position of another type the key point is skipped and
        // the pose is stored empty. The test therefore accepts none or one point, but not more.
        if (loaded && processor.HasDescriptor("Fist")) {
            EXPECT_LE(processor.GetKeypoints("Fist", 0).size(), 1u);
        }
    }
}

// The second point traces the mirror: x = 1.25 becomes 0.1 on the left and -0.1 on the right,
// while y and z keep their signs. Index 9 stays ahead of index 2, so the points are not sorted.
TEST_F(HandManifestTest, RightHandMirrorsTheLeftInFileOrder) {
    HandTrackingManifestProcessor processor;
    ASSERT_TRUE(processor.ParseHandTrackingKeypointsManifest(
        Write(Manifest(R"({"KeyPose": "OpenHand", "Keypoints": [{"Index": 9, "Position": [0.25, 1, -2]},
                                                               {"Index": 2, "Position": [1.25, -1, 0.5]}]})"))));
    const Points right = processor.GetKeypoints("OpenHand", 1);
    ExpectPoints({{9, 0.0f, 0.1f, -0.2f}, {2, -0.1f, -0.1f, 0.05f}}, right, "right");
    // The mirror of x = 0 is -0.
    EXPECT_TRUE(std::signbit(right[0].x));
    // An unknown pose gives an empty list, so HasDescriptor is needed to show that it was not
    // stored.
    EXPECT_TRUE(processor.GetKeypoints("Fist", 0).empty());
    EXPECT_FALSE(processor.HasDescriptor("Fist"));
}

TEST_F(HandManifestTest, EmptyPathMeansNoManifestAndAMissingFileFails) {
    HandTrackingManifestProcessor processor;
    EXPECT_TRUE(processor.ParseHandTrackingKeypointsManifest(""));
    // The directory is new for this test and nothing was written to it, so the file cannot exist.
    EXPECT_FALSE(processor.ParseHandTrackingKeypointsManifest((m_dir / "absent.json").string()));
    EXPECT_TRUE(processor.GetDescriptors().empty());
}

// The manifest the server ships: every named key pose, 24 distinct key points
// each (none for NoHand), within a hand's reach of the hand centre.
TEST_F(HandManifestTest, ShippedManifestCoversEveryKeyPose) {
    HandTrackingManifestProcessor processor;
    // ASSERT, because the checks below would mean nothing if the manifest had not loaded.
    ASSERT_TRUE(processor.ParseHandTrackingKeypointsManifest(QV_SOURCE_DATA_DIR "/HandTrackingKeypoints.json"));
    EXPECT_FALSE(HasLogged("", kLogError));
    // NoHand is left out of this list and checked at the end, since it has no points to measure.
    for (const char* name : {"Finger", "Fist", "Pinch", "Thumb", "L", "OpenHand", "Ok", "C", "NoPose"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(processor.HasDescriptor(name));
        // The set drops repeated indexes, so its size counts distinct key points.
        std::set<int32_t> indexes;
        for (const KeypointEntry& point : processor.GetKeypoints(name, 0)) {
            indexes.insert(point.index);
            // Measures the distance from the hand centre, which is the origin after the shift.
            // Checking the left hand is enough, as negating x does not change the length.
            EXPECT_LT(std::sqrt(point.x * point.x + point.y * point.y + point.z * point.z), 0.25f);
        }
        // Together the three checks pin the indexes down: 24 distinct whole numbers with 0 as the
        // lowest and 23 as the highest can only be 0 to 23 without a gap.
        EXPECT_EQ(24u, indexes.size());
        EXPECT_EQ(0, *indexes.begin());
        EXPECT_EQ(23, *indexes.rbegin());
    }
    // NoHand has to be present although it is empty, as the empty list alone would look the same
    // for a missing pose.
    ASSERT_TRUE(processor.HasDescriptor("NoHand"));
    EXPECT_TRUE(processor.GetKeypoints("NoHand", 1).empty());
}

}  // namespace
}  // namespace qv::sd
