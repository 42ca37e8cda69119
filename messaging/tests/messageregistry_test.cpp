// Tests of the type-name registry and of the protobuf log handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <messaging/messageregistry.h>
#include <messaging/protobuflogging.h>

#include "hvx.pb.h"
#include "math.pb.h"

#include "wiretestsupport.h"

namespace qv {
namespace {

using namespace wiretest;

// Cuts at the last dot, so "qv.sd.SetNodeScale.Reply" becomes "qv.sd.SetNodeScale". A name without
// a dot comes back whole, because rfind then gives npos and substr takes everything.
std::string ParentName(std::string_view typeName)
{
    const std::size_t dot = typeName.rfind('.');
    return std::string(typeName.substr(0, dot));
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test has to come first: with a text shorter than the suffix the unsigned
    // subtraction would wrap and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Each registered name must make a message that reports that very name: the
// generated table maps names to classes by hand-built rules.
TEST(MessageRegistry, EveryTypeMakesItsOwnType)
{
    const std::vector<std::string_view> names = MessageRegistry::GetTypeNames();
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // adjacent_find compares neighbours only, so it finds every duplicate just because the list is
    // sorted.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (std::string_view name : names) {
        std::unique_ptr<google::protobuf::MessageLite> message = MessageRegistry::Create(name);
        // An assert rather than an expect, since the next line dereferences the message.
        ASSERT_NE(message, nullptr) << name;
        EXPECT_EQ(message->GetTypeName(), name);
        EXPECT_EQ(MessageRegistry::FindPrototype(name)->GetTypeName(), name);
    }
}

// The transport dispatches requests and tells answers apart by name: every
// nested Reply, Error and NotPortable resolves, and so does its request.
TEST(MessageRegistry, NestedAnswersResolveWithTheirRequests)
{
    std::size_t replies = 0;
    std::size_t errors = 0;
    for (std::string_view name : MessageRegistry::GetTypeNames()) {
        const bool reply = EndsWith(name, ".Reply");
        // "qv.hvx.Error" has the suffix of a nested error but stands on its own: its parent would
        // be "qv.hvx", which is a package and not a request.
        const bool error = EndsWith(name, ".Error") && name != "qv.hvx.Error";
        if (!reply && !error && !EndsWith(name, ".NotPortable")) {
            continue;
        }
        replies += reply ? 1 : 0;
        errors += error ? 1 : 0;
        // A NotPortable name gets only this check and goes into neither count.
        EXPECT_TRUE(MessageRegistry::IsKnown(ParentName(name))) << name;
        // A nested error needs a sibling reply: for "qv.sd.SetNodeScale.Error" the name looked up
        // is "qv.sd.SetNodeScale.Reply".
        if (error) {
            EXPECT_TRUE(MessageRegistry::IsKnown(ParentName(name) + ".Reply")) << name;
        }
    }
    // Every request has its Reply: 71 of the hub, 22 of every device, 68 of
    // scene control and 121 of the device API, input and identity files.
    EXPECT_EQ(replies, 71u + 22u + 68u + 121u);
    // Nested errors: 23 of the hub, 13 of every device, 30 of scene control.
    EXPECT_EQ(errors, 23u + 13u + 30u);

    // These names are written out by hand, independent of GetTypeNames, so they also catch a type
    // that is missing or registered under another spelling.
    const char* const wireNames[] = {
        "qv.sd.SetNodeScale",
        "qv.sd.SetNodeScale.Reply",
        "qv.sd.SetNodeScale.Error",
        "qv.hvx.RegisterSparseDevice.Reply",
        "qv.hvx.SendSparseDeviceEvent.Error",
        "qv.hvx.GetPortableSharedMemoryConfiguration.NotPortable",
        "qv.hvx.AddChannelMappings.Error",
        "qv.hvx.Error",
        "qv.sd.input.ResetInputController.Reply",
        "qv.sd.KeyInput.Reply",
        "qv.sd.QVIdentityGetAttributeNamesAsync.Reply",
        "qv.sd.GetConfigurationPropertyInfo.Error",
        "qv.sd.QVAudioInitializeContext.Reply",
        "qv.ch.MeshDataEvent.Block",
        "qv.ch.KeyboardDataEvent.KeyUpDownData",
        "qv.bd.BufferDescriptor",
        "qv.rss.ResourcePackage",
        "qv.time.timestamp",
        "qv.st.StatsCollection",
        "qv.cfg.ConfigurationSetting",
        "qv.descriptors.data.SparseDeviceDescription",
        "qv.sd.StartNewContract.Reply",
    };
    for (const char* name : wireNames) {
        EXPECT_TRUE(MessageRegistry::IsKnown(name)) << name;
    }
}

TEST(MessageRegistry, UnknownNamesAndBadPayloads)
{
    // Near misses of a known name: only the package, another case in the last part or throughout,
    // and a trailing dot. Lookup must match the exact spelling.
    const char* const unknown[] = {"", "qv.sd", "qv.sd.SetNodeScale.reply", "QV.SD.SetNodeScale", "qv.sd.SetNodeScale."};
    for (const char* name : unknown) {
        EXPECT_FALSE(MessageRegistry::IsKnown(name)) << name;
        EXPECT_EQ(MessageRegistry::Create(name), nullptr) << name;
        EXPECT_EQ(MessageRegistry::FindPrototype(name), nullptr) << name;
        EXPECT_EQ(MessageRegistry::Decode(name, "", 0), nullptr) << name;
    }

    // The length byte announces five bytes of text but only one follows, so the parse must fail.
    const std::string truncated = FromHex("0a 05 61");
    EXPECT_EQ(MessageRegistry::Decode("qv.hvx.Error", truncated.data(), truncated.size()), nullptr);
    // An empty payload is refused here because a required field is unset, whereas qv.hvx.Empty
    // below decodes from nothing.
    EXPECT_EQ(MessageRegistry::Decode("qv.hvx.Error", "", 0), nullptr);
    // A null pointer is refused when the size claims three bytes and accepted below when the size
    // is zero.
    EXPECT_EQ(MessageRegistry::Decode("qv.hvx.Error", nullptr, 3), nullptr);
    EXPECT_NE(MessageRegistry::Decode("qv.hvx.Empty", nullptr, 0), nullptr);

    const std::string text = FromHex("0a 02 68 69");
    std::unique_ptr<google::protobuf::MessageLite> decoded =
        MessageRegistry::Decode("qv.hvx.Error", text.data(), text.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(static_cast<hvx::Error&>(*decoded).error(), "hi");

    // A new message never shares state with the prototype.
    std::unique_ptr<google::protobuf::MessageLite> made = MessageRegistry::Create("qv.math.QVQuaternionf");
    static_cast<math::QVQuaternionf&>(*made).set_w(0.25f);
    // The prototype must still give 1.0 for w after the made message was set to 0.25; a shared
    // instance would give 0.25 here.
    EXPECT_EQ(static_cast<const math::QVQuaternionf*>(MessageRegistry::FindPrototype("qv.math.QVQuaternionf"))->w(),
              1.0f);
}

// Keeps every record it is handed.
class RecordingHandler : public LogHandler {
public:
    RecordingHandler() : LogHandler(nullptr, 5) {}
    void Log(const LogRecord& record) override
    {
        // The lock covers appending only. The test reads records directly, after the parse that
        // logs has returned.
        std::lock_guard lock(m_mutex);
        records.push_back(record);
    }
    std::vector<LogRecord> records;

private:
    std::mutex m_mutex;
};

TEST(ProtobufLogging, FailedParseLogsAtVerboseNotToStandardError)
{
    Logger::Get().Reset(false);
    auto sink = std::make_shared<RecordingHandler>();
    Logger::Get().AddHandler(sink);
    InstallProtobufLogHandler();
    // The second install is deliberate: the single record expected below shows that installing
    // twice does not log a failure twice.
    InstallProtobufLogHandler();

    hvx::Error error;
    Logger::Get().SetVerbosity(kLogVerbose);
    // The capture must begin before the parse, and GetCapturedStderr ends it, so later output goes
    // to standard error again.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(error.ParseFromString(""));
    const std::string standardError = testing::internal::GetCapturedStderr();
    EXPECT_EQ(standardError, "");
    // Asserted because the following lines index the first record.
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].level, kLogVerbose);
    EXPECT_EQ(std::string(sink->records[0].channel), "protobuf");
    EXPECT_NE(sink->records[0].text.find("qv.hvx.Error"), std::string::npos) << sink->records[0].text;

    // Below verbose nothing is recorded at all.
    Logger::Get().SetVerbosity(kLogInfo);
    EXPECT_FALSE(error.ParseFromString(""));
    // The count is still one from the first parse, so the second failure added nothing.
    EXPECT_EQ(sink->records.size(), 1u);

    Logger::Get().Reset(true);
}

}  // namespace
}  // namespace qv
