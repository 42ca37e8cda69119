// A test program that links this gets a private home before its first test
// (UsePrivateHome), so that no test reads the home directory before it is
// private, and its registries, configuration directories, logs and FILE
// memories never meet another program's.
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
