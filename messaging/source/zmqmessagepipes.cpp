// The ZeroMQ pipes: multipart transfers with time-outs, and the
// frame layouts of requests, replies and events.
#include "zmqmessagingimpl.h"
#include "tsanhandover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "channels.pb.h"
#include "hvx.pb.h"

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <messaging/replywaittask.h>
#include <utils/machineload.h>
#include <utils/runclock.h>

namespace qv {

namespace {

// What a server answers when a request arrives with the wrong frame count.
constexpr char kMalformedRequestText[] = "malformed request: expected 3 frames (route, type name, payload)";
// How often a client's wait looks whether its hub was lost.
constexpr int64_t kServerLossPollMs = 100;
// How often a client's wait runs its thread's reply-wait task (the requests
// of a device's own clients): the longest such a request waits meanwhile.
constexpr int64_t kReplyWaitTaskPollMs = 5;

// The connection a request frame came through, as the server's side sees
// it: the descriptor of its connection (which no other connection holds
// while this one lasts) and the peer's address, so that a descriptor used
// again by a later connection reads otherwise. Empty where the transport
// tells no descriptor. The library's I/O thread owns the descriptor: it may
// be closed or taken by another connection by now, which gives a name that
// tells nothing apart, never a fault.
std::string OriginOf(const zmq::message_t& frame) {
    const int fd = zmq_msg_get(const_cast<zmq_msg_t*>(frame.handle()), ZMQ_SRCFD);
    if (fd < 0) {
        return "";
    }
    std::string origin = "fd " + std::to_string(fd);
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    char host[INET6_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
            if (inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host)) != nullptr) {
                origin += std::string(" ") + host + ":" + std::to_string(ntohs(address.sin_port));
            }
        } else if (peer.ss_family == AF_INET6) {
            const auto& address = reinterpret_cast<const sockaddr_in6&>(peer);
            if (inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof(host)) != nullptr) {
                origin += std::string(" [") + host + "]:" + std::to_string(ntohs(address.sin6_port));
            }
        }
    }
    return origin;
}

}  // namespace

ZMQMessagePipeBase::ZMQMessagePipeBase(zmq::socket_t&& socket)
    : m_socket(std::move(socket)), m_ownerThread(std::this_thread::get_id()) {
    m_socket.set(zmq::sockopt::linger, 0);
    RecordSocketTimeouts();
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
    std::lock_guard lock(m_mutex);
    LOG_TRACE("CLOSING ZMQ_SOCKET = %p", m_socket.handle());
    // An in-process name is released only when the socket's close has been
    // processed; unbinding releases it now, so a new pipe can take it at once.
    // Fails harmlessly on a connected socket.
    char endpoint[256] = {};
    size_t size = sizeof(endpoint) - 1;
    if (zmq_getsockopt(m_socket.handle(), ZMQ_LAST_ENDPOINT, endpoint, &size) == 0 &&
        std::strncmp(endpoint, "inproc://", 9) == 0) {
        zmq_unbind(m_socket.handle(), endpoint);
    }
    m_socket.close();
}

namespace {

int GetIntOption(zmq::socket_t& socket, int option) {
    int value = -1;
    size_t size = sizeof(value);
    zmq_getsockopt(socket.handle(), option, &value, &size);
    return value;
}

}  // namespace

void ZMQMessagePipeBase::RecordSocketTimeouts() {
    m_socketTimeouts[0] = m_currentTimeouts[0] = GetIntOption(m_socket, ZMQ_RCVTIMEO);
    m_socketTimeouts[1] = m_currentTimeouts[1] = GetIntOption(m_socket, ZMQ_SNDTIMEO);
}

void ZMQMessagePipeBase::UseTimeout(bool send, int waitMs) {
    const int index = send ? 1 : 0;
    const int wantedMs = waitMs == kSocketTimeout ? m_socketTimeouts[index] : waitMs;
    // Set only on a change: a pipe mostly waits the same time again and again.
    if (wantedMs != m_currentTimeouts[index] &&
        zmq_setsockopt(m_socket.handle(), send ? ZMQ_SNDTIMEO : ZMQ_RCVTIMEO, &wantedMs, sizeof(wantedMs)) == 0) {
        m_currentTimeouts[index] = wantedMs;
    }
}

