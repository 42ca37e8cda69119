// The request policies over the registration of the handlers the server
// runs (the nine device kinds', the server device's and the generic device
// commands'), built from the protocol files' descriptors, independently of
// the generated walkers the policies use:
// - values: every command whose request carries a number, a vector or a
//   quaternion, at any depth, is sent with each value made NaN, infinite,
//   far out of the world or a zero quaternion, and must be refused with the
//   command's error before its handler runs;
// - texts: every string field, at any depth, is sent one byte longer than
//   "MaxClientTextBytes" and must be refused, naming the field and the
//   setting; at the bound it passes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "hvx.pb.h"
#include "imagetracking.pb.h"

#include <eyetrackingsparsedevice/eyetrackingcommandhandler.h>
#include <headposesparsedevice/headposecommandhandler.h>
#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>
#include <messaging/messageregistry.h>
#include <messaging/messagetexts.h>
#include <messaging/messagevalues.h>
#include <sparsedevice/requesttexts.h>
#include <sparsedevice/sparsedevicecommandhandler.h>

#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingcommandhandler.h>
#include <dorvaleloaders/loadermanager.h>

#include "commandtestsupport.h"
#include "requestdescriptors.h"

namespace qv {
namespace {

namespace pb = google::protobuf;

using test::Descriptors;
using test::FillRequired;
using test::IsQuaternion;
using test::IsVector;
using test::Reach;

constexpr float kKindNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kKindInf = std::numeric_limits<float>::infinity();

// One value of a request: the fields down to it and its field path as the
// policy names it (a repeated field's first element is used).
struct ValueField {
    std::vector<const pb::FieldDescriptor*> chain;
    std::string path;
};

void CollectValues(const pb::Descriptor& type, std::vector<const pb::FieldDescriptor*> chain, const std::string& path,
                   std::vector<ValueField>& out) {
    if (chain.size() > 6) {
        return;  // a type that contains itself
    }
    for (int i = 0; i < type.field_count(); ++i) {
        const pb::FieldDescriptor* field = type.field(i);
        if (field->is_map()) {
            continue;
        }
        std::vector<const pb::FieldDescriptor*> down = chain;
        down.push_back(field);
        const std::string name = (path.empty() ? "" : path + ".") + field->name() + (field->is_repeated() ? "[0]" : "");
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT ||
            field->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
            out.push_back({down, name});
        } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            const pb::Descriptor& inner = *field->message_type();
            if (IsVector(inner) || IsQuaternion(inner)) {
                out.push_back({down, name});
            } else {
                CollectValues(inner, down, name, out);
            }
        }
    }
}

// Sets the value at the end of chain: a scalar to value, a vector to (value
// in component index, 0 elsewhere), a quaternion to the four given.
void SetScalar(pb::Message& owner, const pb::FieldDescriptor& field, float value) {
    const pb::Reflection& reflection = *owner.GetReflection();
    const bool isFloat = field.cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT;
    if (field.is_repeated()) {
        isFloat ? reflection.AddFloat(&owner, &field, value) : reflection.AddDouble(&owner, &field, value);
    } else {
        isFloat ? reflection.SetFloat(&owner, &field, value) : reflection.SetDouble(&owner, &field, value);
    }
}

pb::Message& ValueMessage(pb::Message& owner, const pb::FieldDescriptor& field) {
    const pb::Reflection& reflection = *owner.GetReflection();
    pb::Message* value =
        field.is_repeated() ? reflection.AddMessage(&owner, &field) : reflection.MutableMessage(&owner, &field);
    FillRequired(*value);
    return *value;
}

void SetComponents(pb::Message& value, const std::vector<std::pair<const char*, float>>& components) {
    for (const auto& [name, number] : components) {
        value.GetReflection()->SetFloat(&value, value.GetDescriptor()->FindFieldByName(name), number);
    }
}

// A bad value of a kind: the components it sets and the reason the policy
// gives.
struct Poison {
    std::vector<std::pair<const char*, float>> components;
    std::string reason;
};

const std::string kNotFinite = "not a finite number";
const std::string kOutside = "outside the world extent of 100000 m";
const std::string kZero = "a quaternion of zero length";

