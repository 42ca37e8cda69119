// Shared resources: identifiers, contexts and the one-second lifetime.
#include <gtest/gtest.h>

#include <resourcesharingservice/sharedresource.h>
#include <utilstestsupport/testwaits.h>

namespace qv::graphics::ResourceSharingService {
namespace {

// A resource built straight from the constructor is checked through its getters: what restarts its
// deadline, where its identifier comes from, and when it reports itself expired. The timing checks
// read GetMonotonicTimeNs themselves and compare it with GetDeadlineNs, so they hold only while
// the resource counts on that same clock.
TEST(SharedResourceTest, SetContextRestartsTheDeadlineAndSetConfigDoesNot) {
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    SharedResource resource(nullptr, &config, nullptr, nullptr);
    EXPECT_EQ(resource.GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_GPU);
    EXPECT_FALSE(resource.GetContext().has_contract_info());
    EXPECT_FALSE(resource.IsExpired());

    const int64_t first = resource.GetDeadlineNs();
    // The clock moves on, so that a restarted deadline is a later one.
    ASSERT_TRUE(qv::test::WaitUntil([&] { return GetMonotonicTimeNs() + SharedResource::kLifetimeNs > first; }));
    qv::rss::ResourceSharingConfig other;
    other.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    // Runs after the clock has moved on, so a deadline restarted here would differ from first and
    // the equality below would fail.
    resource.SetConfig(other);
    EXPECT_EQ(resource.GetDeadlineNs(), first);
    EXPECT_EQ(resource.GetConfig().serializer().type(), qv::rss::RESOURCE_SERIALIZER_DEFAULT);

    qv::rss::ResourceContext context;
    context.mutable_contract_info()->set_contract_id(7);
    resource.SetContext(context);
    EXPECT_GT(resource.GetDeadlineNs(), first);
    EXPECT_EQ(resource.GetContext().contract_info().contract_id(), 7u);
    // A second context replaces the first whole, not field by field.
    qv::rss::ResourceContext empty;
    resource.SetContext(empty);
    EXPECT_FALSE(resource.GetContext().has_contract_info());
}

TEST(SharedResourceTest, IdentifiersAreGivenOrDrawn) {
    const Uuid given(1, 2);
    SharedResource fixed(nullptr, nullptr, nullptr, &given);
    EXPECT_EQ(fixed.GetUuid(), given);
    SharedResource a(nullptr, nullptr, nullptr, nullptr);
    SharedResource b(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(static_cast<bool>(a.GetUuid()));
    EXPECT_NE(a.GetUuid(), b.GetUuid());
}

TEST(SharedResourceTest, ExpiresOneSecondAfterItsLastContext) {
    SharedResource resource(nullptr, nullptr, nullptr, nullptr);
    const int64_t start = GetMonotonicTimeNs();
    // start is read after the constructor set the deadline, so the time left can be at most the
    // whole lifetime.
    EXPECT_LE(resource.GetDeadlineNs() - start, SharedResource::kLifetimeNs);
    // Allows 100 ms to pass between construction and the reading of start; a longer stall of the
    // test thread fails this line.
    EXPECT_GT(resource.GetDeadlineNs() - start, SharedResource::kLifetimeNs - 100000000);
    // Asked until it expires: never before its deadline, never after it
    // without expiring.
    int64_t early = 0;
    int64_t late = 0;
    EXPECT_TRUE(qv::test::WaitUntil([&] {
        // The clock is read on both sides of IsExpired because its own reading falls somewhere
        // between the two. Expired with after still below the deadline proves it was early; not
        // expired with before already at the deadline proves it was late.
        const int64_t before = GetMonotonicTimeNs();
        const bool expired = resource.IsExpired();
        const int64_t after = GetMonotonicTimeNs();
        early += expired && after < resource.GetDeadlineNs() ? 1 : 0;
        late += !expired && before >= resource.GetDeadlineNs() ? 1 : 0;
        return expired;
    }));
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 0);
    // No context was set since, so the resource must stay expired when asked again.
    EXPECT_TRUE(resource.IsExpired());
}

}  // namespace
}  // namespace qv::graphics::ResourceSharingService
