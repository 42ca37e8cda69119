// The bounds a server reads from its settings: what a manifest's value of
// each kind makes of a bound, the process-wide values a binding hands on and
// puts back, the model-import bounds the import pool reads, and the
// helpers' default on few processors.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <logging/logger.h>
#include <logging/osservices.h>
#include <sparsedevice/requesttexts.h>
#include <utils/jsonutils.h>
#include <utils/workmemoryaccount.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>
#include <dorvalescene/core/inputlimits.h>
#include <gltestsupport/logrecorder.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

struct BoundKey {
    const char* key;
    int64_t defaultValue;  // as the manifest gives it; 0: what the machine gives
    int64_t (InputLimits::*get)() const;
};

const BoundKey kBounds[] = {
    {InputLimits::kMaxRoomElementsKey, InputLimits::kDefaultMaxRoomElements, &InputLimits::GetMaxRoomElements},
    {InputLimits::kMaxImagePixelsKey, InputLimits::kDefaultMaxImagePixels, &InputLimits::GetMaxImagePixels},
    {InputLimits::kMaxLoadTexturePixelsKey, InputLimits::kDefaultMaxLoadTexturePixels,
     &InputLimits::GetMaxLoadTexturePixels},
    {InputLimits::kMaxArchiveBytesKey, InputLimits::kDefaultMaxArchiveBytes, &InputLimits::GetMaxArchiveBytes},
    {InputLimits::kMaxClientTextBytesKey, InputLimits::kDefaultMaxClientTextBytes,
     &InputLimits::GetMaxClientTextBytes},
    {InputLimits::kMaxLoggedTextBytesKey, InputLimits::kDefaultMaxLoggedTextBytes,
     &InputLimits::GetMaxLoggedTextBytes},
    {InputLimits::kModelImportTimeoutMsKey, InputLimits::kDefaultModelImportTimeoutMs,
     &InputLimits::GetModelImportTimeoutMs},
    {InputLimits::kModelImportLoadTimeoutMsKey, InputLimits::kDefaultModelImportLoadTimeoutMs,
     &InputLimits::GetModelImportLoadTimeoutMs},
    {InputLimits::kModelImportHelpersKey, InputLimits::kDefaultModelImportHelpers,
     &InputLimits::GetModelImportHelpers},
    {InputLimits::kModelImportTotalMemoryBytesKey, InputLimits::kDefaultModelImportTotalMemoryBytes,
     &InputLimits::GetModelImportTotalMemoryBytes},
    {InputLimits::kModelImportMaxMemoryBytesKey, InputLimits::kDefaultModelImportMaxMemoryBytes,
     &InputLimits::GetModelImportMaxMemoryBytes},
    {InputLimits::kMaxDocumentValuesKey, InputLimits::kDefaultMaxDocumentValues,
     &InputLimits::GetMaxDocumentValues},
    {InputLimits::kMaxDocumentMemoryBytesKey, InputLimits::kDefaultMaxDocumentMemoryBytes,
     &InputLimits::GetMaxDocumentMemoryBytes},
    {InputLimits::kMaxWorkMemoryBytesKey, InputLimits::kDefaultMaxWorkMemoryBytes,
     &InputLimits::GetMaxWorkMemoryBytes},
    {InputLimits::kMaxViewMemoryBytesKey, InputLimits::kDefaultMaxViewMemoryBytes,
     &InputLimits::GetMaxViewMemoryBytes},
};

// The table above is every bound the limits hold, each once, with its
// default: a bound added without its row fails here, not silently in the
// tests that walk the table. Binding holds each of them and nothing else
// the state has.
TEST(InputLimitsTest, TheTableNamesEveryBoundAndEveryBoundIsHeld) {
    std::set<std::string> listed;
    for (const InputLimits::Bound& bound : InputLimits::Bounds()) {
        SCOPED_TRACE(bound.key);
        EXPECT_TRUE(listed.insert(bound.key).second) << "listed twice";
        const auto row = std::find_if(std::begin(kBounds), std::end(kBounds),
                                      [&](const BoundKey& key) { return bound.key == std::string(key.key); });
        ASSERT_NE(row, std::end(kBounds)) << "no row in this test's table";
        EXPECT_EQ(row->defaultValue, bound.defaultValue);
    }
    EXPECT_EQ(listed.size(), std::size(kBounds));

    cfg::ConfigurationState state;
    state.SetInt64("NotABound", 1);
    InputLimits limits;
    limits.InitSettings(&state);
    for (const std::string& key : listed) {
        EXPECT_TRUE(state.IsHeld(key)) << key;
    }
    EXPECT_FALSE(state.IsHeld("NotABound"));
    limits.ClearSettings();
}

