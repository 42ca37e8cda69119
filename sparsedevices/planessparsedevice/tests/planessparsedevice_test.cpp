// The planes device through the hub: the kind's own answers, the polling of
// the active queries by tracker and result, and the query's debug line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <devicekind/kindtestsupport.h>
#include <planessparsedevice/planescommandhandler.h>
#include <planessparsedevice/planessparsedevice.h>

#include "planes.pb.h"

namespace qv::sd {
namespace {

using test::KindClient;
using test::KindRunner;

// Runs the planes device with either its default parts or a serializer whose poll results are
// scripted, and checks its answers, its log and its set of active queries. The fixture starts the
// device through a runner, and the tests reach the device's state through the runner's Run.
// Requests go through a separate client, as a real caller's would. The last test needs no device
// and checks the flag and query texts directly.
constexpr const char* kDeviceName = "PlanesUnderTest";

// Answers each query's polls with the values scripted for its handle (1 when
// none is left) and records the polls in order. Device thread only.
class ScriptedSerializer : public PlanesSerializer {
public:
    std::map<uint64_t, std::vector<int>> script;
    std::vector<uint64_t> polled;
    std::vector<int64_t> trackers;

    // Records the call before looking at the script, so polls that stay pending are counted too. A
    // handle without a script gets an empty one from operator[] and stays pending.
    int PollForPlanes(int64_t tracker, uint64_t query, const PlanesQueryRecord& record, uint32_t& count) override {
        polled.push_back(query);
        trackers.push_back(tracker);
        // The record's maxResults doubles as the plane count, which lets a test tell from the log
        // which record was polled.
        count = record.maxResults;
        std::vector<int>& values = script[query];
        if (values.empty()) {
            return kPending;
        }
        const int value = values.front();
        values.erase(values.begin());
        return value;
    }
};

// Each test query gets its own maxResults as a mark; the other fields keep the record's defaults.
PlanesQueryRecord Record(uint32_t maxResults) {
    PlanesQueryRecord record;
    record.flags = kPlanesQueryAllOrientations;
    record.maxResults = maxResults;
    return record;
}

class PlanesDeviceTest : public test::KindTest {
protected:
    // The handler is passed as null, so the device falls back on the kind's own. An ASSERT here
    // leaves only this helper, not the test that called it.
    void Start(std::unique_ptr<PlanesSerializer> serializer) {
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("PlanesSparseDevice.json", kDeviceName),
                                   std::unique_ptr<PlanesCommandHandler>(), std::move(serializer)));
        m_requests = std::make_unique<KindClient>(*m_client, kDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    // The request client was built on the fixture's m_client, so it goes first, then the device,
    // and the base fixture last.
    void TearDown() override {
        m_requests.reset();
        m_runner.Stop();
        KindTest::TearDown();
    }
    // Takes the device's copy of the map and returns its handles in ascending order.
    std::vector<uint64_t> ActiveHandles() {
        std::vector<uint64_t> handles;
        for (const auto& [handle, query] :
             m_runner.Run([](PlanesSparseDevice& device) { return device.GetActiveQueries(); })) {
            handles.push_back(handle);
        }
        return handles;
    }

    KindRunner<PlanesSparseDevice> m_runner;
    std::unique_ptr<KindClient> m_requests;
};

// The null serializer makes the device use its default one. The requests must be complete to get
// as far as the handler, which is why even zero values are set explicitly below: a required field
// counts as present only once it is set.
TEST_F(PlanesDeviceTest, TheKindsOwnHandlerAnswersNotImplementedAndRefusesAnUndecodableQuery) {
    Start(nullptr);
    QVPlanesDestroy destroy;
    destroy.mutable_tracker_handle()->set_handle(7);
    QVPlanesQueryBegin begin;
    QVPlanesQuery* query = begin.mutable_query();
    query->set_flags(kPlanesQueryAllOrientations);
    for (math::QVVec3f* v : {query->mutable_bounds_center(), query->mutable_bounds_extents()}) {
        v->set_x(1.0f);
        v->set_y(1.0f);
        v->set_z(1.0f);
    }
    query->mutable_bounds_rotation()->set_x(0.0f);
    query->mutable_bounds_rotation()->set_y(0.0f);
    query->mutable_bounds_rotation()->set_z(0.0f);
    query->mutable_bounds_rotation()->set_w(1.0f);
    query->set_max_results(5);
    query->set_min_hole_size(0.0f);
    query->set_min_plane_area(0.0f);
    const struct {
        const google::protobuf::MessageLite* request;
        const char* handler;
    } cases[] = {
        {&QVPlanesCreate::default_instance(), "OnQVPlanesCreate"},
        {&begin, "OnQVPlanesQueryBegin"},
        {&destroy, "OnQVPlanesDestroy"},
    };
    // The error text carries the name the handler passed to NotImplemented, so this also shows
    // that each request type is bound to the right handler.
    for (const auto& c : cases) {
        EXPECT_EQ(m_requests->ErrorOf(*c.request), std::string("Command [ ") + c.handler + " ] is not implemented.");
    }

    // A query lacking a required field never reaches the handler.
    query->clear_min_plane_area();
    // This is the same message that reached the handler above, now short of one field, so the
    // different answer comes from decoding alone.
    EXPECT_EQ(m_requests->ErrorOf(begin), "failed to decode message: command type: qv.sd.QVPlanesQueryBegin");
}

TEST_F(PlanesDeviceTest, QueriesArePolledInHandleOrderUntilTheyFinishAndNotWithoutATracker) {
    const int verbosity = Logger::Get().SetVerbosity(kLogVerbose);
    auto owned = std::make_unique<ScriptedSerializer>();
    ScriptedSerializer* serializer = owned.get();
    // 3: pending, then done; 5: failed at once; 9: pending twice, then done.
    serializer->script = {{3, {1, 0}}, {5, {4}}, {9, {1, 1, 0}}};
    Start(std::move(owned));

    // Without a tracker the queries go unpolled.
    EXPECT_TRUE(m_runner.Run([](PlanesSparseDevice& device) { return device.AddActiveQuery(3, Record(2)); }));
    // One pass without a tracker drops the query from the map altogether, so handle 3 is free to
    // be added again below.
    m_runner.WaitPasses(1);
    EXPECT_TRUE(ActiveHandles().empty());

    // The tracker is set in the same call that adds the queries; otherwise a pass in between could
    // clear them. They are added as 9, 3, 5 to show that polling follows the handle and not the
    // order of arrival.
    const auto added = m_runner.Run([](PlanesSparseDevice& device) {
        device.SetTrackerHandle(7);
        return std::vector<bool>{device.AddActiveQuery(9, Record(1)), device.AddActiveQuery(3, Record(2)),
                                 device.AddActiveQuery(5, Record(3)), device.AddActiveQuery(3, Record(4)),
                                 device.AddActiveQuery(PlanesSparseDevice::kInvalidQueryHandle, Record(5))};
    });
    EXPECT_EQ(added, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_TRUE(HasLogged("Failed to add planes request, handle already in the map."));
    EXPECT_TRUE(HasLogged("Failed to add planes request, invalid handle."));
    // Three passes do the work: the first polls 3, 5 and 9, the second 3 and 9, the third 9 alone.
    // The fourth would show up as an extra poll if a finished query were still active.
    m_runner.WaitPasses(4);
    EXPECT_TRUE(ActiveHandles().empty());

    // Read through Run because the device's thread writes the list. The raw pointer stays valid as
    // long as the device, which owns the serializer, is running.
    const auto polls = m_runner.Run([serializer](PlanesSparseDevice&) { return serializer->polled; });
    EXPECT_EQ(polls, (std::vector<uint64_t>{3, 5, 9, 3, 9, 9}));
    const auto trackers = m_runner.Run([serializer](PlanesSparseDevice&) { return serializer->trackers; });
    // Each of the six polls must carry tracker 7, the value set above.
    EXPECT_EQ(trackers, std::vector<int64_t>(polls.size(), 7));
    // The duplicate did not replace the first query (2 planes for handle 3).
    EXPECT_TRUE(HasLogged("Plane result QVResult_Ok (2) from query with parameters "
                              "[QVPlanesQueryFlag_AllOrientations, c: <0.00,0.00,0.00>"));
    EXPECT_TRUE(HasLogged("Deleting planes request [5]"));
    EXPECT_FALSE(HasLogged("Plane result Failure")) << "a failed poll is the serializer's to report";
    Logger::Get().SetVerbosity(verbosity);
}

// The property names a channel that does not exist, so Init finds no producer and Start fails. The
// logged text holds the property's name, not the value "Missing".
TEST_F(PlanesDeviceTest, WithoutItsPlanesChannelTheDeviceDoesNotStart) {
    ManifestProcessor::ManifestData data = LoadDataManifest("PlanesSparseDevice.json", "PlanesWithoutChannel");
    data.configurationState.SetString("PlanesDataChannel", "Missing");
    KindRunner<PlanesSparseDevice> runner;
    EXPECT_FALSE(runner.Start(data));
    EXPECT_TRUE(HasLogged("Failed to find planes data channel property PlanesDataChannel", kLogError));
}

// The cases cover no flags, members without their full group, whole groups, and a bit without a
// name: in 0x2B4 the bit 0x200 matches no entry and is left out of the text.
TEST(PlanesQueryRecordTest, TheDebugLineNamesTheFlagsWithTheirShortcuts) {
    const struct {
        uint32_t flags;
        const char* names;
    } cases[] = {
        {0x0, ""},
        {0x3, "QVPlanesQueryFlag_Vertical | QVPlanesQueryFlag_Horizontal"},
        {0x7, "QVPlanesQueryFlag_AllOrientations"},
        {0x1C8, "QVPlanesQueryFlag_OrientToGravity | QVPlanesQueryFlag_Semantic_All"},
        {0x2B4,
         "QVPlanesQueryFlag_Arbitrary | QVPlanesQueryFlag_PreferInner | QVPlanesQueryFlag_IgnoreHoles | "
         "QVPlanesQueryFlag_Semantic_Floor"},
        {0x140, "QVPlanesQueryFlag_Semantic_Ceiling | QVPlanesQueryFlag_Semantic_Wall"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribePlanesQueryFlags(c.flags), c.names) << std::hex << c.flags;
    }

    PlanesQueryRecord query;
    query.flags = 0x3;
    query.center = {1.0f, 0.0f, -2.0f};
    query.extents = {4.0f, 4.0f, 4.0f};
    query.maxResults = 10;
    query.minPlaneArea = 0.5f;
    EXPECT_EQ(DescribePlanesQueryResult(query, 0, 2),
              "Plane result QVResult_Ok (2) from query with parameters [QVPlanesQueryFlag_Vertical | "
              "QVPlanesQueryFlag_Horizontal, c: <1.00,0.00,-2.00>, r: <0.00,0.00,0.00,1.00>, e: <4.00,4.00,4.00>, "
              "m: 10, h: 0.00, a: 0.50]\n");
    // The first 29 characters end right after "QVResult_Pending", so a count printed behind it
    // would go unnoticed here; the failure check below takes 25, up to the space after "(4)".
    EXPECT_EQ(DescribePlanesQueryResult(query, 1, 0).substr(0, 29), "Plane result QVResult_Pending");
    EXPECT_EQ(DescribePlanesQueryResult(query, 4, 0).substr(0, 25), "Plane result Failure (4) ");
}

}  // namespace
}  // namespace qv::sd
