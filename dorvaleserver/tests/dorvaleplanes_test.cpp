// The server's answers to the platform's planes calls and the events its
// serializer publishes: the event built from a query's results, and the
// handler and serializer on a planes device on an in-process hub, the test's
// thread running the scene's frames as the main thread does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "channels.pb.h"
#include "planes.pb.h"

#include <devicekind/kindtestsupport.h>
#include <planessparsedevice/planessparsedevice.h>

#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvaleserver/serializers/dorvaleplanesserializer.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::PlanesSparseDevice;
using sd::test::ChannelWatcher;
using sd::test::KindClient;
using sd::test::KindRunner;
using Handler = DorvalePlanesCommandHandler;
using PlanarData = CoPlanarFeature::PlanarData;

// What a refused query carries in place of a handle.
constexpr uint64_t kInvalidHandle = PlanesSparseDevice::kInvalidQueryHandle;

// Five planes as a tracker hands them over, largest first: ids 1 to 5,
// the first a floor, the second a wall, the others without semantic bits.
std::vector<PlanarData> FivePlanes() {
    // Widths run 5, 4, 3, 2, 1 with a height of 1, so the areas fall with the index. The x
    // position is the index too, so a plane in an event can be traced back to its entry: id 2 has
    // width 4 and x = 1.
    std::vector<PlanarData> planes(5);
    for (size_t i = 0; i < planes.size(); ++i) {
        planes[i].id = i + 1;
        planes[i].valid = true;
        planes[i].type = kPlaneHorizontal;
        planes[i].width = 5.0f - static_cast<float>(i);
        planes[i].height = 1.0f;
        planes[i].position = {static_cast<float>(i), 0.0f, 0.0f};
    }
    planes[0].flags = kPlaneSemanticFloor;
    planes[1].type = kPlaneVertical;
    planes[1].flags = kPlaneSemanticWall;
    return planes;
}

// Keeps the event's order, so comparing with a list checks both which planes were chosen and how
// they are sorted.
std::vector<uint64_t> Ids(const ch::PlaneDataEvent& event) {
    std::vector<uint64_t> ids;
    for (const auto& plane : event.planes()) {
        ids.push_back(plane.id().handle());
    }
    return ids;
}

// Runs parallel to Ids: entry i of both belongs to the same plane.
std::vector<uint32_t> Flags(const ch::PlaneDataEvent& event) {
    std::vector<uint32_t> flags;
    for (const auto& plane : event.planes()) {
        flags.push_back(plane.flags());
    }
    return flags;
}

// Needs no hub or device, because these tests call the serializer's static FillPlaneDataEvent
// directly.
class PlanesEventTest : public ::testing::Test {};