// The values a server hands on to the whole process.
struct ProcessBounds {
    int64_t requestTexts = sd::RequestTextBound::GetMaxBytes();
    size_t loggedTexts = Logger::GetMaxQuotedBytes();
    int64_t documentValues = JsonDocumentLimits::GetMaxValues();
    int64_t documentBytes = JsonDocumentLimits::GetMaxMemoryBytes();
    int64_t workMemoryBytes = WorkMemoryAccount::Process().GetLimitBytes();

    bool operator==(const ProcessBounds&) const = default;
};

cfg::Variant Value(const std::function<void(cfg::Variant&)>& set) {
    cfg::Variant value;
    set(value);
    return value;
}

// Class of fault: numbers read as another type (-1 read as 2^64 - 1, the
// text "100" as a number, a float past every integer). Each bound, each kind
// of value a manifest may give it: only a positive integer is a bound (the
// largest one too, or the most a bound may be where it has one, with a
// warning: the helpers' count past 64 and their memory past 2^48 meant
// nothing, and helpers + 8 overflowed near the largest); anything else
// leaves the default, with a warning naming the setting and the value (but
// 0 where the default is 0, the machine's value, which it asks for). The
// process's values are as they were after.
TEST(InputLimitsTest, AManifestValueIsABoundOnlyWhenItIsAPositiveInteger) {
    const ProcessBounds before;
    struct Case {
        const char* label;
        cfg::Variant value;
        bool used;
    };
    const Case cases[] = {
        {"7", Value([](cfg::Variant& v) { v.set_int_value(7); }), true},
        {"2^63 - 1", Value([](cfg::Variant& v) { v.set_int_value(INT64_MAX); }), true},
        {"0", Value([](cfg::Variant& v) { v.set_int_value(0); }), false},
        {"-1", Value([](cfg::Variant& v) { v.set_int_value(-1); }), false},
        {"-2^63", Value([](cfg::Variant& v) { v.set_int_value(INT64_MIN); }), false},
        {"the text 100", Value([](cfg::Variant& v) { v.set_string_value("100"); }), false},
        {"2^64 as a float", Value([](cfg::Variant& v) { v.set_float_value(1.8446744e19f); }), false},
        {"a boolean", Value([](cfg::Variant& v) { v.set_bool_value(true); }), false},
    };
    for (const BoundKey& bound : kBounds) {
        const int64_t fallback = (InputLimits().*bound.get)();
        const auto listed = std::find_if(InputLimits::Bounds().begin(), InputLimits::Bounds().end(),
                                         [&bound](const InputLimits::Bound& entry) {
                                             return std::string(entry.key) == bound.key;
                                         });
        ASSERT_NE(listed, InputLimits::Bounds().end());
        const int64_t most = listed->most;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << bound.key << " = " << c.label);
            cfg::ConfigurationState state;
            state.SetValue(bound.key, c.value);
            test::LogRecorder log(kLogWarning);
            InputLimits limits;
            limits.InitSettings(&state);
            EXPECT_EQ((limits.*bound.get)(), c.used ? std::min(c.value.int_value(), most) : fallback);
            const bool asksDefault = bound.defaultValue == 0 && c.value.has_int_value() && c.value.int_value() == 0;
            const bool pastMost = c.used && c.value.int_value() > most;
            EXPECT_EQ(log.Count(std::string(bound.key) + " is "), (c.used && !pastMost) || asksDefault ? 0u : 1u);
            EXPECT_EQ(log.Count(std::string(bound.key) + " is " + std::to_string(c.value.int_value()) +
                                ", more than the most it may be; the bound is " + std::to_string(most)),
                      pastMost ? 1u : 0u);
            limits.ClearSettings();
        }
    }
    EXPECT_TRUE(ProcessBounds() == before);
}

