// Send and receive one protocol message at a time through a pipe.
#include <messaging/messageutils.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <typeinfo>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>

namespace qv {

namespace {

using google::protobuf::MessageLite;

// Decodes the wire message into the first candidate that takes it; null when
// none does.
MessageLite* DecodeIntoFirst(AMessageContext* context, const AMessage* wireMessage,
                             std::span<MessageLite* const> candidates) {
    // Candidates are tried in the order given, so an earlier one wins when several could take the
    // message.
    for (MessageLite* candidate : candidates) {
        if (context->DecodeMessage(wireMessage, candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

// Takes one wire message and decodes it into the first of one to three
// candidates that takes it.
bool ReceiveAny(AMessageReader* reader, std::span<MessageLite* const> candidates, int64_t timeoutMs,
                bool* timedOut) {
    if (reader == nullptr) {
        LOG_ERROR("Message reader for receive command is nullptr");
        return false;
    }
    // timedOut goes straight to ReceiveNext and is not written anywhere else on this path.
    std::unique_ptr<AMessage> wireMessage(reader->ReceiveNext(timeoutMs, timedOut));
    if (!wireMessage) {
        return false;
    }
    AMessageContext* context = reader->GetMessageContext();
    if (context == nullptr) {
        LOG_ERROR("messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    if (DecodeIntoFirst(context, wireMessage.get(), candidates) != nullptr) {
        return true;
    }
    const char* got = wireMessage->GetTypeName().c_str();
    MessageLite* const* names = candidates.data();
    // Each count needs its own format string. The default case reads three names, so callers must
    // pass at least one candidate; SendReceiveAny meets this by adding the hub's error to its
    // list.
    switch (candidates.size()) {
        case 1:
            LOG_ERROR("Unexpected message received, wanted %s, got %s", names[0]->GetTypeName().c_str(), got);
            break;
        case 2:
            LOG_ERROR("Unexpected message received, wanted %s or %s, got %s", names[0]->GetTypeName().c_str(),
                      names[1]->GetTypeName().c_str(), got);
            break;
        default:
            LOG_ERROR("Unexpected message received, wanted %s or %s or %s got %s", names[0]->GetTypeName().c_str(),
                      names[1]->GetTypeName().c_str(), names[2]->GetTypeName().c_str(), got);
            break;
    }
    // The unwanted message may be the hub's own error. The call takes over the message, logs the
    // error text if there is one, and returns false.
    return MessageUtils::ReportUnexpectedErrorAndDelete(reader, wireMessage.release());
}

}  // namespace

// Lets the writer create the wire message and the writer's context encode into it. The wire
// message stays owned here and is freed on return, whether or not SendNext succeeded.
bool MessageUtils::Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (writer == nullptr) {
        LOG_ERROR("Message writer for send is nullptr");
        return false;
    }
    AMessageContext* context = writer->GetMessageContext();
    if (context == nullptr) {
        LOG_ERROR("messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    std::unique_ptr<AMessage> wireMessage(writer->CreateMessage());
    if (!wireMessage) {
        return false;
    }
    wireMessage->SetTypeName(message.GetTypeName());
    if (!context->EncodeMessage(&message, wireMessage.get())) {
        LOG_ERROR("Failed to encode message to %s", message.GetTypeName().c_str());
        return false;
    }
    return writer->SendNext(wireMessage.get(), timeoutMs, timedOut);
}

bool MessageUtils::SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
                             const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    // Capturing message by reference is enough, because SendEventWith runs the encoder before it
    // returns.
    auto encode = [&message](AMessageContext& context, AMessage* wireMessage) {
        if (!context.EncodeMessage(&message, wireMessage)) {
            LOG_ERROR("Failed to encode message to %s", message.GetTypeName().c_str());
            return false;
        }
        return true;
    };
    return SendEventWith(sender, channelId, channelName, message.GetTypeName(), encode, timeoutMs, timedOut);
}

// Keeps names per thread, so a type met again costs no new string and no lock is needed. The
// returned reference holds its text only until the entry is reused, which happens at the eighth
// further new type on this thread; a caller that needs the name longer must copy it.
const std::string& MessageUtils::TypeNameOf(const MessageLite& message) {
    // A thread meets few types: a handful of entries, each type found by the
    // identity of its type_info, replaced in turn once all are taken.
    struct Entry {
        // Null marks an entry that is not filled yet.
        const std::type_info* type = nullptr;
        std::string name;
    };
    thread_local std::array<Entry, 8> entries;
    thread_local size_t next = 0;
    // MessageLite is polymorphic, so typeid gives the concrete message class behind the reference.
    const std::type_info& type = typeid(message);
    for (Entry& entry : entries) {
        // Compares the type_info objects, not their addresses, since one type may have several
        // such objects across shared libraries.
        if (entry.type != nullptr && *entry.type == type) {
            return entry.name;
        }
    }
    Entry& entry = entries[next];
    // Wraps round: a thread's first eight types fill slots 0 to 7, the ninth replaces slot 0 and
    // the tenth slot 1. A type pushed out is simply entered again when next met.
    next = (next + 1) % entries.size();
    // type_info objects live until the program ends, so the stored address stays valid.
    entry.type = &type;
    entry.name = message.GetTypeName();
    return entry.name;
}

bool MessageUtils::SendEncodedEvent(AMessagePipeEventSender* sender, int32_t channelId,
                                    const std::string& channelName, const std::string& typeName,
                                    std::shared_ptr<const std::string> bytes, int64_t timeoutMs, bool* timedOut) {
    auto encode = [&bytes](AMessageContext& context, AMessage* wireMessage) {
        // Moves this call's reference to the bytes away, so the encoder is good for one run only;
        // SendEventWith calls it at most once.
        return context.EncodeBytes(std::move(bytes), wireMessage);
    };
    return SendEventWith(sender, channelId, channelName, typeName, encode, timeoutMs, timedOut);
}

// The common path of both event sends, which differ only in how the payload gets into the message.
// encode runs after the type name, channel name and channel id are set, and when it returns false
// nothing is sent.
bool MessageUtils::SendEventWith(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
                                 const std::string& typeName,
                                 const std::function<bool(AMessageContext&, AMessage*)>& encode, int64_t timeoutMs,
                                 bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (sender == nullptr) {
        LOG_ERROR("Message sender for send is nullptr");
        return false;
    }
    AMessageContext* context = sender->GetMessageContext();
    if (context == nullptr) {
        LOG_ERROR("messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    std::unique_ptr<AChannelMessage> wireMessage(sender->CreateChannelMessage());
    if (!wireMessage) {
        return false;
    }
    wireMessage->SetTypeName(typeName);
    wireMessage->SetChannelName(channelName);
    wireMessage->SetChannelId(channelId);
    if (!encode(*context, wireMessage.get())) {
        return false;
    }
    return sender->SendNext(wireMessage.get(), timeoutMs, timedOut);
}

bool MessageUtils::Receive(AMessageReader* reader, MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    MessageLite* candidates[] = {&message};
    return ReceiveAny(reader, candidates, timeoutMs, timedOut);
}

// True does not say which message was filled; the caller has to tell from the messages themselves.
bool MessageUtils::ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second, int64_t timeoutMs,
                                bool* timedOut) {
    MessageLite* candidates[] = {&first, &second};
    return ReceiveAny(reader, candidates, timeoutMs, timedOut);
}

bool MessageUtils::ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second,
                                MessageLite& third, int64_t timeoutMs, bool* timedOut) {
    MessageLite* candidates[] = {&first, &second, &third};
    return ReceiveAny(reader, candidates, timeoutMs, timedOut);
}

// Owns wireMessage from the first line, so it is freed even when the reader or its context is
// null. The result is false in every case, which lets a failing caller return it directly. Only a
// message that decodes as hvx::Error is logged.
bool MessageUtils::ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* wireMessage) {
    std::unique_ptr<AMessage> owned(wireMessage);
    AMessageContext* context = reader != nullptr ? reader->GetMessageContext() : nullptr;
    hvx::Error error;
    if (owned && context != nullptr && context->DecodeMessage(owned.get(), &error)) {
        LOG_ERROR("(%s)", error.error().c_str());
    }
    return false;
}

bool MessageUtils::SetErrorText(MessageLite& error, const std::string& text) {
    // Field 1 as it appears on the wire, merged into the empty message: this
    // sets a string field 1 whatever the generated setter is called.
    std::string bytes;
    {
        // The inner scope is needed: the coded stream gives back its unused buffer space when
        // destroyed, and only then does bytes have its final length.
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream output(&stream);
        // Writes tag, length and text: "bad" becomes the bytes 10, 3, 'b', 'a', 'd', where 10 is
        // field number 1 shifted left by three bits plus wire type 2.
        google::protobuf::internal::WireFormatLite::WriteString(1, text, &output);
    }
    // A partial parse accepts a type whose other required fields are still unset. Parsing clears
    // the message first, so fields set before this call are lost.
    if (!error.ParsePartialFromString(bytes)) {
        LOG_ERROR("Failed to set the error text of %s", error.GetTypeName().c_str());
        return false;
    }
    return true;
}

// One exchange: sends the request, then waits for a candidate or the hub's error. The time-out
// applies to the send and to the receive separately, so with 1000 ms the call may take close to
// 2000 ms.
bool MessageUtils::SendReceiveAny(AMessagePipeRequestReply* pipe, const MessageLite& request,
                                  std::initializer_list<MessageLite*> candidates, int64_t timeoutMs,
                                  bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (pipe == nullptr) {
        LOG_ERROR("Message writer for send is nullptr");
        return false;
    }
    if (pipe->GetMessageContext() == nullptr) {
        LOG_ERROR("messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    // The array below has room for kMaxAnswers candidates plus the hub's error; more would be
    // copied past its end.
    if (candidates.size() > kMaxAnswers) {
        LOG_ERROR("too many accepted answers to %s", request.GetTypeName().c_str());
        return false;
    }
    // A flag of its own gives both steps a place to report a time-out even when the caller passed
    // null. In that case the time-out is not logged here either.
    bool localTimedOut = false;
    if (!Send(pipe, request, timeoutMs, &localTimedOut)) {
        if (localTimedOut && timedOut != nullptr) {
            *timedOut = true;
            // A wait given up on a lost hub is no time-out: the loss is
            // said once, where it was found.
            if (!pipe->GetMessageContext()->IsServerLost()) {
                LOG_ERROR("timedOut to send command %s", request.GetTypeName().c_str());
            }
        }
        return false;
    }
    // The candidates, then the hub's own error.
    hvx::Error hubError;
    MessageLite* accepted[kMaxAnswers + 1] = {};
    std::copy(candidates.begin(), candidates.end(), accepted);
    // Placed last, so the wanted answers are tried first. With two candidates the error sits at
    // index 2 and the span covers three entries.
    accepted[candidates.size()] = &hubError;
    if (ReceiveAny(pipe, std::span<MessageLite* const>(accepted, candidates.size() + 1), timeoutMs,
                   &localTimedOut)) {
        // ReceiveAny tells only that something took the reply. hubError started out empty, so a
        // set error field means the hub answered with an error and the request failed although the
        // exchange itself worked.
        if (hubError.has_error()) {
            LOG_ERROR("got protocol error from %s: %s", request.GetTypeName().c_str(), hubError.error().c_str());
            return false;
        }
        return true;
    }
    // After any other failure the caller's flag stays false, which is how it can tell a time-out
    // from the rest.
    if (localTimedOut && timedOut != nullptr) {
        *timedOut = true;
        if (!pipe->GetMessageContext()->IsServerLost()) {
            LOG_ERROR("timedOut to receive expected reply for %s", request.GetTypeName().c_str());
        }
    }
    return false;
}

}  // namespace qv
