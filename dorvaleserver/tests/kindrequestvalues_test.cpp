// The value policy over the registration of the nine device kinds' handlers,
// as the server runs them: every command whose request carries a number, a
// vector or a quaternion, at any depth, is sent with each value made NaN,
// infinite, far out of the world or a zero quaternion, and must be refused
// with the command's error before its handler runs. The requests are built
// from the protocol files' descriptors, independently of the generated
// walkers the policy uses.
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
#include <messaging/messagevalues.h>

#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingcommandhandler.h>

#include "commandtestsupport.h"

namespace qv {
namespace {

namespace pb = google::protobuf;

constexpr float kKindNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kKindInf = std::numeric_limits<float>::infinity();

// The protocol files' descriptors, read from the set the build makes for the
// message registry.
class Descriptors {
public:
    Descriptors() {
        pb::FileDescriptorSet set;
        std::ifstream in(QV_MESSAGES_DESCRIPTOR_SET, std::ios::binary);
        if (!in || !set.ParseFromIstream(&in)) {
            return;
        }
        for (const pb::FileDescriptorProto& file : set.file()) {
            if (m_pool.BuildFile(file) == nullptr) {
                return;
            }
        }
        m_valid = true;
    }
    bool IsValid() const { return m_valid; }
    const pb::Descriptor* Find(const std::string& typeName) const { return m_pool.FindMessageTypeByName(typeName); }
    pb::DynamicMessageFactory& Factory() { return m_factory; }

private:
    pb::DescriptorPool m_pool;
    pb::DynamicMessageFactory m_factory{&m_pool};
    bool m_valid = false;
};

bool IsVector(const pb::Descriptor& type) { return type.full_name() == "qv.math.QVVec3f"; }
bool IsQuaternion(const pb::Descriptor& type) { return type.full_name() == "qv.math.QVQuaternionf"; }

// Sets every required field of message, nested ones included, to its
// default, so that the message is whole.
void FillRequired(pb::Message& message) {
    const pb::Reflection& reflection = *message.GetReflection();
    const pb::Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
        const pb::FieldDescriptor& field = *type.field(i);
        if (!field.is_required()) {
            continue;
        }
        switch (field.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            FillRequired(*reflection.MutableMessage(&message, &field));
            break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
            reflection.SetInt32(&message, &field, field.default_value_int32());
            break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
            reflection.SetInt64(&message, &field, field.default_value_int64());
            break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
            reflection.SetUInt32(&message, &field, field.default_value_uint32());
            break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
            reflection.SetUInt64(&message, &field, field.default_value_uint64());
            break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
            reflection.SetFloat(&message, &field, field.default_value_float());
            break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
            reflection.SetDouble(&message, &field, field.default_value_double());
            break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
            reflection.SetBool(&message, &field, field.default_value_bool());
            break;
        case pb::FieldDescriptor::CPPTYPE_ENUM:
            reflection.SetEnum(&message, &field, field.default_value_enum());
            break;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            reflection.SetString(&message, &field, field.default_value_string());
            break;
        }
    }
}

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

// The message the last field of chain belongs to, made present (a repeated
// message gets its first element, whole).
pb::Message& Reach(pb::Message& root, const std::vector<const pb::FieldDescriptor*>& chain) {
    pb::Message* at = &root;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const pb::Reflection& reflection = *at->GetReflection();
        if (chain[i]->is_repeated()) {
            if (reflection.FieldSize(*at, chain[i]) == 0) {
                FillRequired(*reflection.AddMessage(at, chain[i]));
            }
            at = reflection.MutableRepeatedMessage(at, chain[i], 0);
        } else {
            at = reflection.MutableMessage(at, chain[i]);
            FillRequired(*at);
        }
    }
    return *at;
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
        Add("HandTracking", std::make_unique<DorvaleHandTrackingCommandHandler>(&m_bench.Server()));
        Add("ImageTracking", std::make_unique<DorvaleImageTrackingCommandHandler>(nullptr));
        // The input handler registers only with its device, which owns it.
        auto* input = new sd::InputCommandHandler();
        Add("Input", input, std::make_shared<sd::InputSparseDevice>(input));
        Add("Meshing", std::make_unique<DorvaleMeshingCommandHandler>(scene));
        Add("PersistentCoordFrame", std::make_unique<DorvalePcfCommandHandler>());
        Add("Planes", std::make_unique<DorvalePlanesCommandHandler>(scene));
        Add("Raycast", std::make_unique<DorvaleRaycastCommandHandler>(scene, [] { return nullptr; }));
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
            text = error->GetReflection()->GetString(*error, errorType->FindFieldByName("error_message"));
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

}  // namespace
}  // namespace qv