// Each case gives the same five planes to the function and changes only the two maximums and the
// query's flags.
TEST_F(PlanesEventTest, TheMaximumsCapThePlanesAndTheQueryFlagsChooseEachPlanesFlags) {
    const struct {
        // The smaller of this and maxResults decides: 20 and 3 give three planes, 3 and 10 also
        // give three, 20 and 5 give all five.
        int32_t processMax;
        uint32_t queryFlags;
        uint32_t maxResults;
        std::vector<uint64_t> ids;
        // Plane 2 shows the choice. It is a vertical wall: with 0x1C7, which includes 0x100, it
        // gets 0x100 alone; with 0x80 | 0x10 the wall bit is not asked for, so it gets its
        // orientation 0x1 plus 0x10, which is 0x11. Plane 1 keeps 0x80 in both and ends as 0x80
        // and 0x90.
        std::vector<uint32_t> flags;
    } cases[] = {
        // Nothing asked for: an event without planes.
        {20, 0x1C7, 0, {}, {}},
        // The three largest, the query's semantic bits naming floor and wall.
        {20, 0x1C7, 3, {1, 2, 3}, {0x80, 0x100, 0x2}},
        // The process-wide maximum caps a larger request.
        {3, 0x1C7, 10, {1, 2, 3}, {0x80, 0x100, 0x2}},
        // Semantic bits the query does not name give way to the orientation;
        // prefer-inner is added to every plane.
        {20, 0x80 | 0x10, 5, {1, 2, 3, 4, 5}, {0x90, 0x11, 0x12, 0x12, 0x12}},
    };
    for (const auto& c : cases) {
        sd::PlanesQueryRecord query;
        query.flags = c.queryFlags;
        query.maxResults = c.maxResults;
        ch::PlaneDataEvent event;
        const uint32_t count =
            DorvalePlanesSerializer::FillPlaneDataEvent(42, FivePlanes(), query, c.processMax, event);
        SCOPED_TRACE(testing::Message() << "max " << c.maxResults << " of " << c.processMax);
        // All required fields must be set even when the event has no planes, or it could not be
        // serialized normally.
        EXPECT_TRUE(event.IsInitialized());
        EXPECT_EQ(event.result_code(), 0u);
        // The first argument, 42, is the query's handle and comes back in the event, which is how
        // a client matches the event to its query.
        EXPECT_EQ(event.query_handle().handle(), 42u);
        EXPECT_EQ(count, c.ids.size());
        EXPECT_EQ(Ids(event), c.ids);
        EXPECT_EQ(Flags(event), c.flags);
        EXPECT_EQ(event.boundaries_size(), 0) << "no boundaries without the boundaries bit";
    }
    // The same planes again, now with the boundaries bit and a maximum of 2, to see that boundary
    // lists follow the capped planes and not all five.
    sd::PlanesQueryRecord query;
    query.flags = 0x7 | sd::kPlanesQueryBoundaries;
    query.maxResults = 2;
    ch::PlaneDataEvent event;
    DorvalePlanesSerializer::FillPlaneDataEvent(42, FivePlanes(), query, 20, event);
    ASSERT_EQ(event.boundaries_size(), 2) << "one boundary list per plane in the event";
    EXPECT_EQ(event.boundaries(0).id().handle(), 1u);
    EXPECT_EQ(event.boundaries(1).id().handle(), 2u);
    // The list is present though empty, so a reader can pair planes and boundary lists by index.
    EXPECT_EQ(event.boundaries(0).boundaries_size(), 0) << "a plane without boundary records";
    EXPECT_FLOAT_EQ(event.planes(1).position().x(), 1.0f);
    EXPECT_FLOAT_EQ(event.planes(1).width(), 4.0f);
}