// The folders every model's asset pack holds are the user's as the bounds
// are: declared empty in the manifest, held on the state (no client adds
// one), followed when set (a list, or one text), each made lexically
// absolute. Each folder that adds nothing gets a line naming it when the
// value is read: a relative one and one that can be no pack (the home
// folder, a folder every user may write) are left out, one that cannot be
// opened yet is kept (it adds itself once it can); a value of another kind
// adds none. The pool reads them with its settings.
TEST(InputLimitsTest, TheModelAssetFoldersAreHeldAbsoluteFolders) {
    std::ifstream in(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
    Json::Value manifest;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &manifest, nullptr));
    const char* key = InputLimits::kModelAssetFoldersKey;
    EXPECT_EQ(manifest["ConfigurationProperties"][key]["Type"].asString(), "stringList");
    EXPECT_EQ(manifest["ConfigurationProperties"][key]["Default"], Json::Value(Json::arrayValue));
    EXPECT_EQ(manifest["ConfigurationSettings"][key], Json::Value(Json::arrayValue));
    test::TempDirectory directory;
    for (const char* folder : {"packs", "packs/wood", "packs/metal", "everyone"}) {
        ASSERT_EQ(mkdir(directory.Path(folder).c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(chmod(directory.Path("everyone").c_str(), 01777), 0);
    const std::string packs = directory.Path("packs");
    const std::string home = GetHomeDirectory();
    struct Case {
        const char* label;
        cfg::Variant value;
        std::vector<std::string> folders;
        // The lines, each by a part of it.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"absent", cfg::Variant(), {}, {}},
        {"a list", Value([&](cfg::Variant& v) {
             v.mutable_string_list()->add_values(packs + "/wood/");
             v.mutable_string_list()->add_values("relative/folder");
             v.mutable_string_list()->add_values(packs + "/./stone/../metal");
         }),
         {packs + "/wood", packs + "/metal"},
         {"ModelAssetFolders names \"relative/folder\", not an absolute folder; it is left out"}},
        {"one text", Value([&](cfg::Variant& v) { v.set_string_value(packs + "/wood"); }), {packs + "/wood"}, {}},
        {"a number", Value([](cfg::Variant& v) { v.set_int_value(7); }), {}, {"ModelAssetFolders is 7, not a list of folders"}},
        {"folders that can be no pack", Value([&](cfg::Variant& v) {
             v.mutable_string_list()->add_values(home);
             v.mutable_string_list()->add_values(directory.Path("everyone"));
             v.mutable_string_list()->add_values(packs + "/wood");
         }),
         {packs + "/wood"},
         {"ModelAssetFolders names \"" + home +
              "\", which is a home folder, which holds more than one asset pack; it is left out",
          "ModelAssetFolders names \"" + directory.Path("everyone") +
              "\", which is a folder every user may write, which holds more than one asset pack; it is left out"}},
        {"a folder not there yet", Value([&](cfg::Variant& v) { v.set_string_value(packs + "/later"); }),
         {packs + "/later"},
         {"ModelAssetFolders names \"" + packs +
          "/later\", which cannot be opened now (No such file or directory): it adds nothing to a model's asset pack "
          "until it can"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cfg::ConfigurationState state;
        if (c.value.value_case() != cfg::Variant::VALUE_NOT_SET) {
            state.SetValue(key, c.value);
        }
        test::LogRecorder log(kLogWarning);
        InputLimits limits;
        limits.InitSettings(&state);
        EXPECT_TRUE(state.IsHeld(key));
        std::vector<std::string> folders = limits.GetModelAssetFolders();
        for (std::string& folder : folders) {
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();
            }
        }
        EXPECT_EQ(folders, c.folders);
        EXPECT_EQ(limits.GetModelImportSettings().assetFolders, limits.GetModelAssetFolders());
        EXPECT_EQ(log.Count(std::string(key) + " "), c.lines.size());
        for (const std::string& line : c.lines) {
            EXPECT_EQ(log.Count(line), 1u) << line;
        }
        limits.ClearSettings();
    }
}

// Class of fault: a test helper that bound a server's limits left the
// logger's text bound lowered for every later test of its program (whose
// refusal texts were then cut twice). A binding hands its values on to the
// process and puts back what was there when it ends: cleared, destroyed
// while bound, or bound twice first.
TEST(InputLimitsTest, ABindingPutsBackWhatItHandedOnToTheProcess) {
    const ProcessBounds before;
    cfg::ConfigurationState state;
    state.SetInt64(InputLimits::kMaxClientTextBytesKey, 100);
    state.SetInt64(InputLimits::kMaxLoggedTextBytesKey, 50);
    state.SetInt64(InputLimits::kMaxDocumentValuesKey, 1000);
    state.SetInt64(InputLimits::kMaxDocumentMemoryBytesKey, 4096);
    state.SetInt64(InputLimits::kMaxWorkMemoryBytesKey, 8192);
    const ProcessBounds bound{100, 50, 1000, 4096, 8192};
    const std::pair<const char*, std::function<void(InputLimits&)>> ends[] = {
        {"cleared", [](InputLimits& limits) { limits.ClearSettings(); }},
        {"destroyed", [](InputLimits&) {}},
        {"bound twice, then cleared",
         [&state](InputLimits& limits) {
             limits.InitSettings(&state);
             limits.ClearSettings();
         }},
    };
    for (const auto& [label, end] : ends) {
        SCOPED_TRACE(label);
        {
            InputLimits limits;
            limits.InitSettings(&state);
            EXPECT_TRUE(ProcessBounds() == bound);
            end(limits);
        }
        EXPECT_TRUE(ProcessBounds() == before);
    }
}

// The bounds are settings of the server device: declared with their
// defaults in its manifest, followed when set (a 64-bit value included), and
// a value that is not positive leaves the default, which for the helpers'
// count and memory is what the machine gives.
TEST(InputLimitsTest, TheModelImportLimitsAreServerSettingsWithTheirDefaults) {
    std::ifstream in(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
    Json::Value manifest;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &manifest, nullptr));
    cfg::ConfigurationState state;
    InputLimits limits;
    const int64_t machineHelpers = InputLimits::MachineModelImportHelpers();
    const int64_t machineMemory = InputLimits::MachineModelImportTotalMemoryBytes();
    EXPECT_GE(machineHelpers, 2);
    EXPECT_GT(machineMemory, 0);
    const struct {
        const char* key;
        int64_t declared;   // in the manifest
        int64_t effective;  // what the getter gives for it
        int64_t (InputLimits::*get)() const;
    } settings[] = {
        {InputLimits::kModelImportTimeoutMsKey, InputLimits::kDefaultModelImportTimeoutMs,
         InputLimits::kDefaultModelImportTimeoutMs, &InputLimits::GetModelImportTimeoutMs},
        {InputLimits::kModelImportLoadTimeoutMsKey, InputLimits::kDefaultModelImportLoadTimeoutMs,
         InputLimits::kDefaultModelImportLoadTimeoutMs, &InputLimits::GetModelImportLoadTimeoutMs},
        {InputLimits::kModelImportHelpersKey, InputLimits::kDefaultModelImportHelpers, machineHelpers,
         &InputLimits::GetModelImportHelpers},
        {InputLimits::kModelImportTotalMemoryBytesKey, InputLimits::kDefaultModelImportTotalMemoryBytes,
         machineMemory, &InputLimits::GetModelImportTotalMemoryBytes},
        {InputLimits::kModelImportMaxMemoryBytesKey, InputLimits::kDefaultModelImportMaxMemoryBytes,
         std::max<int64_t>(1, machineMemory / machineHelpers), &InputLimits::GetModelImportMaxMemoryBytes},
    };
    limits.InitSettings(&state);
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.key);
        EXPECT_EQ(manifest["ConfigurationProperties"][setting.key]["Default"].asInt64(), setting.declared);
        EXPECT_EQ(manifest["ConfigurationSettings"][setting.key].asInt64(), setting.declared);
        EXPECT_EQ((limits.*setting.get)(), setting.effective);
        // The helpers' count has a most of its own (another test's case).
        const int64_t asked = setting.key == std::string(InputLimits::kModelImportHelpersKey)
                                  ? ModelImportPool::kMaxHelpers
                                  : (int64_t{1} << 34) + 1;
        state.SetInt64(setting.key, asked);
        EXPECT_EQ((limits.*setting.get)(), asked);
        state.SetInt64(setting.key, 0);
        EXPECT_EQ((limits.*setting.get)(), setting.effective);
    }
    // The one helper's memory follows the total and the count while it is
    // not set itself: the total's share of the three helpers the loads
    // share, what it was before the pool added helpers for waiting loads
    // (those take a smaller share of their own).
    state.SetInt64(InputLimits::kModelImportTotalMemoryBytesKey, int64_t{11} << 30);
    state.SetInt64(InputLimits::kModelImportHelpersKey, 3);
    ASSERT_EQ(ModelImportPool::MostHelpers(3), 3 + ModelImportPool::kExtraHelpers);
    const int64_t share = (int64_t{11} << 30) / 3;
    EXPECT_EQ(limits.GetModelImportMaxMemoryBytes(), share);
    const ModelImportSettings pool = limits.GetModelImportSettings();
    EXPECT_EQ(pool.helpers, 3);
    EXPECT_EQ(pool.totalMemoryBytes, int64_t{11} << 30);
    EXPECT_EQ(pool.helperMemoryBytes, share);
    // One helper asked for: it takes the whole total.
    state.SetInt64(InputLimits::kModelImportHelpersKey, 1);
    EXPECT_EQ(limits.GetModelImportMaxMemoryBytes(), int64_t{11} << 30);
    state.SetInt64(InputLimits::kModelImportHelpersKey, 3);
    EXPECT_EQ(pool.maxElements, limits.GetMaxRoomElements());
    limits.ClearSettings();
}

