// The process's bound on request texts and the check of one request.
#include <sparsedevice/requesttexts.h>

#include <atomic>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include <messaging/messagetexts.h>

namespace qv::sd {

namespace {

std::atomic<int64_t> g_maxRequestTextBytes{RequestTextBound::kDefaultMaxBytes};

// Fields whose text is a document to read and answer, never kept as one
// text: their handlers bound them (ConfigurationLimits::kMaxRequestBytes).
struct DocumentField {
    std::string_view typeName;
    std::string_view path;
};
constexpr DocumentField kDocumentFields[] = {
    {"qv.sd.DeserializeDeviceConfiguration", "manifest_text"},
    {"qv.sd.DeserializeMultiDeviceConfiguration", "manifest_text"},
};

// Stops at the first text longer than maxBytes that is not a document.
class TextLengthPolicy : public MessageTextVisitor {
public:
    TextLengthPolicy(std::string_view typeName, size_t maxBytes) : m_typeName(typeName), m_maxBytes(maxBytes) {}

    bool VisitText(const std::string& text, const std::string& path) override {
        if (text.size() <= m_maxBytes || IsDocument(path)) {
            return true;
        }
        m_length = text.size();
        return false;
    }

    size_t Length() const { return m_length; }

private:
    bool IsDocument(const std::string& path) const {
        for (const DocumentField& field : kDocumentFields) {
            if (field.typeName == m_typeName && field.path == path) {
                return true;
            }
        }
        return false;
    }

    std::string_view m_typeName;
    size_t m_maxBytes;
    size_t m_length = 0;
};

}  // namespace

void RequestTextBound::SetMaxBytes(int64_t maxBytes) {
    g_maxRequestTextBytes.store(maxBytes > 0 ? maxBytes : kDefaultMaxBytes, std::memory_order_relaxed);
}

int64_t RequestTextBound::GetMaxBytes() {
    return g_maxRequestTextBytes.load(std::memory_order_relaxed);
}

std::string AdmitRequestTexts(const google::protobuf::MessageLite& request) {
    const std::string typeName = request.GetTypeName();
    if (!MessageTexts::Carries(typeName)) {
        return std::string();
    }
    const int64_t maxBytes = RequestTextBound::GetMaxBytes();
    TextLengthPolicy policy(typeName, static_cast<size_t>(maxBytes));
    std::string path;
    if (MessageTexts::Walk(request, policy, &path)) {
        return std::string();
    }
    return "Invalid " + path + ", a text of " + std::to_string(policy.Length()) + " bytes, more than " +
           RequestTextBound::kSettingKey + " (" + std::to_string(maxBytes) + ")";
}

}  // namespace qv::sd
