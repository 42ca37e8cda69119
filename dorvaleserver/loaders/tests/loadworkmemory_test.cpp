// The loads' work memory against the process's account: which load a wait
// for ever refuses when a later load holds its manifest while it waits for
// an earlier one's clear, and the refusal of a manifest whose text and parse
// together pass the limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include <sparsedeviceevents.pb.h>

#include <utils/jsonutils.h>
#include <utils/workmemoryaccount.h>
#include <utilstestsupport/testwaits.h>

#include <dorvaleloaders/loadermanager.h>

#include <dorvaleloaderstestsupport/heldloads.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::HeldUnzip;
using test::LoaderBench;
using test::OutcomesByPath;
using test::TempDirectory;
using test::WaitForOutcomeOf;
using test::WriteTextFile;

const std::string kRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();

// The process's limit for one test, the one before put back after it.
class ProcessLimit {
public:
    explicit ProcessLimit(int64_t bytes) : m_before(WorkMemoryAccount::Process().GetLimitBytes()) {
        WorkMemoryAccount::Process().SetLimitBytes(bytes);
    }
    ~ProcessLimit() { WorkMemoryAccount::Process().SetLimitBytes(m_before); }
    ProcessLimit(const ProcessLimit&) = delete;
    ProcessLimit& operator=(const ProcessLimit&) = delete;

private:
    int64_t m_before;
};

// A room with no model whose manifest holds a long list of numbers, which
// the room does not read: what its read charges is mostly that list's text
// and its parse.
std::string PaddedRoomManifest() {
    std::string padding;
    for (int i = 0; i < 500000; ++i) {
        padding += i > 0 ? ",1" : "1";
    }
    std::string manifest = test::SimpleRoomManifest({});
    manifest.insert(manifest.size() - 1, ", \"padding\": [" + padding + "]");
    return manifest;
}

// What reading a manifest charges: its text (with the byte after it) and an
// estimate of its parse, charged in steps far below half the text.
struct ManifestCost {
    int64_t textBytes;
    int64_t parseBytes;
};
ManifestCost CostOf(const std::string& manifest) {
    return {static_cast<int64_t>(manifest.size()) + 1,
            JsonDocumentLimits::EstimateParseBytes(ScanJsonText(manifest, {}))};
}

// Class of fault: a later load that holds its manifest while it waits for
// an earlier load's clear, where the account could not see it, got the
// earlier load refused as one that would wait for ever, though it fits the
// limit alone. The earlier room (an archive that clears the scene) is held
// in its unzip while the later one (a manifest that adds to the scene)
// reads its manifest and waits for the clear; let go, the earlier load's
// manifest needs more than the later one leaves. The later load's wait is
// refused, with the contention message, and the earlier room loads.
TEST(LoadWorkMemory, ALaterLoadThatHoldsWhatAnEarlierLoadNeedsIsRefusedNotTheEarlierOne) {
    TempDirectory dir;
    HeldUnzip unzip(dir);
    ASSERT_TRUE(unzip.Ready());
    const std::string manifest = PaddedRoomManifest();
    const std::string earlier = dir.Path("held.room");
    ASSERT_TRUE(test::WriteRoomArchive(earlier, manifest, {}));
    ASSERT_EQ(mkdir(dir.Path("later").c_str(), 0700), 0);
    const std::string later = dir.Path("later/RoomInfo.json");
    ASSERT_TRUE(WriteTextFile(later, manifest));
    // Each load fits alone, and not both: the later one holds its parse.
    const ManifestCost cost = CostOf(manifest);
    const int64_t limit = cost.textBytes + cost.parseBytes + cost.parseBytes / 2;
    ASSERT_GT(cost.parseBytes, int64_t{1} << 20);
    ProcessLimit limitForTest(limit);

    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    loaders.GetUnzipSettings().SetProgram(unzip.Program());
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(earlier, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(unzip.WaitReached());
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(later, &bench.Server(), Uuid(), true, false));
    // The later load has charged its manifest's parse: it holds it until it
    // ends.
    ASSERT_TRUE(test::WaitUntil([&cost] { return WorkMemoryAccount::Process().GetHeldBytes() >= cost.parseBytes; }));
    unzip.Release();

    ASSERT_TRUE(WaitForOutcomeOf(bench.Events(), kRoomEvent, earlier));
    ASSERT_TRUE(WaitForOutcomeOf(bench.Events(), kRoomEvent, later));
    ASSERT_TRUE(bench.WaitIdle());
    const std::map<std::string, bool> outcomes = OutcomesByPath(bench.Events(), kRoomEvent);
    EXPECT_TRUE(outcomes.at(earlier));
    EXPECT_FALSE(outcomes.at(later));
    const std::string errors = loaders.TakeLoadErrors();
    EXPECT_NE(errors.find("Failed to load, a load that waits for an earlier load to clear the scene holds "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" bytes of work memory while the work running at once holds the rest of "
                          "MaxWorkMemoryBytes (" +
                          std::to_string(limit) + ") and waits for more itself"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("needs"), std::string::npos) << errors;
    EXPECT_EQ(WorkMemoryAccount::Process().GetHeldBytes(), 0);
}

// Class of fault: a manifest whose text and parse together pass the limit,
// each within it, was refused on an idle server as if other work held the
// rest, so that loading it again looked worth a try. It is refused as more
// than MaxWorkMemoryBytes, naming the manifest.
TEST(LoadWorkMemory, AManifestWhoseTextAndParseTogetherPassTheLimitIsRefusedAsMoreThanIt) {
    TempDirectory dir;
    const std::string manifest = PaddedRoomManifest();
    const std::string path = dir.Path("RoomInfo.json");
    ASSERT_TRUE(WriteTextFile(path, manifest));
    const ManifestCost cost = CostOf(manifest);
    const int64_t limit = cost.parseBytes + cost.textBytes / 2;
    ASSERT_GE(cost.parseBytes * 2, cost.textBytes);
    ProcessLimit limitForTest(limit);

    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    EXPECT_FALSE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), false, false));
    const std::string errors = loaders.TakeLoadErrors();
    EXPECT_NE(errors.find("Failed to load room " + path + ": the document " + path + " needs "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" bytes of work memory, more than MaxWorkMemoryBytes (" + std::to_string(limit) + ")"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("waits for more itself"), std::string::npos) << errors;
    EXPECT_EQ(WorkMemoryAccount::Process().GetHeldBytes(), 0);
}

}  // namespace
}  // namespace qv