TEST_F(PlanesEventTest, AnOutlineComesOutReversedAndRotatedItsHolesInOrder) {
    qv::test::SensedScene scene;
    // A 3 x 3 floor square with a 1 x 1 hole in its middle, eight triangles;
    // and a plain square whose node goes before the event is made.
    const std::vector<glm::vec3> ring = {{0, 0, 0}, {0, 0, 3}, {3, 0, 3}, {3, 0, 0},
                                         {1, 0, 1}, {1, 0, 2}, {2, 0, 2}, {2, 0, 1}};
    // Vertices 0 to 3 are the outer ring and 4 to 7 the hole. Each side of the frame is two
    // triangles, such as 0, 1, 5 and 0, 5, 4, and no triangle covers the middle.
    auto framed = test::MakeMeshNode(&scene, "framed", ring,
                                     {{0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7}});
    auto square = test::MakeMeshNode(&scene, "square", {{5, 0, 0}, {5, 0, 1}, {6, 0, 1}, {6, 0, 0}},
                                     {{0, 1, 2, 0, 2, 3}});
    // Both nodes are put in the scene and updated before any feature is built, because the
    // features take the nodes' world transforms.
    for (const auto& node : {framed, square}) {
        ASSERT_TRUE(scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        node->UpdateIfDirty();
    }
    // Builds a feature from the first faces of a node's only mesh entry. Face 0 goes in through
    // the constructor, so the loop starts at 1 and the count is the number of triangles: 8 for the
    // frame, 2 for the square.
    auto featureOf = [&scene](const std::shared_ptr<MeshNode>& node, uint32_t faces) {
        std::shared_ptr<MeshEntry> entry = node->GetMesh()->GetMeshEntries()[0];
        auto feature = std::make_shared<CoPlanarFeature>(&scene, &scene.Sensing().GetCoPlanarSettings(), 0, entry, node,
                                                         node->GetWorldTransform());
        for (uint32_t face = 1; face < faces; ++face) {
            EXPECT_TRUE(feature->AddFace(face, entry, node, node->GetWorldTransform()));
        }
        // Comes after the last face and before the boundaries are read, since they depend on all
        // the faces.
        feature->FinalizeBoundaries();
        return feature;
    };
    PlanarData plane;
    plane.id = 9;
    // The feature itself is temporary and ends with this statement; the plane keeps the boundary
    // records by itself.
    plane.boundaries = featureOf(framed, 8)->GetBoundaries();
    {
        // The block limits the lifetime of the feature and of the local list, so that afterwards
        // only the plane holds the square's record.
        auto gone = featureOf(square, 2);
        BoundaryList goneRecords = gone->GetBoundaries();
        ASSERT_EQ(goneRecords.size(), 1u);
        // The hull must exist at this point; otherwise the empty outline checked at the end could
        // come from a record that never had one.
        ASSERT_TRUE(goneRecords[0]->HasHull());
        plane.boundaries.push_back(goneRecords[0]);
        // The node is held by the scene graph and by the test's own pointer. Both must let go
        // before the event is made.
        ASSERT_TRUE(scene.GetRoomSceneGraph()->RemoveTopLevelNode(square->GetID()));
        square.reset();
    }
    ASSERT_EQ(plane.boundaries.size(), 2u);
    // Kept as the reference for the expected vertices, after checking that the frame's hull
    // survived its feature.
    std::shared_ptr<const ConvexHull> hull = plane.boundaries[0]->GetHull();
    ASSERT_TRUE(hull);
    ASSERT_EQ(hull->GetHoleCount(), 1u);

    sd::PlanesQueryRecord query;
    query.flags = 0x7 | sd::kPlanesQueryBoundaries;
    query.maxResults = 1;
    ch::PlaneDataEvent event;
    // The process-wide maximum of 64 is far above the one plane asked for, so it plays no part
    // here.
    ASSERT_EQ(DorvalePlanesSerializer::FillPlaneDataEvent(1, {plane}, query, 64, event), 1u);
    ASSERT_EQ(event.boundaries_size(), 1);
    const auto& boundaries = event.boundaries(0);
    EXPECT_EQ(boundaries.id().handle(), 9u);
    // Both records are reported, the one without its mesh included, so the positions in the event
    // match those in the plane's list.
    ASSERT_EQ(boundaries.boundaries_size(), 2);

    // Takes the vertices by value because it may reverse them, which must not touch the hull's own
    // list. An ASSERT inside returns only from the lambda.
    auto expectPolygon = [&hull](const ch::PlaneDataEvent::Polygon& polygon, std::vector<glm::vec3> vertices,
                                 bool reversed) {
        if (reversed) {
            // A hull list a, b, c, d is expected as d, c, b, a, so polygon vertex 0 is compared
            // with the hull's last vertex.
            std::reverse(vertices.begin(), vertices.end());
        }
        ASSERT_EQ(polygon.vertices_size(), static_cast<int>(vertices.size()));
        for (size_t i = 0; i < vertices.size(); ++i) {
            // The hull's vertices are stored unrotated. The rotation alone takes them to world
            // space; no offset is added.
            const glm::vec3 world = hull->GetRotation() * vertices[i];
            const auto& v = polygon.vertices(static_cast<int>(i));
            EXPECT_NEAR(v.x(), world.x, 1e-5f) << i;
            EXPECT_NEAR(v.y(), world.y, 1e-5f) << i;
            EXPECT_NEAR(v.z(), world.z, 1e-5f) << i;
        }
    };
    const auto& framedBoundary = boundaries.boundaries(0);
    // Only the four outer corners belong to the outline; the four vertices of the hole are listed
    // separately.
    ASSERT_EQ(hull->GetOrderedHullList().size(), 4u);
    expectPolygon(framedBoundary.polygon(), hull->GetOrderedHullList(), true);
    ASSERT_EQ(framedBoundary.holes_size(), 1);
    expectPolygon(framedBoundary.holes(0), hull->GetHoleOrderedHullList(0), false);
    // The world corners of the outline are the square's.
    EXPECT_NEAR(framedBoundary.polygon().vertices(0).y(), 0.0f, 1e-5f);

    // A record whose mesh entry is gone: an empty outline and no holes.
    EXPECT_EQ(boundaries.boundaries(1).polygon().vertices_size(), 0);
    // A reader must therefore accept a polygon without vertices.
    EXPECT_EQ(boundaries.boundaries(1).holes_size(), 0);
}

// Makes a complete query in which only the flags and the maximum vary. The smallest hole size and
// plane area are both 0, so neither shuts out a small plane.
sd::QVPlanesQueryBegin Query(uint32_t flags, uint32_t maxResults) {
    sd::QVPlanesQueryBegin begin;
    sd::QVPlanesQuery* query = begin.mutable_query();
    query->set_flags(flags);
    // Zeroes both vectors; the extents are then overwritten with 4 while the centre stays at the
    // origin.
    for (math::QVVec3f* v : {query->mutable_bounds_center(), query->mutable_bounds_extents()}) {
        v->set_x(0.0f);
        v->set_y(0.0f);
        v->set_z(0.0f);
    }
    query->mutable_bounds_extents()->set_x(4.0f);
    query->mutable_bounds_extents()->set_y(4.0f);
    query->mutable_bounds_extents()->set_z(4.0f);
    // x, y, z = 0 with w = 1 is the identity rotation, so the box stays aligned with the axes.
    query->mutable_bounds_rotation()->set_x(0.0f);
    query->mutable_bounds_rotation()->set_y(0.0f);
    query->mutable_bounds_rotation()->set_z(0.0f);
    query->mutable_bounds_rotation()->set_w(1.0f);
    query->set_max_results(maxResults);
    query->set_min_hole_size(0.0f);
    query->set_min_plane_area(0.0f);
    return begin;
}

// Handler and serializer share one scene. A begun query gets a tracker in the scene's manager
// under the query's handle, m_scene.Update lets it progress, and the finished result is published
// by the device and read by m_planes. Without calls to Update a query stays pending, which the
// limit test relies on.
class DorvalePlanesTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        sd::test::KindTest::SetUp();
        m_scene.Sensing().GetTrackerManager()->StartWorkQueues();
        auto handler = std::make_unique<Handler>(&m_scene);
        // Taken before the move below, which leaves the unique_ptr empty.
        m_handler = handler.get();
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("PlanesSparseDevice.json", "Planes"), std::move(handler),
                                   std::make_unique<DorvalePlanesSerializer>(&m_scene)));
        m_requests = std::make_unique<KindClient>(*m_client, "Planes");
        ASSERT_TRUE(m_requests->IsValid());
        // Ready before a test can begin a query, so no event is missed.
        m_planes = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), "qv.ch.PlaneDataEvent", "Planes");
        ASSERT_TRUE(m_planes->IsValid());
    }
    void TearDown() override {
        m_requests.reset();
        // Stopped while the scene still exists, since the device's handler and serializer both
        // point into it.
        m_runner.Stop();
        sd::test::KindTest::TearDown();
    }

    sd::QVPlanesCreate::Reply Create() {
        sd::QVPlanesCreate::Reply reply;
        EXPECT_TRUE(m_requests->Call(sd::QVPlanesCreate(), reply));
        return reply;
    }
    // Returns the whole reply, because a refused query is still an answered call: the failure is
    // in the result, the invalid handle and the error text.
    sd::QVPlanesQueryBegin::Reply Begin(uint32_t flags, uint32_t maxResults) {
        sd::QVPlanesQueryBegin::Reply reply;
        EXPECT_TRUE(m_requests->Call(Query(flags, maxResults), reply));
        return reply;
    }
    sd::QVPlanesDestroy::Reply Destroy() {
        sd::QVPlanesDestroy destroy;
        // 7 is the handle that Create is expected to hand out.
        destroy.mutable_tracker_handle()->set_handle(7);
        sd::QVPlanesDestroy::Reply reply;
        EXPECT_TRUE(m_requests->Call(destroy, reply));
        return reply;
    }
    // Counts the queries the device still holds, that is, those begun and neither published nor
    // destroyed.
    size_t ActiveQueries() {
        return m_runner.Run([](PlanesSparseDevice& device) { return device.GetActiveQueries().size(); });
    }

    // The first member and so the last destroyed, after the runner whose handler and serializer
    // use it.
    qv::test::SensedScene m_scene;
    Handler* m_handler = nullptr;  // owned by the device
    KindRunner<PlanesSparseDevice> m_runner;
    std::unique_ptr<KindClient> m_requests;
    std::unique_ptr<ChannelWatcher> m_planes;
};

