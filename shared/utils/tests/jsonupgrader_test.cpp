// Tests of the version upgrade chain of JSON documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <utils/jsonupgrader.h>

namespace qv {
namespace {

// Appends "from>to" to the document's "trail" array; fails when told to.
class TrailStep : public JsonVersionUpgrader {
public:
    // `succeed` is what Upgrade returns, so passing false makes a step that runs and then reports
    // failure.
    TrailStep(uint32_t from, uint32_t to, bool succeed = true) : JsonVersionUpgrader(from, to), m_succeed(succeed) {}
    bool Upgrade(Json::Value& document) override {
        // The entry is appended before the result is returned, so a failing step shows up in the
        // trail too. On a null document this creates the object and its array.
        document["trail"].append(std::to_string(GetFromVersion()) + ">" + std::to_string(GetToVersion()));
        return m_succeed;
    }

private:
    bool m_succeed;
};

class TestUpgrader : public JsonUpgrader {
public:
    // Keeps the steps in the order given, which is the registration order the path search depends
    // on.
    explicit TestUpgrader(std::vector<std::shared_ptr<JsonVersionUpgrader>> steps) { m_steps = std::move(steps); }
};

std::vector<std::string> Trail(const Json::Value& document) {
    std::vector<std::string> trail;
    // A document without a trail gives an empty list, since the const lookup yields null and adds
    // no member.
    for (const Json::Value& step : document["trail"]) {
        trail.push_back(step.asString());
    }
    return trail;
}

TEST(JsonUpgrader, RunsTheChainInOrder) {
    // Registered in reverse, so the expected trail shows that versions, not list positions, order
    // the run.
    TestUpgrader upgrader({std::make_shared<TrailStep>(2, 3), std::make_shared<TrailStep>(1, 2)});
    EXPECT_EQ(upgrader.GetLatestVersion(), 3u);
    Json::Value document;
    EXPECT_TRUE(upgrader.Upgrade(1, document));
    EXPECT_EQ(Trail(document), (std::vector<std::string>{"1>2", "2>3"}));

    Json::Value untouched(Json::objectValue);
    // Version 3 is already the latest and succeeds without running a step; 4 lies past it and no
    // step starts at 0.
    EXPECT_TRUE(upgrader.Upgrade(3, untouched));
    EXPECT_FALSE(upgrader.Upgrade(4, untouched));
    EXPECT_FALSE(upgrader.Upgrade(0, untouched));
    EXPECT_EQ(untouched, Json::Value(Json::objectValue));
    EXPECT_TRUE(upgrader.CanUpgrade(2));
    EXPECT_FALSE(upgrader.CanUpgrade(5));
}

TEST(JsonUpgrader, FailingStepStopsTheChain) {
    TestUpgrader upgrader({std::make_shared<TrailStep>(1, 2, false), std::make_shared<TrailStep>(2, 3)});
    Json::Value document;
    EXPECT_FALSE(upgrader.Upgrade(1, document));
    // The failed step's own entry stays in the document, while 2>3 is absent because the chain
    // ended there.
    EXPECT_EQ(Trail(document), std::vector<std::string>{"1>2"});
}

TEST(JsonUpgrader, NoStepsMeansVersionOne) {
    TestUpgrader upgrader({});
    EXPECT_EQ(upgrader.GetLatestVersion(), 1u);
    Json::Value document;
    EXPECT_TRUE(upgrader.Upgrade(1, document));
    EXPECT_FALSE(upgrader.Upgrade(2, document));
}

TEST(JsonUpgrader, RegistrationOrderPicksThePathAndCyclesEnd) {
    // 1->2 is registered before 1->3, so the chain goes through 2 although
    // 1->3 would be shorter. 2->1 and 3->2 form cycles the search must survive.
    TestUpgrader upgrader({std::make_shared<TrailStep>(2, 1), std::make_shared<TrailStep>(1, 2),
                           std::make_shared<TrailStep>(1, 3), std::make_shared<TrailStep>(3, 2),
                           std::make_shared<TrailStep>(2, 4)});
    Json::Value document;
    EXPECT_TRUE(upgrader.Upgrade(1, document));
    // From 2 the earlier registered 2->1 only leads back to the start, so 2->4 completes the path.
    EXPECT_EQ(Trail(document), (std::vector<std::string>{"1>2", "2>4"}));
    // No step starts at 4, and none starts at or reaches 5.
    EXPECT_FALSE(upgrader.HasUpgradePath(4, 1));
    EXPECT_FALSE(upgrader.CanUpgrade(5));
    std::vector<JsonUpgrader::StepPtr> path;
    // A target may be lower than the start: 3->2, then 2->1.
    EXPECT_TRUE(upgrader.BuildUpgradePath(3, 1, path));
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[1]->GetToVersion(), 1u);
}

}  // namespace
}  // namespace qv
