// Test helpers for the server's command handler.
#include "commandtestsupport.h"

#include "hvx.pb.h"

namespace qv::test {

// The bench's own server is made first: m_server is declared before m_host, so get() already
// yields the new server here.
CommandBench::CommandBench() : m_server(std::make_unique<DorvaleServer>()), m_host(m_server.get()) {
    Start();
}

CommandBench::CommandBench(ICommandHost& host) : m_host(&host) {
    Start();
}

void CommandBench::Start() {
    auto handler = std::make_unique<DorvaleServerCommandHandler>();
    // Keeps a raw pointer before the move hands ownership to the device; it is valid only as long
    // as m_device lives.
    m_handler = handler.get();
    m_device = std::make_unique<DorvaleServerSparseDevice>(m_host, std::move(handler));
    m_handler->SetPipe(&m_pipe);
    m_handler->RegisterHandlers(m_index);
}

CommandBench::~CommandBench() {
    // The device goes first, and the handler with it, while the server that m_host points to still
    // exists. On a given host m_server is null and its reset does nothing.
    m_device.reset();
    m_server.reset();
}

std::vector<RecordedMessage> CommandBench::Dispatch(const std::string& typeName, const std::string& payload) {
    // Drops earlier answers, so that the returned copy holds only what this request caused.
    m_pipe.Clear();
    auto indexed = m_index.find(typeName);
    if (indexed == m_index.end()) {
        ADD_FAILURE() << typeName << " is not registered";
        return {};
    }
    EXPECT_EQ(indexed->second, sd::kDeviceKindCommandHandlerIndex) << typeName;
    RecordedMessage request(typeName, payload);
    const bool sent = m_handler->HandleCommand(&request);
    EXPECT_TRUE(sent) << typeName << ": the handler reported its answer unsent";
    return m_pipe.Sent();
}

bool CommandBench::Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& answer) {
    // The partial form encodes a request even with required fields unset, so a test can send an
    // incomplete one and see how the handler refuses it.
    std::vector<RecordedMessage> answers = Dispatch(request.GetTypeName(), request.SerializePartialAsString());
    if (answers.size() != 1) {
        ADD_FAILURE() << request.GetTypeName() << " got " << answers.size() << " answers";
        return false;
    }
    // Types are compared before parsing, as protobuf bytes don't name their type and might decode
    // as another. A hub error's text goes into the failure message.
    if (answers.front().GetTypeName() != answer.GetTypeName()) {
        std::string text;
        hvx::Error error;
        if (answers.front().GetTypeName() == error.GetTypeName() &&
            error.ParseFromString(answers.front().GetPayload())) {
            text = error.error();
        }
        ADD_FAILURE() << request.GetTypeName() << " was answered with " << answers.front().GetTypeName() << " " << text
                      << ", not " << answer.GetTypeName();
        return false;
    }
    const bool parsed = answer.ParseFromString(answers.front().GetPayload());
    EXPECT_TRUE(parsed) << answer.GetTypeName();
    return parsed;
}

std::string CommandBench::CallForHubError(const google::protobuf::MessageLite& request) {
    hvx::Error error;
    // Call has already recorded the test failure.
    if (!Call(request, error)) {
        return "";
    }
    return error.error();
}

}  // namespace qv::test