void ZMQMessagePipeBase::NoteUseFromOtherThread() const {
    if (std::this_thread::get_id() != m_ownerThread) {
        LOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<const void*>(this));
    }
}

template <typename TransferFunction>
bool ZMQMessagePipeBase::Transact(int64_t timeoutMs, bool* timedOut, const TransferFunction& transfer,
                                  Transfer& result, int& flags) {
    NoteUseFromOtherThread();
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (timeoutMs == 0) {
        flags = ZMQ_DONTWAIT;
        result = transfer(flags, kSocketTimeout);
        return true;
    }
    flags = 0;
    if (timeoutMs == kWaitForeverMs) {
        result = transfer(flags, kSocketTimeout);
        return true;
    }
    if (m_lossWatch == nullptr) {
        // ZeroMQ itself waits, bounded by the time-out: a ready socket
        // transfers at once, and no poll of our own costs system calls on
        // every message.
        result = transfer(flags, static_cast<int>(ToPollTimeout(timeoutMs)));
    } else {
        // The same in slices, looking between them whether the hub was lost;
        // once it is, one try without waiting.
        // A negative time-out waits without limit, as ToPollTimeout has it.
        // A thread with a reply-wait task runs it between shorter slices.
        // The time-out is counted on the run clock: a process stopped while
        // it waits (its answer waiting in the socket meanwhile) takes the
        // answer once continued rather than giving up on it. It stretches
        // with the machine's load as the heartbeat's bound does, the load
        // looked at when the time-out seems to have passed: a wait on a hub
        // that froze ends with the heartbeat's loss, not before it with a
        // failed request of its own.
        const bool unlimited = timeoutMs < 0;
        const int64_t sliceMs = ScopedReplyWaitTask::IsRunnable() ? kReplyWaitTaskPollMs : kServerLossPollMs;
        const RunClock::time_point began = RunClock::now();
        const int64_t beganNs = began.time_since_epoch().count();
        const int64_t limitMs = unlimited ? 0 : ToPollTimeout(timeoutMs);
        double factor = 1.0;
        const auto due = [&] {
            const double stretchedMs = std::ceil(static_cast<double>(limitMs) * factor);
            return began + std::chrono::milliseconds(static_cast<int64_t>(stretchedMs));
        };
        for (;;) {
            // Milliseconds left, rounded up: 0 once the time-out passed.
            int64_t leftMs = INT64_MAX;
            if (!unlimited) {
                const RunClock::time_point now = RunClock::now();
                if (now >= due()) {
                    factor = std::max(factor, MachineLoadFactor());
                }
                const auto left = due() - now;
                leftMs = left.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(left).count() : 0;
            }
            const bool lost = m_lossWatch->GiveUpWaitBegunAt(beganNs);
            const int64_t waitMs = lost ? 0 : std::clamp<int64_t>(leftMs, 0, sliceMs);
            result = transfer(waitMs == 0 ? ZMQ_DONTWAIT : flags,
                              waitMs == 0 ? kSocketTimeout : static_cast<int>(waitMs));
            // A wait that ends at the time-out looks at it once more: the
            // load may stretch it.
            if (result != Transfer::kWouldBlock || lost || leftMs == 0) {
                break;
            }
            ScopedReplyWaitTask::Run(static_cast<const ZMQMessagePipeBase*>(this));
        }
    }
    if (result == Transfer::kWouldBlock) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

// A signal handled by the waiting thread (a stop signal of the process, say)
// interrupts ZeroMQ's wait; the transfer then waits again rather than
// failing. The frame is untouched by an interrupted call. A full queue or no
// message within the time-out gives false; any other failure raises the
// binding's zmq::error_t, as the binding's own send and recv do.
bool ZMQMessagePipeBase::SendInterruptible(zmq::message_t& frame, int flags) {
    const auto sent = RetryInterrupted("zmq_msg_send", [&] {
        detail::ReleaseFrameToPeer(frame);
        return zmq_msg_send(frame.handle(), m_socket.handle(), flags);
    });
    if (!sent.Failed()) {
        return true;
    }
    if (sent.Error() == EAGAIN) {
        return false;
    }
    throw zmq::error_t(sent.Error());
}

bool ZMQMessagePipeBase::RecvInterruptible(zmq::message_t& frame, int flags) {
    const auto received =
        RetryInterrupted("zmq_msg_recv", [&] { return zmq_msg_recv(frame.handle(), m_socket.handle(), flags); });
    if (received.Failed()) {
        if (received.Error() == EAGAIN) {
            return false;
        }
        throw zmq::error_t(received.Error());
    }
    detail::AcquireFrameFromPeer(frame);
    return true;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::SendMessages(int flags, zmq::message_t* frames, size_t count,
                                                               int waitMs) {
    std::lock_guard lock(m_mutex);
    UseTimeout(true, waitMs);
    return SendMessagesHeld(flags, frames, count);
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::SendMessagesHeld(int flags, zmq::message_t* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int frameFlags = i == 0 ? flags : (flags & ~ZMQ_DONTWAIT);
        if (i + 1 < count) {
            frameFlags |= ZMQ_SNDMORE;
        }
        LOG_TRACE("Sending frame %d: %s", static_cast<int>(i), DumpFrame(frames[i]).c_str());
        try {
            if (!SendInterruptible(frames[i], frameFlags)) {
                return Transfer::kWouldBlock;
            }
        } catch (const zmq::error_t& error) {
            LOG_ERROR("Failed to send message: %s", error.what());
            return Transfer::kFailed;
        }
    }
    return Transfer::kDone;
}

bool ZMQMessagePipeBase::SendFrames(zmq::message_t* frames, size_t count, zmq::message_t& payload,
                                    int64_t timeoutMs, bool* timedOut, const MessageAddress& where) {
    int flags = 0;
    Transfer transfer = Transfer::kFailed;
    if (!Transact(
            timeoutMs, timedOut,
            [&](int tryFlags, int waitMs) { return SendMessages(tryFlags, frames, count, waitMs); }, transfer,
            flags)) {
        LOG_WARNING("ZMQ_POLLOUT timed out for %s", where.ToString().c_str());
        transfer = Transfer::kFailed;
    }
    if (transfer != Transfer::kDone) {
        // A refused frame stays with its owner.
        payload = std::move(frames[count - 1]);
        if (transfer == Transfer::kWouldBlock && flags == ZMQ_DONTWAIT && timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    }
    return true;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::ReceiveFrames(zmq::message_t* frames, size_t count,
                                                                int64_t timeoutMs, bool* timedOut) {
    int flags = 0;
    Transfer transfer = Transfer::kFailed;
    if (!Transact(
            timeoutMs, timedOut,
            [&](int tryFlags, int waitMs) { return RecvMessages(tryFlags, frames, count, waitMs); }, transfer,
            flags)) {
        return Transfer::kWouldBlock;
    }
    if (transfer == Transfer::kWouldBlock && flags == ZMQ_DONTWAIT && timedOut != nullptr) {
        *timedOut = true;
    }
    return transfer;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::RecvMessages(int flags, zmq::message_t* frames, size_t count,
                                                               int waitMs) {
    std::lock_guard lock(m_mutex);
    UseTimeout(false, waitMs);
    for (size_t i = 0; i < count; ++i) {
        const int frameFlags = i == 0 ? flags : (flags & ~ZMQ_DONTWAIT);
        try {
            if (!RecvInterruptible(frames[i], frameFlags)) {
                return Transfer::kWouldBlock;
            }
        } catch (const zmq::error_t& error) {
            LOG_ERROR("Failed to receive message: %s", error.what());
            return Transfer::kFailed;
        }
        LOG_TRACE("Read frame %d: %s", static_cast<int>(i), DumpFrame(frames[i]).c_str());
        if (i + 1 < count && !frames[i].more()) {
            LOG_ERROR("expected MORE after frame: %s", DumpFrame(frames[i]).c_str());
            return Transfer::kMalformed;
        }
    }
    if (!frames[count - 1].more()) {
        return Transfer::kDone;
    }
    // The parts of a message arrive together, so draining never waits.
    size_t surplus = 0;
    zmq::message_t extra;
    try {
        do {
            if (!m_socket.recv(extra, zmq::recv_flags::dontwait)) {
                break;
            }
            ++surplus;
        } while (extra.more());
    } catch (const zmq::error_t& error) {
        LOG_ERROR("Failed to receive message: %s", error.what());
        return Transfer::kFailed;
    }
    LOG_ERROR("dropped a message with %zu frames more than %zu, last expected frame: %s", surplus, count,
              DumpFrame(frames[count - 1]).c_str());
    return Transfer::kMalformed;
}

ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* messageContext, const MessageAddress& address,
                                                       zmq::socket_t&& socket, const std::string& name)
    : AMessagePipeRequestReply(messageContext, address, name), ZMQMessagePipeBase(std::move(socket)) {
    m_isServer = m_socket.get(zmq::sockopt::type) == ZMQ_REP;
    if (!m_isServer) {
        GiveUpWhenServerLost(messageContext);
    }
}

AMessage* ZMQMessagePipeRequestReply::CreateMessage() { return new ZMQMessage(); }

AMessage* ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsInvalid() || IsUsedByItsOwnWait()) {
        return nullptr;
    }
    zmq::message_t frames[3];
    const Transfer transfer = ReceiveFrames(frames, std::size(frames), timeoutMs, timedOut);
    if (transfer != Transfer::kDone) {
        if (transfer == Transfer::kMalformed) {
            // The whole message was read: a client may send again, and a
            // server must answer or its socket refuses every later request.
            m_awaitingReply = false;
            if (m_isServer) {
                AnswerMalformedRequest();
            }
        }
        return nullptr;
    }
    m_awaitingReply = false;
    auto message = std::make_unique<ZMQMessage>();
    message->SetRoute(frames[0].to_string());
    if (m_isServer) {
        message->SetOrigin(OriginOf(frames[2]));
    }
    message->SetTypeName(frames[1].to_string());
    message->GetPayload() = std::move(frames[2]);
    LOG_TRACE("Read req/rep type + message frame: %s", message->ToString().c_str());
    return message.release();
}

bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsInvalid()) {
        return false;
    }
    auto* wireMessage = dynamic_cast<ZMQMessage*>(message);
    if (wireMessage == nullptr) {
        LOG_ERROR("expected ZMQMessage for message %s", message != nullptr ? message->ToString().c_str() : "<null>");
        return false;
    }
    if (IsUsedByItsOwnWait()) {
        return false;
    }
    if (!m_isServer && m_awaitingReply && !ReconnectClient()) {
        return false;
    }
    const std::string& route = GetRoute();
    const std::string& typeName = wireMessage->GetTypeName();
    zmq::message_t frames[3] = {zmq::message_t(route.data(), route.size()),
                                zmq::message_t(typeName.data(), typeName.size()),
                                std::move(wireMessage->GetPayload())};
    if (!SendFrames(frames, std::size(frames), wireMessage->GetPayload(), timeoutMs, timedOut, GetAddress())) {
        return false;
    }
    m_awaitingReply = !m_isServer;
    return true;
}