std::vector<float> ScalarPoisons() { return {kKindNaN, kKindInf, -kKindInf}; }

std::vector<Poison> VectorPoisons() {
    return {{{{"x", kKindNaN}}, kNotFinite},
            {{{"y", kKindInf}}, kNotFinite},
            {{{"z", -kKindInf}}, kNotFinite},
            {{{"x", 3.4e38f}}, kOutside},
            {{{"y", -1.0e6f}}, kOutside}};
}

std::vector<Poison> QuaternionPoisons() {
    return {{{{"x", 0.0f}, {"y", 0.0f}, {"z", 0.0f}, {"w", 0.0f}}, kZero},
            {{{"w", kKindInf}}, kNotFinite},
            {{{"x", kKindNaN}}, kNotFinite},
            {{{"z", -kKindInf}, {"w", 1.0f}}, kNotFinite}};
}

// One kind's handler as the server runs it, on a recording pipe.
struct KindHandler {
    const char* kind;
    sd::ASparseDeviceCommandHandler* handler;
    std::shared_ptr<void> owner;  // the handler, or the device holding it
    sd::CommandIndex index;
};

class KindRequestValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_descriptors.IsValid()) << "cannot read " << QV_MESSAGES_DESCRIPTOR_SET;
        Scene* scene = &m_bench.GetScene();
        Add("Headpose", std::make_unique<sd::HeadposeCommandHandler>());
        Add("EyeTracking", std::make_unique<sd::EyeTrackingCommandHandler>());
        Add("HandTracking", std::make_unique<DorvaleHandTrackingCommandHandler>());
        Add("ImageTracking", std::make_unique<DorvaleImageTrackingCommandHandler>(nullptr));
        // The input handler registers only with its device, which owns it.
        auto input = std::make_unique<sd::InputCommandHandler>();
        sd::InputCommandHandler* inputHandler = input.get();
        Add("Input", inputHandler, std::make_shared<sd::InputSparseDevice>(std::move(input)));
        Add("Meshing", std::make_unique<DorvaleMeshingCommandHandler>(scene));
        Add("PersistentCoordFrame", std::make_unique<DorvalePcfCommandHandler>());
        Add("Planes", std::make_unique<DorvalePlanesCommandHandler>(scene));
        Add("Raycast", std::make_unique<DorvaleRaycastCommandHandler>(scene, [] { return nullptr; }));
        // The server device's own commands: the bench's handler.
        Add("Server", &m_bench.Handler(), nullptr);
        // The generic commands every device answers; their handlers are not
        // run here (no device), only the refusals before them.
        m_generic = std::make_unique<sd::SparseDeviceCommandHandler>();
        m_generic->SetPipe(&m_pipe);
        ASSERT_TRUE(m_generic->RegisterHandlers(m_genericIndex));
    }

    void Add(const char* kind, std::unique_ptr<sd::ASparseDeviceCommandHandler> handler) {
        sd::ASparseDeviceCommandHandler* raw = handler.get();
        Add(kind, raw, std::shared_ptr<sd::ASparseDeviceCommandHandler>(std::move(handler)));
    }
    void Add(const char* kind, sd::ASparseDeviceCommandHandler* handler, std::shared_ptr<void> owner) {
        KindHandler entry{kind, handler, std::move(owner), {}};
        entry.handler->SetPipe(&m_pipe);
        ASSERT_TRUE(entry.handler->RegisterHandlers(entry.index)) << kind;
        m_handlers.push_back(std::move(entry));
    }

    // Dispatches request to handler; its one answer, or a failure.
    ::testing::AssertionResult Refused(sd::ASparseDeviceCommandHandler& handler, const pb::Message& request,
                                       const std::string& expectedText) {
        const std::string typeName = request.GetDescriptor()->full_name();
        m_pipe.Clear();
        test::RecordedMessage message(typeName, request.SerializeAsString());
        handler.HandleCommand(&message);
        if (m_pipe.Sent().size() != 1) {
            return ::testing::AssertionFailure() << m_pipe.Sent().size() << " answers";
        }
        const test::RecordedMessage& answer = m_pipe.Sent().front();
        std::string text;
        if (answer.GetTypeName() == "qv.hvx.Error") {
            hvx::Error error;
            error.ParseFromString(answer.GetPayload());
            text = error.error();
        } else if (answer.GetTypeName() == typeName + ".Error") {
            const pb::Descriptor* errorType = m_descriptors.Find(typeName + ".Error");
            std::unique_ptr<pb::Message> error(m_descriptors.Factory().GetPrototype(errorType)->New());
            error->ParseFromString(answer.GetPayload());
            // The generic device commands name their text "error".
            const pb::FieldDescriptor* field = errorType->FindFieldByName("error_message");
            field = field != nullptr ? field : errorType->FindFieldByName("error");
            if (field == nullptr) {
                return ::testing::AssertionFailure() << "answered with an Error without a text";
            }
            text = error->GetReflection()->GetString(*error, field);
        } else if (answer.GetTypeName() == typeName + ".Reply") {
            // The image-tracker API commands answer failure in their reply.
            const pb::Descriptor* replyType = m_descriptors.Find(answer.GetTypeName());
            std::unique_ptr<pb::Message> reply(m_descriptors.Factory().GetPrototype(replyType)->New());
            reply->ParsePartialFromString(answer.GetPayload());
            const pb::FieldDescriptor* result = replyType->FindFieldByName("result");
            if (result == nullptr || reply->GetReflection()->GetInt32(*reply, result) == 0) {
                return ::testing::AssertionFailure() << "answered with a reply of success";
            }
            return ::testing::AssertionSuccess();
        } else {
            return ::testing::AssertionFailure() << "answered with " << answer.GetTypeName();
        }
        if (text != expectedText) {
            return ::testing::AssertionFailure() << "answered \"" << text << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<sd::SparseDeviceCommandHandler> m_generic;
    sd::CommandIndex m_genericIndex;
    Descriptors m_descriptors;
    test::CommandBench m_bench;
    test::RecordingContext m_context;
    test::RecordingPipe m_pipe{&m_context};
    std::vector<KindHandler> m_handlers;
};

TEST_F(KindRequestValuesTest, EveryValueOfEveryKindsCommandIsRefusedWhenItCannotBeAPose) {
    int commands = 0;
    int requests = 0;
    for (KindHandler& entry : m_handlers) {
        for (const auto& [typeName, command] : entry.handler->GetCommands()) {
            const pb::Descriptor* type = m_descriptors.Find(typeName);
            ASSERT_NE(type, nullptr) << typeName;
            std::vector<ValueField> values;
            CollectValues(*type, {}, "", values);
            // The walker the policy uses finds a value exactly where the
            // descriptors show one.
            EXPECT_EQ(MessageValues::Carries(typeName), !values.empty()) << typeName;
            if (values.empty()) {
                continue;
            }
            ++commands;
            const pb::Message* prototype = m_descriptors.Factory().GetPrototype(type);
            for (const ValueField& value : values) {
                const pb::FieldDescriptor& last = *value.chain.back();
                auto fresh = [&] {
                    std::unique_ptr<pb::Message> request(prototype->New());
                    FillRequired(*request);
                    return request;
                };
                if (last.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
                    for (float bad : ScalarPoisons()) {
                        std::unique_ptr<pb::Message> request = fresh();
                        SetScalar(Reach(*request, value.chain), last, bad);
                        ++requests;
                        EXPECT_TRUE(Refused(*entry.handler, *request, "Invalid " + value.path + ", " + kNotFinite))
                            << entry.kind << " " << typeName << " " << value.path << " = " << bad;
                    }
                    continue;
                }
                const bool vector = IsVector(*last.message_type());
                for (const Poison& poison : vector ? VectorPoisons() : QuaternionPoisons()) {
                    std::unique_ptr<pb::Message> request = fresh();
                    SetComponents(ValueMessage(Reach(*request, value.chain), last), poison.components);
                    ++requests;
                    EXPECT_TRUE(Refused(*entry.handler, *request, "Invalid " + value.path + ", " + poison.reason))
                        << entry.kind << " " << typeName << " " << value.path << " (" << poison.reason << ")";
                }
            }
        }
    }
    // Head, eye, hand, image target, controller, meshing, planes and
    // raycast commands carry values; a registration that lost them shows.
    EXPECT_GE(commands, 25);
    EXPECT_GE(requests, 150);
}

// One text of a request: the fields down to it and its path as the bound's
// refusal names it (a repeated field's first element).
struct TextField {
    std::vector<const pb::FieldDescriptor*> chain;
    std::string path;
};

void CollectTexts(const pb::Descriptor& type, std::vector<const pb::FieldDescriptor*> chain, const std::string& path,
                  std::vector<TextField>& out) {
    if (chain.size() > 6) {
        return;  // a type that contains itself
    }
    for (int i = 0; i < type.field_count(); ++i) {
        const pb::FieldDescriptor* field = type.field(i);
        if (field->is_map()) {
            continue;
        }
        std::vector<const pb::FieldDescriptor*> down = chain;
        down.push_back(field);
        const std::string name = (path.empty() ? "" : path + ".") + field->name() + (field->is_repeated() ? "[0]" : "");
        if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
            out.push_back({down, name});
        } else if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            CollectTexts(*field->message_type(), down, name, out);
        }
    }
}