TEST_F(DorvalePlanesTest, QueriesNeedTheTrackerAndStopAtTheLimitUntilDestroyed) {
    // Before the tracker exists a query is refused and takes no tracker.
    sd::QVPlanesQueryBegin::Reply early = Begin(0x7, 5);
    EXPECT_EQ(early.result(), Handler::kResultFailed);
    EXPECT_EQ(early.query_handle().handle(), kInvalidHandle);
    EXPECT_FALSE(early.error_message().empty());
    // The text sent to the client must also appear in the log.
    EXPECT_TRUE(HasLogged(early.error_message()));

    // Creating twice is allowed and gives the same handle, so a client may repeat the call.
    for (int i = 0; i < 2; ++i) {
        const sd::QVPlanesCreate::Reply created = Create();
        EXPECT_EQ(created.result(), Handler::kResultOk);
        EXPECT_EQ(created.tracker_handle().handle(), 7u);
    }
    std::vector<uint64_t> handles;
    // Fills every place up to the limit. This also proves that the early refused query took none,
    // since the last round would then fail.
    for (size_t i = 0; i < TrackerManager::kMaxPlanesQueryTrackers; ++i) {
        const sd::QVPlanesQueryBegin::Reply begun = Begin(0x7, 5);
        ASSERT_EQ(begun.result(), Handler::kResultOk) << i;
        // The query's handle is also the key of its tracker in the manager.
        EXPECT_TRUE(m_scene.Sensing().GetTrackerManager()->GetPlanesQueryTracker(begun.query_handle().handle()));
        handles.push_back(begun.query_handle().handle());
    }
    // One query beyond the limit. It is refused without disturbing those already begun, as the
    // count below shows.
    const sd::QVPlanesQueryBegin::Reply refused = Begin(0x7, 5);
    EXPECT_EQ(refused.result(), Handler::kResultFailed);
    EXPECT_EQ(refused.query_handle().handle(), kInvalidHandle);
    EXPECT_EQ(refused.error_message(), "PlanesQueryTracker limit hit. Ignoring query...");
    // No frame has run: every query is still pending with the device.
    EXPECT_EQ(ActiveQueries(), handles.size());

    // Destroying the tracker takes all its queries with it, in the device and in the scene's
    // manager alike.
    EXPECT_EQ(Destroy().result(), Handler::kResultOk);
    EXPECT_EQ(ActiveQueries(), 0u);
    for (uint64_t handle : handles) {
        EXPECT_FALSE(m_scene.Sensing().GetTrackerManager()->GetPlanesQueryTracker(handle));
    }
    EXPECT_EQ(m_planes->Count(300), 0) << "a destroyed query publishes nothing";
    EXPECT_EQ(Begin(0x7, 5).result(), Handler::kResultFailed) << "no tracker after destroy";

    // The application leaving resets the same way.
    Create();
    // Succeeding here shows that the destroy gave the places back: the limit had been reached
    // before it.
    ASSERT_EQ(Begin(0x7, 5).result(), Handler::kResultOk);
    // The handler belongs to the device, so it is reached from inside Run like the device itself.
    m_runner.Run([this](PlanesSparseDevice&) {
        m_handler->OnShimUnregistered();
        return true;
    });
    EXPECT_EQ(m_runner.Run([](PlanesSparseDevice& device) { return device.GetTrackerHandle(); }),
              PlanesSparseDevice::kNoTracker);
    EXPECT_EQ(ActiveQueries(), 0u);
}

