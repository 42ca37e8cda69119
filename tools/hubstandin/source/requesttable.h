// RequestTable: the requests the hub serves, by type name, each with the
// handler that answers it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace standin {

// What one request leads to: the message that goes back, and the events that
// are published after it went.
struct Answer {
    std::unique_ptr<google::protobuf::MessageLite> reply;
    std::vector<std::unique_ptr<google::protobuf::MessageLite>> events;
    // Begin the stop sequence once the reply went (KillServer).
    bool stopAfterReply = false;

    template <typename T>
    T& Reply() {
        auto message = std::make_unique<T>();
        T& reference = *message;
        reply = std::move(message);
        return reference;
    }

    // An error answer: the request's own Error or qv.hvx.Error, whose field
    // `error` holds the text.
    template <typename T>
    void Fail(const std::string& text) {
        Reply<T>().set_error(text);
    }

    // qv.hvx.Error.
    void Error(const std::string& text);

    template <typename T>
    T& Event() {
        auto message = std::make_unique<T>();
        T& reference = *message;
        events.push_back(std::move(message));
        return reference;
    }
};

// Used on the hub's thread only.
class RequestTable {
public:
    using Handler = std::function<void(const google::protobuf::MessageLite&, Answer&)>;

    template <typename Request>
    void Add(std::function<void(const Request&, Answer&)> handler) {
        const std::string typeName = Request().GetTypeName();
        Entry entry;
        entry.create = [] { return std::make_unique<Request>(); };
        entry.handler = [handler](const google::protobuf::MessageLite& request, Answer& answer) {
            handler(static_cast<const Request&>(request), answer);
        };
        m_entries[typeName] = std::move(entry);
    }

    // Answers one request. A type that is not served gets qv.hvx.Error
    // "unsupported <type>", a payload that does not parse or lacks a required
    // field "malformed <type>"; a handler that throws or answers nothing gets
    // an error answer too. decoded receives the parsed request (null when it
    // did not parse).
    void Handle(const std::string& typeName, const std::string& payload, Answer& answer,
                std::shared_ptr<const google::protobuf::MessageLite>* decoded) const;

    bool Serves(const std::string& typeName) const { return m_entries.count(typeName) != 0; }
    std::vector<std::string> GetTypeNames() const;

private:
    struct Entry {
        std::function<std::unique_ptr<google::protobuf::MessageLite>()> create;
        Handler handler;
    };
    std::map<std::string, Entry> m_entries;
};

}  // namespace standin