// A whole request of type whose text at field is text.
std::unique_ptr<pb::Message> RequestWithText(Descriptors& descriptors, const pb::Descriptor& type,
                                             const TextField& field, const std::string& text) {
    std::unique_ptr<pb::Message> request(descriptors.Factory().GetPrototype(&type)->New());
    FillRequired(*request);
    pb::Message& owner = Reach(*request, field.chain);
    const pb::FieldDescriptor& last = *field.chain.back();
    if (last.is_repeated()) {
        owner.GetReflection()->AddString(&owner, &last, text);
    } else {
        owner.GetReflection()->SetString(&owner, &last, text);
    }
    return request;
}

// Restores the process's bound on request texts when the test ends.
class ScopedRequestTextBound {
public:
    explicit ScopedRequestTextBound(int64_t maxBytes) : m_previous(sd::RequestTextBound::GetMaxBytes()) {
        sd::RequestTextBound::SetMaxBytes(maxBytes);
    }
    ~ScopedRequestTextBound() { sd::RequestTextBound::SetMaxBytes(m_previous); }

private:
    int64_t m_previous;
};

TEST_F(KindRequestValuesTest, EveryTextOfEveryCommandIsBoundedBeforeItsHandler) {
    // The default bound and a small one: the check follows the setting.
    for (const int64_t bound : {sd::RequestTextBound::kDefaultMaxBytes, int64_t{37}}) {
        ScopedRequestTextBound scoped(bound);
        std::vector<std::pair<const char*, sd::ASparseDeviceCommandHandler*>> handlers;
        for (KindHandler& entry : m_handlers) {
            handlers.emplace_back(entry.kind, entry.handler);
        }
        handlers.emplace_back("generic", m_generic.get());
        int texts = 0;
        for (const auto& [kind, handler] : handlers) {
            for (const auto& [typeName, command] : handler->GetCommands()) {
                const pb::Descriptor* type = m_descriptors.Find(typeName);
                ASSERT_NE(type, nullptr) << typeName;
                std::vector<TextField> fields;
                CollectTexts(*type, {}, "", fields);
                // The walker the bound uses finds a text exactly where the
                // descriptors show one.
                EXPECT_EQ(MessageTexts::Carries(typeName), !fields.empty()) << typeName;
                for (const TextField& field : fields) {
                    ++texts;
                    const std::string over(static_cast<size_t>(bound) + 1, 'n');
                    const bool document = field.path == "manifest_text";
                    if (!document) {
                        EXPECT_TRUE(Refused(*handler, *RequestWithText(m_descriptors, *type, field, over),
                                            "Invalid " + field.path + ", a text of " + std::to_string(bound + 1) +
                                                " bytes, more than MaxClientTextBytes (" + std::to_string(bound) +
                                                ")"))
                            << kind << " " << typeName << " " << field.path;
                    }
                    // At the bound (and a document past it) the request
                    // passes the check, decoded as the dispatch decodes it.
                    const std::string at(static_cast<size_t>(bound), 'n');
                    for (const std::string* text : document ? std::vector{&at, &over} : std::vector{&at}) {
                        const std::string payload =
                            RequestWithText(m_descriptors, *type, field, *text)->SerializeAsString();
                        std::unique_ptr<google::protobuf::MessageLite> decoded =
                            MessageRegistry::Decode(typeName, payload.data(), payload.size());
                        ASSERT_NE(decoded, nullptr) << typeName;
                        EXPECT_EQ(sd::AdmitRequestTexts(*decoded), "") << typeName << " " << field.path;
                    }
                }
            }
        }
        // Names, paths, ids, log parameters, settings, image-target names:
        // a registration that lost them shows.
        EXPECT_GE(texts, 40);
    }
}