// A handler removes only the query trackers it made: another handler of the
// same scene resetting and going leaves this one's queries served.
TEST_F(DorvalePlanesTest, AnotherHandlerGoingLeavesThisHandlersQueries) {
    ASSERT_EQ(Create().result(), Handler::kResultOk);
    const sd::QVPlanesQueryBegin::Reply begun = Begin(0x7, 5);
    ASSERT_EQ(begun.result(), Handler::kResultOk);
    const uint64_t handle = begun.query_handle().handle();
    {
        // Shares the scene, and so the tracker manager, but has begun no queries of its own. The
        // block covers both ways of cleaning up: the explicit Reset and the destructor at its end.
        Handler other(&m_scene);
        other.Reset();
    }
    EXPECT_TRUE(m_scene.Sensing().GetTrackerManager()->GetPlanesQueryTracker(handle));
    // The device's list is checked as well as the manager's, since a query needs both to be
    // served.
    EXPECT_EQ(ActiveQueries(), 1u);
    EXPECT_EQ(Destroy().result(), Handler::kResultOk);
    EXPECT_FALSE(m_scene.Sensing().GetTrackerManager()->GetPlanesQueryTracker(handle))
        << "its own handler still removes it";
}

TEST_F(DorvalePlanesTest, AQuerysPlanesArePublishedOnceItsTrackerHasThemAndItsTrackerGoes) {
    // A 2 x 2 floor square, marked as floor, captured whole.
    auto floor = test::MakeMeshNode(&m_scene, "floor", {{-1, 0, -1}, {-1, 0, 1}, {1, 0, 1}, {1, 0, -1}},
                                    {{0, 1, 2, 0, 2, 3}});
    // Marked before the geometry is captured, so that the captured floor carries the flag the
    // query asks for.
    floor->GetMesh()->GetMeshEntries()[0]->SetSemanticFlags(static_cast<int32_t>(kPlaneSemanticFloor));
    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(floor));
    floor->UpdateIfDirty();
    // The blocks come back as weak pointers and are locked only for the call. Capturing before the
    // queries begin means that the trackers find the floor already in the cache.
    for (const auto& weak : m_scene.Sensing().GetObservedGeometryCache()->GetOrCreateBlocks(floor->GetAABB())) {
        weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
    }

    ASSERT_EQ(Create().result(), Handler::kResultOk);
    // 0x80 is the floor bit; leaving it out would make the plane report its orientation instead.
    const uint32_t flags = 0x7 | 0x80 | sd::kPlanesQueryBoundaries;
    // Two queries that differ only in their maximum, so the missing planes of the first are due to
    // the 0 and not to the scene.
    const sd::QVPlanesQueryBegin::Reply none = Begin(flags, 0);
    const sd::QVPlanesQueryBegin::Reply some = Begin(flags, 5);
    ASSERT_EQ(none.result(), Handler::kResultOk);
    ASSERT_EQ(some.result(), Handler::kResultOk);
    EXPECT_NE(none.query_handle().handle(), some.query_handle().handle());

    // Keyed by query handle, so it does not matter which of the two events arrives first.
    std::map<uint64_t, ch::PlaneDataEvent> events;
    // Ends as soon as both events are in. The limit of 200 frames turns a missing event into a
    // failed check instead of an endless loop.
    for (int frame = 0; frame < 200 && events.size() < 2; ++frame) {
        m_scene.Update(16);
        ch::PlaneDataEvent event;
        // Takes at most one event per frame; if both were published together, the second is read
        // on the next pass.
        if (m_planes->Next(event, 20)) {
            events[event.query_handle().handle()] = event;
        }
    }
    ASSERT_EQ(events.size(), 2u);
    const ch::PlaneDataEvent& empty = events[none.query_handle().handle()];
    EXPECT_EQ(empty.result_code(), 0u);
    EXPECT_EQ(empty.planes_size(), 0) << "a maximum of 0 asks for no planes";
    EXPECT_EQ(empty.boundaries_size(), 0);

    const ch::PlaneDataEvent& found = events[some.query_handle().handle()];
    ASSERT_EQ(found.planes_size(), 1);
    const auto& plane = found.planes(0);
    // Exact equality: the floor bit replaces the orientation, and the boundaries bit of the query
    // does not appear in the plane's flags.
    EXPECT_EQ(plane.flags(), kPlaneSemanticFloor);
    // The square is 2 by 2, so the area is 4. Comparing the product does not depend on which side
    // is called the width.
    EXPECT_NEAR(plane.width() * plane.height(), 4.0f, 1e-3f);
    EXPECT_NEAR(plane.position().y(), 0.0f, 1e-4f);
    ASSERT_EQ(found.boundaries_size(), 1);
    EXPECT_EQ(found.boundaries(0).id().handle(), plane.id().handle());
    ASSERT_EQ(found.boundaries(0).boundaries_size(), 1);
    // The two triangles share a diagonal, which must not appear: the outline has only the four
    // corners.
    EXPECT_EQ(found.boundaries(0).boundaries(0).polygon().vertices_size(), 4);

    // Published once: the trackers are gone and the device dropped the queries.
    // The device publishes before it removes the tracker; asking the device
    // waits for the end of the pass that published.
    EXPECT_EQ(ActiveQueries(), 0u);
    // Completing a query frees its tracker, so its place under the limit can be used again.
    EXPECT_FALSE(m_scene.Sensing().GetTrackerManager()->GetPlanesQueryTracker(some.query_handle().handle()));
    // Further frames give a query that was still being served the chance to publish again, so the
    // count of 0 means something.
    for (int frame = 0; frame < 5; ++frame) {
        m_scene.Update(16);
    }
    EXPECT_EQ(m_planes->Count(200), 0);
}

}  // namespace
}  // namespace qv
