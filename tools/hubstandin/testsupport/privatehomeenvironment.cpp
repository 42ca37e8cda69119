// A test program that links this gets a private home before its first test
// (UsePrivateHome), so that no test reads the home directory before it is
// private, and its registries, configuration directories, logs and FILE
// memories never meet another program's. It also releases what the
// process's message manager keeps of each in-process hub that stopped during
// a test, once that test is over (ReleaseStoppedHubContexts).
#include <gtest/gtest.h>

#include <hubstandin/hubfixture.h>

namespace {

class PrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_FALSE(standin::test::UsePrivateHome().empty());
        // After the environment's set-up: listeners appended before the
        // tests start hear of every test.
        ::testing::UnitTest::GetInstance()->listeners().Append(new StoppedHubs);
    }

private:
    // After a test's fixture is gone (and after a suite's tear-down), nothing
    // of the test uses the hubs it stopped any more.
    class StoppedHubs : public ::testing::EmptyTestEventListener {
        void OnTestEnd(const ::testing::TestInfo&) override { standin::test::ReleaseStoppedHubContexts(); }
        void OnTestSuiteEnd(const ::testing::TestSuite&) override { standin::test::ReleaseStoppedHubContexts(); }
    };
};

[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
