// Test helpers for the server's command handler: a request/reply pipe that
// keeps every answer sent on it, and a bench that holds a server, its device
// and the handler and calls handlers with requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>

#include <dorvaleserver/device/dorvaleservercommandhandler.h>
#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/device/dorvaleserversparsedevice.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/scenesensing.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv::test {

// A wire message of the recording pipe: a type name and an encoded payload.
class RecordedMessage : public AMessage {
public:
    RecordedMessage() = default;
    RecordedMessage(const std::string& typeName, const std::string& payload)
        : m_typeName(typeName), m_payload(payload) {}

    const std::string& GetTypeName() const override { return m_typeName; }
    void SetTypeName(const std::string& typeName) override { m_typeName = typeName; }
    std::string ToString() const override { return m_typeName; }
    const std::string& GetPayload() const { return m_payload; }
    void SetPayload(const std::string& payload) { m_payload = payload; }

private:
    std::string m_typeName;
    std::string m_payload;
};

// Encodes and decodes as the transport's context does: a message with a
// required field unset is not encoded, and only a whole payload of the
// message's own type decodes.
class RecordingContext : public AMessageContext {
public:
    RecordingContext() : AMessageContext(MessageAddress(MessageAddress::LOOPBACK, "recording", "")) {}

    bool DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite* protoMessage) override {
        const auto* recorded = dynamic_cast<const RecordedMessage*>(wireMessage);
        return recorded != nullptr && protoMessage != nullptr &&
               recorded->GetTypeName() == protoMessage->GetTypeName() &&
               protoMessage->ParseFromString(recorded->GetPayload());
    }
    bool EncodeMessage(const google::protobuf::MessageLite* protoMessage, AMessage* wireMessage) override {
        auto* recorded = dynamic_cast<RecordedMessage*>(wireMessage);
        if (recorded == nullptr || protoMessage == nullptr || !protoMessage->IsInitialized()) {
            return false;
        }
        recorded->SetPayload(protoMessage->SerializeAsString());
        return true;
    }
    bool PollReaders(const std::vector<AMessageReader*>&, ReceivedMessages&, int64_t, bool*) override { return false; }
};

// The server side of a request/reply pipe that keeps what is sent on it, in
// order; it receives nothing.
class RecordingPipe : public AMessagePipeRequestReply {
public:
    explicit RecordingPipe(AMessageContext* context)
        : AMessagePipeRequestReply(context, MessageAddress(MessageAddress::LOOPBACK, "recording", ""), "recording") {}

    AMessage* ReceiveNext(int64_t, bool* timedOut) override {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return nullptr;
    }
    AMessage* CreateMessage() override { return new RecordedMessage(); }
    bool SendNext(AMessage* message, int64_t, bool* timedOut) override {
        if (timedOut != nullptr) {
            *timedOut = false;
        }
        const auto* recorded = dynamic_cast<const RecordedMessage*>(message);
        if (recorded == nullptr) {
            return false;
        }
        m_sent.push_back(*recorded);
        return true;
    }

    const std::vector<RecordedMessage>& Sent() const { return m_sent; }
    void Clear() { m_sent.clear(); }

private:
    std::vector<RecordedMessage> m_sent;
};

// A server (not started: no hub, no window), its device holding the handler,
// and the handler registered on a recording pipe. Requests go through the
// handler's dispatch, as the device hands them over.
class CommandBench {
public:
    // On a server of the bench's own.
    CommandBench();
    // On host, which outlives the bench (a MockCommandHost, say): the
    // handlers act on it, and the bench has no server of its own.
    explicit CommandBench(ICommandHost& host);
    ~CommandBench();

    // The bench's own server; a bench on a given host has none.
    DorvaleServer& Server() { return *m_server; }
    Scene& GetScene() { return m_host->GetScene(); }
    SceneSensing& GetSensing() { return m_host->GetSensing(); }
    DorvaleServerCommandHandler& Handler() { return *m_handler; }
    const sd::CommandIndex& Index() const { return m_index; }
    RecordingPipe& Pipe() { return m_pipe; }

    // Dispatches a request of typeName with payload and returns every answer
    // it gave (as a rule exactly one).
    std::vector<RecordedMessage> Dispatch(const std::string& typeName, const std::string& payload);
    // Dispatches request and decodes its one answer into answer; false (with
    // a test failure naming what came) when the answer count or type differs.
    bool Call(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& answer);
    // The text of the one qv.hvx.Error that the request was answered with;
    // empty (and a test failure) otherwise.
    std::string CallForHubError(const google::protobuf::MessageLite& request);

private:
    RecordingContext m_context;
    RecordingPipe m_pipe{&m_context};
    void Start();

    std::unique_ptr<DorvaleServer> m_server;
    ICommandHost* m_host = nullptr;  // m_server or the given host
    std::unique_ptr<DorvaleServerSparseDevice> m_device;
    DorvaleServerCommandHandler* m_handler = nullptr;  // owned by m_device
    sd::CommandIndex m_index;
};

// A bench whose scene sends its events to m_sender.
class CommandBenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sender = std::make_shared<RecordingEventSender>();
        ASSERT_TRUE(m_bench.GetScene().InitEventSender(m_sender));
    }

    // A mesh node at the top of the room graph, or below parent.
    std::shared_ptr<MeshNode> AddMesh(const std::string& name, const std::shared_ptr<NodeBase>& parent = nullptr) {
        auto node = std::make_shared<MeshNode>(&m_bench.GetScene(), name, Uuid());
        if (parent) {
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_bench.GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        return node;
    }

    int CountEvents(const std::string& typeName) { return m_sender->Count(typeName); }

    CommandBench m_bench;
    std::shared_ptr<RecordingEventSender> m_sender;
};

}  // namespace qv::test