// Restores the logger's bound on quoted texts and its verbosity.
class ScopedLogBounds {
public:
    ScopedLogBounds(size_t maxQuotedBytes, int verbosity)
        : m_quoted(Logger::GetMaxQuotedBytes()), m_verbosity(Logger::Get().SetVerbosity(verbosity)) {
        Logger::SetMaxQuotedBytes(maxQuotedBytes);
    }
    ~ScopedLogBounds() {
        Logger::SetMaxQuotedBytes(m_quoted);
        Logger::Get().SetVerbosity(m_verbosity);
    }

private:
    size_t m_quoted;
    int m_verbosity;
};

// A text of megabytes in any field of any of the server device's commands
// writes a few kilobytes of log at most, at every verbosity: refused by the
// request bound, and (the bound lifted) handled, so that every log line a
// handler writes with it shows too. A path like a session's makes the save
// and the loads go as far as they can.
TEST_F(KindRequestValuesTest, AHugeTextInAnyServerCommandLogsAFewKilobytesAtMost) {
    constexpr size_t kHugeBytes = size_t{4} << 20;
    constexpr size_t kMaxLogBytesPerRequest = 8 * 1024;
    const std::string huge = "/" + std::string(kHugeBytes, 'n') + ".session";
    test::LogCapture capture;  // resets the verbosity: first
    ScopedLogBounds logBounds(256, kLogTrace);
    sd::ASparseDeviceCommandHandler& server = m_bench.Handler();
    int requests = 0;
    for (const int64_t bound : {sd::RequestTextBound::kDefaultMaxBytes, int64_t{64} << 20}) {
        ScopedRequestTextBound scoped(bound);
        for (const auto& [typeName, command] : server.GetCommands()) {
            const pb::Descriptor* type = m_descriptors.Find(typeName);
            ASSERT_NE(type, nullptr) << typeName;
            std::vector<TextField> fields;
            CollectTexts(*type, {}, "", fields);
            for (const TextField& field : fields) {
                capture.Clear();
                m_pipe.Clear();
                test::RecordedMessage message(typeName,
                                              RequestWithText(m_descriptors, *type, field, huge)->SerializeAsString());
                server.HandleCommand(&message);
                ++requests;
                EXPECT_EQ(m_pipe.Sent().size(), 1u) << typeName << " " << field.path;
                size_t logged = 0;
                for (const test::LoggedLine& line : capture.Lines()) {
                    logged += line.text.size();
                }
                EXPECT_LE(logged, kMaxLogBytesPerRequest) << typeName << " " << field.path << " bound " << bound;
            }
        }
    }
    EXPECT_GE(requests, 40);
    // A type name of megabytes, which no handler takes: the answer and the
    // log quote it cut.
    capture.Clear();
    m_pipe.Clear();
    test::RecordedMessage unknown(huge, "");
    server.HandleCommand(&unknown);
    ASSERT_EQ(m_pipe.Sent().size(), 1u);
    EXPECT_LT(m_pipe.Sent().front().GetPayload().size(), size_t{1024});
    size_t logged = 0;
    for (const test::LoggedLine& line : capture.Lines()) {
        logged += line.text.size();
    }
    EXPECT_LE(logged, kMaxLogBytesPerRequest);
    EXPECT_TRUE(m_bench.Server().GetLoaderManager().WaitForLoads(10000));
}

}  // namespace
}  // namespace qv
