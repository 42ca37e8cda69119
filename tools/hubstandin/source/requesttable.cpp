// The request table: decoding by type name and guarded dispatch.
#include "requesttable.h"

#include <exception>

#include "hvx.pb.h"

#include "hublog.h"

namespace standin {

void Answer::Error(const std::string& text) { Fail<qv::hvx::Error>(text); }

void RequestTable::Handle(const std::string& typeName, const std::string& payload, Answer& answer,
                          std::shared_ptr<const google::protobuf::MessageLite>* decoded) const {
    if (decoded != nullptr) {
        decoded->reset();
    }
    auto found = m_entries.find(typeName);
    if (found == m_entries.end()) {
        HUB_LOG_WARNING("unsupported request %s", typeName.c_str());
        answer.Error("unsupported " + typeName);
        return;
    }
    std::shared_ptr<google::protobuf::MessageLite> request = found->second.create();
    // The partial parse logs nothing of its own; completeness is tested next.
    if (!request->ParsePartialFromString(payload) || !request->IsInitialized()) {
        HUB_LOG_WARNING("malformed request %s (%zu bytes)", typeName.c_str(), payload.size());
        answer.Error("malformed " + typeName);
        return;
    }
    if (decoded != nullptr) {
        *decoded = request;
    }
    try {
        found->second.handler(*request, answer);
    } catch (const std::exception& error) {
        HUB_LOG_ERROR("request %s failed: %s", typeName.c_str(), error.what());
        answer.events.clear();
        answer.stopAfterReply = false;
        answer.Error("failed " + typeName + ": " + error.what());
        return;
    }
    if (!answer.reply || !answer.reply->IsInitialized()) {
        // Every handler sets every required field; reaching this is a bug here,
        // and the client still gets its one answer.
        HUB_LOG_ERROR("request %s produced no complete answer", typeName.c_str());
        answer.events.clear();
        answer.Error("failed " + typeName);
    }
}

std::vector<std::string> RequestTable::GetTypeNames() const {
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const auto& entry : m_entries) {
        names.push_back(entry.first);
    }
    return names;
}

}  // namespace standin