bool ZMQMessagePipeRequestReply::IsUsedByItsOwnWait() const {
    if (!ScopedReplyWaitTask::IsWaitingFor(static_cast<const ZMQMessagePipeBase*>(this))) {
        return false;
    }
    LOG_ERROR("Refused a transfer on %s while this thread waits there for an answer",
              GetAddress().ToString().c_str());
    return true;
}

zmq::socket_t ZMQMessagePipeRequestReply::OpenClientSocket(zmq::context_t& zmqContext, const std::string& endpoint) {
    zmq::socket_t socket(zmqContext, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, kSocketTimeoutMs);
    socket.connect(endpoint);
    return socket;
}

void ZMQMessagePipeRequestReply::AnswerMalformedRequest() {
    hvx::Error error;
    error.set_error(kMalformedRequestText);
    ZMQMessage reply;
    reply.SetTypeName(error.GetTypeName());
    const std::string payload = error.SerializeAsString();
    reply.GetPayload() = zmq::message_t(payload.data(), payload.size());
    if (SendNext(&reply, kWaitForeverMs, nullptr)) {
        LOG_WARNING("Answered a malformed request on %s with %s", GetAddress().ToString().c_str(),
                    error.GetTypeName().c_str());
    } else {
        LOG_ERROR("Failed to answer a malformed request on %s", GetAddress().ToString().c_str());
    }
}

