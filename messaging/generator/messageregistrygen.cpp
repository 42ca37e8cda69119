// Build-time generator of the message registry's table: reads the descriptor
// set of every protocol file and writes one C++ source that includes each
// generated header and maps every message type name, nested ones included,
// to the prototype of its generated class, and every type that carries a
// number value (a float or double field, a qv.math.QVVec3f or
// qv.math.QVQuaternionf, at any depth) to a walker over those values, and
// every type that carries a text (a string field, at any depth) to a walker
// over its texts.
//
// Usage: qv_messageregistrygen <descriptor set> <output .cpp>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace {

namespace pb = google::protobuf;

// "qv.sd.SetNodeScale.Reply" in package "qv.sd" -> "::qv::sd::SetNodeScale_Reply".
std::string CppClassName(const pb::Descriptor& message)
{
    const std::string& package = message.file()->package();
    std::string qualified = "::";
    for (char c : package) {
        if (c == '.') {
            qualified += "::";
        } else {
            qualified += c;
        }
    }
    if (!package.empty()) {
        qualified += "::";
    }
    std::string local = message.full_name().substr(package.empty() ? 0 : package.size() + 1);
    std::replace(local.begin(), local.end(), '.', '_');
    return qualified + local;
}

void CollectMessages(const pb::Descriptor& message, std::vector<std::pair<std::string, std::string>>& out)
{
    out.emplace_back(message.full_name(), CppClassName(message));
    for (int i = 0; i < message.nested_type_count(); ++i) {
        CollectMessages(*message.nested_type(i), out);
    }
}

std::string HeaderName(const std::string& protoFile)
{
    std::string base = protoFile;
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".proto") == 0) {
        base.resize(base.size() - 6);
    }
    return base + ".pb.h";
}


const char* const kVectorType = "qv.math.QVVec3f";
const char* const kQuaternionType = "qv.math.QVQuaternionf";

// The accessor stem protoc gives a field: its name in lower case, with an
// underscore after a C++ keyword.
std::string AccessorName(const pb::FieldDescriptor& field)
{
    static const std::set<std::string> kKeywords = {
        "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
        "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
        "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
        "namespace", "new", "not", "operator", "or", "private", "protected", "public", "register", "return",
        "short", "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true", "try",
        "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while"};
    std::string name = field.name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kKeywords.count(name) != 0) {
        name += '_';
    }
    return name;
}

// Which message types carry a number value, found depth first; a type that
// contains itself counts by its other fields.
class ValueCarriers {
public:
    bool Carries(const pb::Descriptor& message)
    {
        auto known = m_carries.find(&message);
        if (known != m_carries.end()) {
            return known->second;
        }
        if (message.full_name() == kVectorType || message.full_name() == kQuaternionType) {
            return m_carries[&message] = true;
        }
        m_carries[&message] = false;  // while its fields are looked at
        bool carries = false;
        for (int i = 0; i < message.field_count() && !carries; ++i) {
            const pb::FieldDescriptor& field = *message.field(i);
            if (field.is_map()) {
                continue;
            }
            switch (field.cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                carries = true;
                break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                carries = field.type() == pb::FieldDescriptor::TYPE_MESSAGE && Carries(*field.message_type());
                break;
            default:
                break;
            }
        }
        return m_carries[&message] = carries;
    }

private:
    std::map<const pb::Descriptor*, bool> m_carries;
};

// Which message types carry a text (a field of type string; bytes are data,
// not text), found depth first; a type that contains itself counts by its
// other fields.
class TextCarriers {
public:
    bool Carries(const pb::Descriptor& message)
    {
        auto known = m_carries.find(&message);
        if (known != m_carries.end()) {
            return known->second;
        }
        m_carries[&message] = false;  // while its fields are looked at
        bool carries = false;
        for (int i = 0; i < message.field_count() && !carries; ++i) {
            const pb::FieldDescriptor& field = *message.field(i);
            if (field.is_map()) {
                continue;
            }
            if (field.type() == pb::FieldDescriptor::TYPE_STRING) {
                carries = true;
            } else if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
                carries = Carries(*field.message_type());
            }
        }
        return m_carries[&message] = carries;
    }

private:
    std::map<const pb::Descriptor*, bool> m_carries;
};

// One field's visit in a walker's body: call (an expression that is false
// to stop the walk) for each element of a repeated field, or once for a
// singular one where it is present, the path extended by the field's name
// (and index) meanwhile. name is the field's accessor name.
void WriteFieldVisit(std::ostream& out, const pb::FieldDescriptor& field, const std::string& name,
                     const std::string& call)
{
    if (field.is_repeated()) {
        out << "    for (int i = 0; i < m." << name << "_size(); ++i) {\n";
        out << "        AppendField(path, \"" << field.name() << "\", i);\n";
        out << "        if (!" << call << ") {\n            return false;\n        }\n";
        out << "        path.resize(mark);\n";
        out << "    }\n";
    } else {
        const bool present = field.has_presence();
        const std::string indent = present ? "        " : "    ";
        if (present) {
            out << "    if (m.has_" << name << "()) {\n";
        }
        out << indent << "AppendField(path, \"" << field.name() << "\", -1);\n";
        out << indent << "if (!" << call << ") {\n" << indent << "    return false;\n" << indent << "}\n";
        out << indent << "path.resize(mark);\n";
        if (present) {
            out << "    }\n";
        }
    }
}