// Class of fault: the helpers added for waiting loads shrank every helper's
// default memory to the total over the helpers and eight: a real OBJ of
// 29.5 MB that loaded with the defaults before was refused, at 1,004 MiB on
// a machine of 8 processors and 23.5 GiB and at 409 MiB on one of 2 and
// 8 GiB. The defaults from what a machine gives, machine by machine: each
// helper's memory is the total's share of the helpers the loads share, as
// it was before; the helpers added take at most a sixteenth of the total
// each, half of it together, so all of them stay within one and a half
// totals; and a count past any sense neither overflows nor leaves a share
// of a few kilobytes.
TEST(InputLimitsTest, EachHelpersDefaultMemoryIsTheTotalsShareOfTheHelpersTheLoadsShare) {
    constexpr int64_t kGiB = int64_t{1} << 30;
    struct Case {
        const char* label;
        int64_t processors;
        int64_t machineBytes;
        int64_t helpers;          // the default
        int64_t helperBytes;      // the default
        int64_t extraHelperBytes;
    };
    const Case cases[] = {
        {"2 processors, 8 GiB", 2, 8 * kGiB, 2, 2 * kGiB, kGiB / 4},
        {"8 processors, 23.5 GiB", 8, 47 * kGiB / 2, 4, 47 * kGiB / 16, 47 * kGiB / 64},
        {"1 processor, 2 GiB", 1, 2 * kGiB, 2, kGiB / 2, kGiB / 16},
        {"1024 processors, 4 TiB", 1024, 4096 * kGiB, ModelImportPool::kMaxHelpers, 32 * kGiB, 128 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int64_t helpers = InputLimits::ModelImportHelpersFor(c.processors);
        const int64_t total = InputLimits::ModelImportTotalMemoryBytesFor(c.machineBytes);
        const int64_t each = InputLimits::ModelImportMaxMemoryBytesFor(total, helpers);
        EXPECT_EQ(helpers, c.helpers);
        EXPECT_EQ(total, c.machineBytes / 2);
        EXPECT_EQ(each, c.helperBytes);
        // The helpers the pool adds beside them.
        ModelImportSettings read;
        read.helpers = helpers;
        read.totalMemoryBytes = total;
        read.helperMemoryBytes = each;
        const int64_t extra = ModelImportPool::ExtraHelperMemoryBytes(read);
        EXPECT_EQ(extra, std::min(each, c.extraHelperBytes));
        EXPECT_LE(helpers * each + ModelImportPool::kExtraHelpers * extra, total + total / 2);
    }
    // Past any sense: the most the pool runs stays a count, and a share
    // stays a share of 64 helpers.
    EXPECT_EQ(ModelImportPool::MostHelpers(INT64_MAX), ModelImportPool::kMaxHelpers + ModelImportPool::kExtraHelpers);
    EXPECT_EQ(ModelImportPool::MostHelpers(1), 1);
    cfg::ConfigurationState state;
    InputLimits limits;
    limits.InitSettings(&state);
    state.SetInt64(InputLimits::kModelImportTotalMemoryBytesKey, 8 * kGiB);
    state.SetInt64(InputLimits::kModelImportHelpersKey, 1000000);
    EXPECT_EQ(limits.GetModelImportHelpers(), ModelImportPool::kMaxHelpers);
    EXPECT_EQ(limits.GetModelImportMaxMemoryBytes(), 8 * kGiB / ModelImportPool::kMaxHelpers);
    limits.ClearSettings();
}

// Class of fault: the helpers' default was half the processors of the
// server's affinity, so one to three processors gave one helper, and one
// client's import held every other client's. On a thread of one, two and
// three processors the default is two, and a pool of that count imports
// another load's model while one load's imports hang.
TEST(InputLimitsTest, FewProcessorsGiveTwoHelpersOfWhichAHungLoadHoldsOne) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            processors.push_back(cpu);
        }
    }
    test::TempDirectory directory;
    ASSERT_TRUE(test::WriteTextFile(directory.Path("cube.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    ASSERT_TRUE(test::WriteTextFile(directory.Path("probe-hang.obj"), "v 0 0 0\n"));
    for (size_t count : {size_t{1}, size_t{2}, size_t{3}}) {
        SCOPED_TRACE(count);
        if (processors.size() < count) {
            continue;  // this machine gives fewer
        }
        int64_t helpers = 0;
        std::thread([&] {
            cpu_set_t few;
            CPU_ZERO(&few);
            for (size_t i = 0; i < count; ++i) {
                CPU_SET(processors[i], &few);
            }
            ASSERT_EQ(sched_setaffinity(0, sizeof(few), &few), 0);
            helpers = InputLimits::ModelImportHelpersForAffinity();
        }).join();
        EXPECT_EQ(helpers, 2);

        const std::shared_ptr<ModelImportPool> pool = ModelImportPool::Create([helpers] {
            ModelImportSettings settings;
            settings.helpers = helpers;
            return settings;
        });
        pool->SetHelperPath(test::ProbeHelperPath());
        auto hanging = std::make_shared<LoadImportAccount>();
        std::vector<std::future<bool>> hung;
        std::future<std::string> cube;
        // The hung imports end only when their load is over: closed before
        // the futures' ends wait for them, also when a check below fails.
        struct CloseOnExit {
            std::shared_ptr<LoadImportAccount> account;
            ~CloseOnExit() { account->Close(); }
        } closeHanging{hanging};
        for (int i = 0; i < 2; ++i) {
            hung.push_back(std::async(std::launch::async, [&] {
                LoadImportAccount::Scope scope(hanging);
                std::string error;
                return pool->Import(directory.Path("probe-hang.obj"), error) != nullptr;
            }));
        }
        ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().helpersRunning >= 1; }));
        cube = std::async(std::launch::async, [&] {
            LoadImportAccount::Scope scope(std::make_shared<LoadImportAccount>());
            std::string error;
            return pool->Import(directory.Path("cube.obj"), error) ? std::string("imported") : error;
        });
        ASSERT_EQ(cube.wait_for(std::chrono::milliseconds(test::ScaledWaitMs(20000))), std::future_status::ready);
        EXPECT_EQ(cube.get(), "imported");
        hanging->Close();
        for (auto& outcome : hung) {
            EXPECT_FALSE(outcome.get());
        }
    }
}

}  // namespace
}  // namespace qv