bool ZMQMessagePipeRequestReply::ReconnectClient() {
    auto* context = dynamic_cast<ZMQMessageContext*>(GetMessageContext());
    if (m_reconnectEndpoint.empty() || context == nullptr) {
        return true;
    }
    std::lock_guard lock(m_mutex);
    try {
        // Closing the old socket drops the unanswered request and any late
        // reply to it.
        m_socket = OpenClientSocket(context->GetZmqContext(), m_reconnectEndpoint);
        RecordSocketTimeouts();
    } catch (const zmq::error_t& error) {
        LOG_ERROR("Failed to re-create the request socket for %s: %s", GetAddress().ToString().c_str(), error.what());
        return false;
    }
    m_awaitingReply = false;
    LOG_VERBOSE("Re-created the request socket for %s after an unanswered request",
                GetAddress().ToString().c_str());
    return true;
}

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* messageContext,
                                                         const MessageAddress& address, zmq::socket_t&& socket)
    : AMessagePipeEventListener(messageContext, address), ZMQMessagePipeBase(std::move(socket)) {}

bool ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
    try {
        m_socket.set(zmq::sockopt::subscribe, prefix);
    } catch (const zmq::error_t& error) {
        LOG_ERROR("Failed to subscribe to '%s' on %s: %s", prefix.c_str(), GetAddress().ToString().c_str(),
                  error.what());
        return false;
    }
    return true;
}