// The body of the text walker of message: each string field (and each
// message field that carries one) in field order, the path extended as in
// the value walkers.
void WriteTextWalker(std::ostream& out, const pb::Descriptor& message, const std::string& walkerName,
                     TextCarriers& carriers, const std::map<const pb::Descriptor*, std::string>& walkerNames)
{
    out << "bool " << walkerName << "(const " << CppClassName(message)
        << "& m, MessageTextVisitor& v, std::string& path)\n{\n";
    out << "    const std::size_t mark = path.size();\n";
    for (int i = 0; i < message.field_count(); ++i) {
        const pb::FieldDescriptor& field = *message.field(i);
        if (field.is_map()) {
            continue;
        }
        const std::string name = AccessorName(field);
        const std::string element = field.is_repeated() ? name + "(i)" : name + "()";
        std::string call;
        if (field.type() == pb::FieldDescriptor::TYPE_STRING) {
            call = "v.VisitText(m." + element + ", path)";
        } else if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE && carriers.Carries(*field.message_type())) {
            call = walkerNames.at(field.message_type()) + "(m." + element + ", v, path)";
        }
        if (call.empty()) {
            continue;
        }
        WriteFieldVisit(out, field, name, call);
    }
    out << "    return true;\n}\n\n";
}

// The body of the walker of message: each value field in field order, the
// path extended by the field's name (and index) while it is visited.
void WriteWalker(std::ostream& out, const pb::Descriptor& message, const std::string& walkerName,
                 ValueCarriers& carriers, const std::map<const pb::Descriptor*, std::string>& walkerNames)
{
    out << "bool " << walkerName << "(" << CppClassName(message)
        << "& m, MessageValueVisitor& v, std::string& path)\n{\n";
    // A vector or quaternion walked by itself is one value, of path "".
    if (message.full_name() == kVectorType || message.full_name() == kQuaternionType) {
        out << "    return v." << (message.full_name() == kVectorType ? "VisitVector" : "VisitQuaternion")
            << "(m, path);\n}\n\n";
        return;
    }
    out << "    const std::size_t mark = path.size();\n";
    for (int i = 0; i < message.field_count(); ++i) {
        const pb::FieldDescriptor& field = *message.field(i);
        if (field.is_map()) {
            continue;
        }
        std::string call;
        const std::string name = AccessorName(field);
        const std::string element = field.is_repeated() ? name + "(i)" : name + "()";
        switch (field.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
            call = "v.VisitScalar(m." + element + ", path)";
            break;
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
            if (field.type() != pb::FieldDescriptor::TYPE_MESSAGE || !carriers.Carries(*field.message_type())) {
                break;
            }
            const std::string target = "*m.mutable_" + element;
            const std::string& typeName = field.message_type()->full_name();
            if (typeName == kVectorType) {
                call = "v.VisitVector(" + target + ", path)";
            } else if (typeName == kQuaternionType) {
                call = "v.VisitQuaternion(" + target + ", path)";
            } else {
                call = walkerNames.at(field.message_type()) + "(" + target + ", v, path)";
            }
            break;
        }
        default:
            break;
        }
        if (call.empty()) {
            continue;
        }
        WriteFieldVisit(out, field, name, call);
    }
    out << "    return true;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <descriptor set> <output .cpp>\n";
        return 2;
    }
    pb::FileDescriptorSet set;
    {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in || !set.ParseFromIstream(&in)) {
            std::cerr << argv[0] << ": cannot read descriptor set " << argv[1] << "\n";
            return 1;
        }
    }
    // Building the pool checks that the files agree with one another (no two
    // types of one name, every import present).
    pb::DescriptorPool pool;
    std::vector<const pb::FileDescriptor*> files;
    for (const pb::FileDescriptorProto& file : set.file()) {
        const pb::FileDescriptor* built = pool.BuildFile(file);
        if (built == nullptr) {
            std::cerr << argv[0] << ": cannot build " << file.name() << "\n";
            return 1;
        }
        files.push_back(built);
    }

    std::vector<std::string> headers;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<const pb::Descriptor*> descriptors;
    for (const pb::FileDescriptor* file : files) {
        headers.push_back(HeaderName(file->name()));
        for (int i = 0; i < file->message_type_count(); ++i) {
            CollectMessages(*file->message_type(i), messages);
        }
    }
    std::sort(headers.begin(), headers.end());
    std::sort(messages.begin(), messages.end());
    for (const auto& [typeName, className] : messages) {
        descriptors.push_back(pool.FindMessageTypeByName(typeName));
    }
    // The walkers, by type name.
    ValueCarriers carriers;
    std::map<const pb::Descriptor*, std::string> walkerNames;
    for (const pb::Descriptor* message : descriptors) {
        if (carriers.Carries(*message)) {
            walkerNames[message] = "Walk" + std::to_string(walkerNames.size());
        }
    }

    TextCarriers textCarriers;
    std::map<const pb::Descriptor*, std::string> textWalkerNames;
    for (const pb::Descriptor* message : descriptors) {
        if (textCarriers.Carries(*message)) {
            textWalkerNames[message] = "WalkTexts" + std::to_string(textWalkerNames.size());
        }
    }

    std::ofstream out(argv[2], std::ios::trunc);
    out << "// Generated by qv_messageregistrygen from the protocol files; do not edit.\n";
    out << "#include \"messageregistrytable.h\"\n\n";
    for (const std::string& header : headers) {
        out << "#include \"" << header << "\"\n";
    }
    out << "\nnamespace qv::messageregistrydetail {\n\n";
    out << "namespace {\n\n";
    out << "template <class T>\n";
    out << "const google::protobuf::MessageLite& PrototypeOf()\n{\n    return T::default_instance();\n}\n\n";
    out << "}  // namespace\n\n";
    out << "// Sorted by type name.\n";
    out << "const Entry kEntries[] = {\n";
    for (const auto& [typeName, className] : messages) {
        out << "    {\"" << typeName << "\", &PrototypeOf<" << className << ">},\n";
    }
    out << "};\n\n";
    out << "const std::size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);\n\n";

    out << "namespace {\n\n";
    out << "// Appends \".name\" (\"name\" first) and \"[index]\" when index >= 0.\n";
    out << "void AppendField(std::string& path, const char* name, int index)\n{\n";
    out << "    if (!path.empty()) {\n        path += '.';\n    }\n";
    out << "    path += name;\n";
    out << "    if (index >= 0) {\n        path += '[' + std::to_string(index) + ']';\n    }\n}\n\n";
    std::vector<const pb::Descriptor*> walked;
    for (const pb::Descriptor* message : descriptors) {
        if (walkerNames.count(message) != 0) {
            walked.push_back(message);
            out << "bool " << walkerNames.at(message) << "(" << CppClassName(*message)
                << "& m, MessageValueVisitor& v, std::string& path);\n";
        }
    }
    out << "\n";
    for (const pb::Descriptor* message : walked) {
        WriteWalker(out, *message, walkerNames.at(message), carriers, walkerNames);
    }
    std::vector<const pb::Descriptor*> textWalked;
    for (const pb::Descriptor* message : descriptors) {
        if (textWalkerNames.count(message) != 0) {
            textWalked.push_back(message);
            out << "bool " << textWalkerNames.at(message) << "(const " << CppClassName(*message)
                << "& m, MessageTextVisitor& v, std::string& path);\n";
        }
    }
    out << "\n";
    for (const pb::Descriptor* message : textWalked) {
        WriteTextWalker(out, *message, textWalkerNames.at(message), textCarriers, textWalkerNames);
    }
    out << "template <class T, bool (*walk)(const T&, MessageTextVisitor&, std::string&)>\n";
    out << "bool WalkTextsAs(const google::protobuf::MessageLite& message, MessageTextVisitor& visitor, "
           "std::string& path)\n{\n";
    out << "    return walk(static_cast<const T&>(message), visitor, path);\n}\n\n";
    out << "template <class T, bool (*walk)(T&, MessageValueVisitor&, std::string&)>\n";
    out << "bool WalkAs(google::protobuf::MessageLite& message, MessageValueVisitor& visitor, std::string& path)\n{\n";
    out << "    return walk(static_cast<T&>(message), visitor, path);\n}\n\n";
    out << "}  // namespace\n\n";
    out << "// Sorted by type name.\n";
    out << "const ValueEntry kValueEntries[] = {\n";
    for (const pb::Descriptor* message : walked) {
        const std::string className = CppClassName(*message);
        out << "    {\"" << message->full_name() << "\", &WalkAs<" << className << ", &"
            << walkerNames.at(message) << ">},\n";
    }
    out << "};\n\n";
    out << "const std::size_t kValueEntryCount = sizeof(kValueEntries) / sizeof(kValueEntries[0]);\n\n";
    out << "// Sorted by type name.\n";
    out << "const TextEntry kTextEntries[] = {\n";
    for (const pb::Descriptor* message : textWalked) {
        const std::string className = CppClassName(*message);
        out << "    {\"" << message->full_name() << "\", &WalkTextsAs<" << className << ", &"
            << textWalkerNames.at(message) << ">},\n";
    }
    out << "};\n\n";
    out << "const std::size_t kTextEntryCount = sizeof(kTextEntries) / sizeof(kTextEntries[0]);\n\n";
    out << "}  // namespace qv::messageregistrydetail\n";
    out.close();
    if (!out) {
        std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
