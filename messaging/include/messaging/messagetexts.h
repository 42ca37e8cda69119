// The texts a protocol message carries: every string field, at any depth,
// visited through a walker generated from the protocol files, so a receiver
// can bound them without knowing the type.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace qv {

// What a walk calls for each text. path names the text from the walked
// message down as MessageValueVisitor's paths do ("name", "settings.name",
// "parameters[2]"). Returns false to stop the walk there.
class MessageTextVisitor {
public:
    virtual ~MessageTextVisitor() = default;
    virtual bool VisitText(const std::string& text, const std::string& path) = 0;
};

// Stateless and thread-safe; a walk only reads the message it is given.
class MessageTexts {
public:
    // Whether messages of typeName carry a string field at any depth.
    static bool Carries(std::string_view typeName);
    // Visits the texts set in message (an optional field left unset is
    // skipped; a repeated one element by element), in field-number order,
    // depth first. bytes fields are data and are not visited. True when
    // every visit returned true (or there was none); on false, failedPath
    // (when given) holds the path of the refused text.
    static bool Walk(const google::protobuf::MessageLite& message, MessageTextVisitor& visitor,
                     std::string* failedPath = nullptr);
};

}  // namespace qv
