// Requests built from the protocol files' descriptors (the set the build
// makes for the message registry), independently of the generated code the
// server checks them with: the descriptors, whole messages and the way down
// to a nested field.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

namespace qv::test {

namespace pb = google::protobuf;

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

inline bool IsVector(const pb::Descriptor& type) { return type.full_name() == "qv.math.QVVec3f"; }
inline bool IsQuaternion(const pb::Descriptor& type) { return type.full_name() == "qv.math.QVQuaternionf"; }

// Sets every required field of message, nested ones included, to its
// default, so that the message is whole.
inline void FillRequired(pb::Message& message) {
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

// The message the last field of chain belongs to, made present (a repeated
// message gets its first element, whole).
inline pb::Message& Reach(pb::Message& root, const std::vector<const pb::FieldDescriptor*>& chain) {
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

}  // namespace qv::test
