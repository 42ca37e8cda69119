// placeholder
#include <gtest/gtest.h>
#include <messaging/messageregistry.h>
TEST(MessageRegistry, Placeholder) { EXPECT_TRUE(qv::MessageRegistry::IsKnown("qv.hvx.Error")); }
