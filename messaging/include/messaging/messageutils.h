// Send and receive one protocol message at a time through a pipe, with
// time-outs. Stateless; every call runs on the thread that owns the pipe.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include <logging/logger.h>
#include <messaging/amessagepipe.h>

namespace qv {

class AMessageContext;

template <typename T>
concept ProtoMessage = std::derived_from<T, google::protobuf::MessageLite>;

// Time-outs are milliseconds as the pipe reads them (0 does not wait,
// kWaitForeverMs waits as long as the socket allows). timedOut may be null.
// Every wire message these functions obtain is deleted before they return.
class MessageUtils {
public:
    // Encodes the message under its own type name and sends it.
    static bool Send(AMessageWriter* writer, const google::protobuf::MessageLite& message, int64_t timeoutMs,
                     bool* timedOut = nullptr);
    // Sends the message as an event of the channel.
    static bool SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
                          const google::protobuf::MessageLite& message, int64_t timeoutMs,
                          bool* timedOut = nullptr);
    // The same for a message encoded already: typeName and its bytes, which
    // the transport may share instead of copying (they must not change).
    static bool SendEncodedEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
                                 const std::string& typeName, std::shared_ptr<const std::string> bytes,
                                 int64_t timeoutMs, bool* timedOut = nullptr);
    // Takes the next wire message and decodes it into message. A message of
    // another type is consumed, logged and dropped.
    static bool Receive(AMessageReader* reader, google::protobuf::MessageLite& message, int64_t timeoutMs,
                        bool* timedOut = nullptr);
    // Takes exactly one wire message and decodes it into the first candidate
    // whose type matches; the others are left untouched.
    static bool ReceiveOneOf(AMessageReader* reader, google::protobuf::MessageLite& first,
                             google::protobuf::MessageLite& second, int64_t timeoutMs, bool* timedOut = nullptr);
    static bool ReceiveOneOf(AMessageReader* reader, google::protobuf::MessageLite& first,
                             google::protobuf::MessageLite& second, google::protobuf::MessageLite& third,
                             int64_t timeoutMs, bool* timedOut = nullptr);
    // message.GetTypeName() without the string it makes on every call: the
    // name of each type is made once per thread and kept for the last eight
    // types the thread asked for; the reference is valid until the thread
    // asks for eight other types.
    static const std::string& TypeNameOf(const google::protobuf::MessageLite& message);

    // Logs the text of a qv.hvx.Error message, deletes the message (may be
    // null) and returns false.
    static bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* wireMessage);

    // Answers a request with an error message whose field 1 is a string (the
    // request's own Error, or qv.hvx.Error). Waits without time-out.
    template <ProtoMessage Error>
    static bool SendError(AMessagePipeRequestReply* pipe, const std::string& text) {
        Error error;
        if (!SetErrorText(error, text)) {
            return false;
        }
        return Send(pipe, error, kWaitForeverMs, nullptr);
    }

    // The same, with the text logged at error level first.
    template <ProtoMessage Error>
    static bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text) {
        LOG_ERROR("%s", text.c_str());
        return SendError<Error>(pipe, text);
    }

    // Sends the request and takes one answer: the reply, or qv.hvx.Error
    // (then false, logged). Send and receive each get the full time-out.
    template <ProtoMessage Request, ProtoMessage Reply>
    static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, int64_t timeoutMs,
                            bool* timedOut = nullptr) {
        return SendReceiveAny(pipe, request, {&reply}, timeoutMs, timedOut);
    }

    // The same with the request's own error message as a second accepted
    // answer; true for either, and the caller checks which one is filled.
    template <ProtoMessage Request, ProtoMessage Reply, ProtoMessage Error>
    static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, Error& error,
                            int64_t timeoutMs, bool* timedOut = nullptr) {
        return SendReceiveAny(pipe, request, {&reply, &error}, timeoutMs, timedOut);
    }

    // The same with a third accepted answer (qv.hvx.Error itself, say, for a
    // caller that tells apart what the error means instead of having it
    // logged); the caller checks which one is filled.
    template <ProtoMessage Request, ProtoMessage Reply, ProtoMessage Error, ProtoMessage Other>
    static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, Error& error,
                            Other& other, int64_t timeoutMs, bool* timedOut = nullptr) {
        return SendReceiveAny(pipe, request, {&reply, &error, &other}, timeoutMs, timedOut);
    }

private:
    // The body of both event sends: encode fills the payload (and logs its
    // own failure).
    static bool SendEventWith(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
                              const std::string& typeName,
                              const std::function<bool(AMessageContext&, AMessage*)>& encode, int64_t timeoutMs,
                              bool* timedOut);
    // Sets field 1 (a string) of the message; false when the message has no
    // such field.
    static bool SetErrorText(google::protobuf::MessageLite& error, const std::string& text);
    // The body of the SendReceive forms; candidates (at most kMaxAnswers) are
    // tried in order, then qv.hvx.Error.
    static constexpr size_t kMaxAnswers = 3;
    static bool SendReceiveAny(AMessagePipeRequestReply* pipe, const google::protobuf::MessageLite& request,
                               std::initializer_list<google::protobuf::MessageLite*> candidates, int64_t timeoutMs,
                               bool* timedOut);
};

}  // namespace qv
