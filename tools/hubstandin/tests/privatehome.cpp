// Every test process of the hub gets a private home before its first test,
// so registries, configuration directories and FILE memories never meet.
#include <gtest/gtest.h>

#include <hubstandin/hubfixture.h>

namespace {

class PrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_FALSE(standin::test::UsePrivateHome().empty()); }
};

[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
