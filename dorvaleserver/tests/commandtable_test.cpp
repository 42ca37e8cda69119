// The server's command table: what is registered, and that every command
// answers exactly once, with an answer of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "hvx.pb.h"

#include <messaging/messageregistry.h>

#include "commandtestsupport.h"

namespace qv {
namespace {

// The server device's commands; the registration is the one list of them,
// and these tests walk it.
constexpr size_t kServerCommandCount = 72;

// The type names the handler registered.
std::vector<std::string> RegisteredTypes(test::CommandBench& bench) {
    std::vector<std::string> types;
    for (const auto& [typeName, command] : bench.Handler().GetCommands()) {
        types.push_back(typeName);
    }
    return types;
}

TEST(CommandTable, EveryCommandIsRegisteredOnceAtTheHandlersIndex) {
    test::CommandBench bench;
    const std::vector<std::string> registered = RegisteredTypes(bench);
    EXPECT_EQ(registered.size(), kServerCommandCount);

    // The device's index names exactly the handler's commands, at its index;
    // every one takes its request decoded and is a known message type.
    std::set<std::string> indexed;
    for (const auto& [typeName, index] : bench.Index()) {
        indexed.insert(typeName);
        EXPECT_EQ(index, sd::kDeviceKindCommandHandlerIndex) << typeName;
    }
    EXPECT_EQ(indexed, std::set<std::string>(registered.begin(), registered.end()));
    for (const auto& [typeName, command] : bench.Handler().GetCommands()) {
        EXPECT_TRUE(command.typed) << typeName;
        EXPECT_TRUE(MessageRegistry::IsKnown(typeName)) << typeName;
    }

    // Registering again leaves the same tables.
    sd::CommandIndex again = bench.Index();
    EXPECT_TRUE(bench.Handler().RegisterHandlers(again));
    EXPECT_EQ(again, bench.Index());
    EXPECT_EQ(bench.Handler().GetCommands().size(), kServerCommandCount);
}

// An empty payload decodes for requests without required fields and does
// not for the others, which are then refused without acting.
TEST(CommandTable, AnEmptyRequestGetsExactlyOneAnswerOfItsOwn) {
    test::CommandBench bench;
    const std::string hubError = hvx::Error().GetTypeName();
    for (const std::string& typeName : RegisteredTypes(bench)) {
        std::vector<test::RecordedMessage> answers = bench.Dispatch(typeName, "");
        ASSERT_EQ(answers.size(), 1u) << typeName;
        const std::string& answer = answers.front().GetTypeName();
        const bool hasError = MessageRegistry::IsKnown(typeName + ".Error");
        // An Error of the command's own carries the refusal when it has a
        // text; one without (the selection's lists of ids) leaves it to
        // qv.hvx.Error.
        std::set<std::string> allowed = {typeName + ".Reply", hubError};
        if (hasError) {
            allowed.insert(typeName + ".Error");
        }
        EXPECT_TRUE(allowed.count(answer) == 1) << typeName << " answered " << answer;
        // The answer decodes whole as its type.
        EXPECT_NE(
            MessageRegistry::Decode(answer, answers.front().GetPayload().data(), answers.front().GetPayload().size()),
            nullptr)
            << answer;
    }
}

TEST(CommandTable, AnUndecodableRequestIsRefusedNamingItsType) {
    test::CommandBench bench;
    ASSERT_TRUE(bench.Server().GetRenderFlags().GetTexturing());

    // Without its value a switch is not taken as off.
    EXPECT_EQ(bench.CallForHubError(sd::SetTexturingEnabled()),
              "failed to decode message: command type: qv.sd.SetTexturingEnabled");
    EXPECT_TRUE(bench.Server().GetRenderFlags().GetTexturing());

    // A request with an Error of its own is refused with it.
    sd::SetNodeName::Error error;
    ASSERT_TRUE(bench.Call(sd::SetNodeName(), error));
    EXPECT_EQ(error.error_message(), "failed to decode message: command type: qv.sd.SetNodeName");

    // Bytes that are no message at all.
    std::vector<test::RecordedMessage> answers = bench.Dispatch("qv.sd.GetNodes", "\xff\xff\xff");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().GetTypeName(), hvx::Error().GetTypeName());
}

}  // namespace
}  // namespace qv