AMessage* ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
    if (IsInvalid()) {
        return nullptr;
    }
    auto message = std::make_unique<ZMQChannelMessage>();
    return ReceiveEvent(*message, timeoutMs, timedOut) ? message.release() : nullptr;
}

bool ZMQMessagePipeEventListener::ReceiveInto(AChannelMessage& event, int64_t timeoutMs, bool* timedOut) {
    if (IsInvalid()) {
        return false;
    }
    auto* target = GetZmqChannelMessage(&event);
    if (target == nullptr) {
        LOG_ERROR("expected ZMQChannelMessage to receive into, got %s", event.ToString().c_str());
        return false;
    }
    return ReceiveEvent(*target, timeoutMs, timedOut);
}

bool ZMQMessagePipeEventListener::ReceiveEvent(ZMQChannelMessage& event, int64_t timeoutMs, bool* timedOut) {
    zmq::message_t frames[2];
    if (ReceiveFrames(frames, std::size(frames), timeoutMs, timedOut) != Transfer::kDone) {
        return false;
    }
    if (!event.ReadHeader(std::move(frames[0]))) {
        LOG_ERROR("invalid event message frame: %s", DumpFrame(frames[0]).c_str());
        return false;
    }
    event.GetPayload() = std::move(frames[1]);
    LOG_TRACE("Read event data from %s:\n\t%s", GetAddress().ToString().c_str(),
              DumpFrame(event.GetPayload()).c_str());
    return true;
}

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* messageContext, const MessageAddress& address,
                                                     zmq::socket_t&& socket)
    : AMessagePipeEventSender(messageContext, address), ZMQMessagePipeBase(std::move(socket)) {
    // A full subscriber queue refuses the event instead of swallowing it, so
    // that Publish can tell a queue that is full from one whose room the
    // socket has not taken in yet.
    m_socket.set(zmq::sockopt::xpub_nodrop, 1);
}

AMessage* ZMQMessagePipeEventSender::CreateMessage() { return new ZMQMessage(); }

AChannelMessage* ZMQMessagePipeEventSender::CreateChannelMessage() { return new ZMQChannelMessage(); }

bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t /*timeoutMs*/, bool* timedOut) {
    if (IsInvalid()) {
        return false;
    }
    auto* event = GetZmqChannelMessage(message);
    if (event == nullptr) {
        LOG_ERROR("expected ZMQChannelMessage for message %s",
                  message != nullptr ? message->ToString().c_str() : "<null>");
        return false;
    }
    // A publisher never waits for its subscribers, whatever the time-out.
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    zmq::message_t frames[2] = {event->TakeHeader(), std::move(event->GetPayload())};
    if (Logger::Get().GetVerbosity() >= kLogVerbose) {
        LogSend(*event, frames[0], frames[1]);
    }
    if (Publish(frames) != Transfer::kDone) {
        // A refused frame stays with its owner.
        event->GetPayload() = std::move(frames[1]);
        return false;
    }
    return true;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeEventSender::Publish(zmq::message_t* frames) {
    NoteUseFromOtherThread();
    std::lock_guard lock(m_mutex);
    // ZeroMQ counts against a subscriber's high-water mark every message
    // sent since the last room the subscriber's side reported, which it
    // reports only every half mark of messages taken, and a sending socket
    // takes such reports in at most about once a millisecond. A subscriber
    // that keeps up can therefore look full with none of its events unread:
    // a refusal first makes the socket take in what was reported.
    const bool catchingUp = m_catchUpUntil != Clock::time_point() && Clock::now() < m_catchUpUntil;
    if (catchingUp) {
        TakeInReportedRoom();
    }
    Transfer transfer = SendMessagesHeld(ZMQ_DONTWAIT, frames, 2);
    if (transfer == Transfer::kWouldBlock && !catchingUp) {
        TakeInReportedRoom();
        transfer = SendMessagesHeld(ZMQ_DONTWAIT, frames, 2);
    }
    if (transfer != Transfer::kWouldBlock) {
        return transfer;
    }
    // A subscriber's queue is full: the event goes to every subscriber with
    // room and is lost for the full ones.
    const int lossy = 0;
    const int noDrop = 1;
    if (zmq_setsockopt(m_socket.handle(), ZMQ_XPUB_NODROP, &lossy, sizeof(lossy)) != 0) {
        LOG_ERROR("Failed to send message: %s", zmq_strerror(zmq_errno()));
        return Transfer::kFailed;
    }
    transfer = SendMessagesHeld(ZMQ_DONTWAIT, frames, 2);
    zmq_setsockopt(m_socket.handle(), ZMQ_XPUB_NODROP, &noDrop, sizeof(noDrop));
    if (transfer == Transfer::kDone) {
        // ZeroMQ now passes over the full subscriber until the socket takes
        // in a report of room: for a while, every send takes them in first,
        // so that a subscriber that caught up gets the next event.
        m_catchUpUntil = Clock::now() + kCatchUpTime;
        if (m_fullQueues.fetch_add(1, std::memory_order_relaxed) == 0) {
            LOG_WARNING("A subscriber of %s does not keep up: events its full queue has no room for are dropped",
                        GetAddress().ToString().c_str());
        }
    }
    return transfer;
}

void ZMQMessagePipeEventSender::TakeInReportedRoom() {
    int events = 0;
    size_t size = sizeof(events);
    // Asking for the socket's events processes the reports waiting for it.
    zmq_getsockopt(m_socket.handle(), ZMQ_EVENTS, &events, &size);
}

void ZMQMessagePipeEventSender::LogSend(const ZMQChannelMessage& event, const zmq::message_t& header,
                                        const zmq::message_t& payload) {
    const std::string& typeName = event.GetTypeName();
    if (typeName.find("Hello") == std::string::npos && typeName.find("Heartbeat") == std::string::npos) {
        ch::SharedBufferChannelDataUpdatedEvent update;
        if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
            // Decoded from the frame about to go out, without changing it.
            update.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
            LOG_VERBOSE("Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(), GetAddress().ToString().c_str(),
                        update.server_memory_id().c_str(), static_cast<unsigned long long>(update.updated_offset()),
                        static_cast<unsigned long long>(update.updated_size()));
        } else {
            LOG_VERBOSE("Sending %s to %s", typeName.c_str(), GetAddress().ToString().c_str());
        }
    }
    LOG_TRACE("%s", DumpFrame(header).c_str());
}

}  // namespace qv
