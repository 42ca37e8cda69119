// The hub's sockets and serving loop.
#include "hubserver.h"

#include <cerrno>
#include <cstring>

#include "hvx.pb.h"
#include "hvxevents.pb.h"
#include "sharedmemorymanager.pb.h"
#include "sparsedevicerequests.pb.h"

#include <hubstandin/rawpayload.h>
#include <hubstandin/standinhub.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>
#include <utils/hexdump.h>
#include <utils/osutils.h>

#include "hublog.h"

namespace standin {

namespace {

// The logical name of the hub's own message context and of its pipes.
constexpr char kPipeName[] = "hvx-standin";
// Requests answered in one pass before channel data gets its turn.
constexpr int kMaxRequestsPerPass = 64;
// Events taken from one listener in one pass.
constexpr int kMaxEventsPerPass = 256;
// The longest a pass waits on the request socket alone, when the sockets
// cannot be waited on together: channel data then waits that long at most.
constexpr int kFallbackWaitMs = 1;
// A reply goes out at once on a REP socket; this only bounds a broken one.
constexpr int64_t kReplyTimeoutMs = 1000;
// How long the hub waits to hand qv.sd.NotifyServerStopping to a device's
// socket, and for the device's reply.
constexpr int64_t kNotifySendTimeoutMs = 100;
constexpr auto kNotifyReplyTimeout = std::chrono::milliseconds(2000);

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace

std::string SharedObjectPrefix(const std::string& hubName, int pid) {
    std::string prefix;
    for (char c : hubName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        prefix += plain ? c : '_';
    }
    return prefix + "." + std::to_string(pid);
}

HubServer::HubServer(const HubOptions& options, HubHooks& hooks, std::atomic<uint64_t>& heartbeats,
                     Recorder recorder)
    : m_options(options), m_hooks(hooks), m_heartbeats(heartbeats), m_recorder(std::move(recorder)),
      m_core(options, hooks, *this, SharedObjectPrefix(options.name, qv::GetCurrentPid())) {
    AddServerRequests(m_table, m_core);
    AddApplicationRequests(m_table, m_core);
    AddDeviceRequests(m_table, m_core);
    AddChannelRequests(m_table, m_core);
    AddMemoryRequests(m_table, m_core);
}

HubServer::~HubServer() { Close(); }

bool HubServer::Open() {
    const std::string& name = m_options.name;
    if (name.empty() || name.find_first_of(std::string("\t\n\r\0?", 5)) != std::string::npos) {
        HUB_LOG_ERROR("Open failed, the hub name '%s' is empty or holds a tab, line end, NUL or '?'", name.c_str());
        return false;
    }
    if (!m_options.inProcess && (m_options.port < 0 || m_options.port > 65535)) {
        HUB_LOG_ERROR("Open failed, port %d is out of range", m_options.port);
        return false;
    }
    if (!OpenSockets() || (!m_options.channelFile.empty() && !m_core.channels.LoadFile(m_options.channelFile))) {
        Close();
        return false;
    }
    m_event.reset(m_broadcast->CreateChannelMessage());
    m_core.stats.ResetCounter(kRelayedChannelEvents);
    m_core.stats.ResetCounter(kFullSubscriberQueues);
    if (!m_options.recordFile.empty()) {
        m_recordFile = fopen(m_options.recordFile.c_str(), "a");
        if (m_recordFile == nullptr) {
            HUB_LOG_ERROR("Open failed, cannot write %s (%s)", m_options.recordFile.c_str(), strerror(errno));
            Close();
            return false;
        }
    }
    if (m_options.registerServer && !RegisterServer()) {
        Close();
        return false;
    }
    qv::hvx::ServerStartedEvent started;
    started.set_text(name);
    Publish(started);
    m_nextTick = Clock::now();
    HUB_LOG_INFO("%s serving at %s (events %s, broadcast %s, heartbeat %s, memory events %s)", name.c_str(),
                 m_addresses.request.ToString().c_str(), m_addresses.events.ToString().c_str(),
                 m_addresses.broadcast.ToString().c_str(), m_addresses.heartbeat.ToString().c_str(),
                 m_addresses.memoryEvents.ToString().c_str());
    return true;
}

bool HubServer::OpenSockets() {
    if (m_options.inProcess) {
        m_address = MessageAddress(MessageAddress::LOOPBACK, m_options.name, "");
    } else {
        int port = m_options.port;
        if (port == 0 && !qv::GetEphemeralPort(&port)) {
            return false;
        }
        // Loopback only: nothing outside this machine reaches the hub.
        m_address = MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(port), "");
    }
    m_context = qv::ZMQMessageManager::Instance().GetMessageContext(m_address.WithName(kPipeName));
    if (m_context == nullptr) {
        return false;
    }
    m_provider = m_context->GetPipeProvider();
    m_requests = m_provider->GetRequestReplyServer(m_address, "");
    m_events = m_provider->GetEventSender(m_address.WithName("events"), kPipeName, false);
    m_broadcast = m_provider->GetEventSender(m_address.WithName("broadcast"), kPipeName, false);
    m_heartbeat = m_provider->GetEventSender(m_address.WithName("heartbeat"), kPipeName, false);
    m_memoryEvents = m_provider->GetEventListener(m_address.WithName("memoryEvents"), kPipeName, false);
    if (m_requests == nullptr || m_events == nullptr || m_broadcast == nullptr || m_heartbeat == nullptr ||
        m_memoryEvents == nullptr || !m_memoryEvents->Subscribe("")) {
        HUB_LOG_ERROR("Open failed, cannot bind the sockets of %s", m_address.ToString().c_str());
        return false;
    }
    m_addresses.request = m_requests->GetAddress();
    m_addresses.events = m_events->GetAddress();
    m_addresses.broadcast = m_broadcast->GetAddress();
    m_addresses.heartbeat = m_heartbeat->GetAddress();
    m_addresses.memoryEvents = m_memoryEvents->GetAddress();
    if (!(m_addresses.request == m_address)) {
        HUB_LOG_WARNING("port of %s is taken; serving at %s", m_address.ToString().c_str(),
                        m_addresses.request.ToString().c_str());
    }
    return true;
}

bool HubServer::RegisterServer() {
    if (m_options.registryName.empty()) {
        m_registry = &qv::ServerRegistry::Get();
    } else {
        m_ownRegistry = std::make_unique<qv::ServerRegistry>(m_options.registryName);
        m_registry = m_ownRegistry.get();
    }
    m_descriptor.name = m_options.name;
    m_descriptor.address = m_addresses.request;
    m_descriptor.pid = qv::GetCurrentPid();
    m_descriptor.heartbeatAddress = m_addresses.heartbeat;
    m_descriptor.memoryEventAddress = m_addresses.memoryEvents;
    m_descriptor.protocol = kProtocolVersion;
    m_descriptor.minimumProtocol = kMinimumProtocolVersion;
    qv::ServerDescriptor running;
    if (m_registry->FindServer(m_options.name, running, m_options.registryTimeoutMs)) {
        // Registering would replace the entry of a hub that still runs (the
        // registry reports no entry of a process that has ended).
        HUB_LOG_ERROR("RegisterServer failed, a hub named %s runs already (process %u)", m_options.name.c_str(),
                      running.pid);
        return false;
    }
    bool timedOut = false;
    if (!m_registry->RegisterServer(m_descriptor, m_options.registryTimeoutMs, &timedOut)) {
        HUB_LOG_ERROR("RegisterServer failed, cannot write registry %s%s", m_registry->GetName().c_str(),
                      timedOut ? " (timed out)" : "");
        return false;
    }
    m_registered = true;
    return true;
}

void HubServer::Close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    if (m_registered) {
        bool timedOut = false;
        if (!m_registry->RemoveServer(m_descriptor, m_options.registryTimeoutMs, &timedOut)) {
            HUB_LOG_WARNING("could not remove %s from registry %s%s", m_options.name.c_str(),
                            m_registry->GetName().c_str(), timedOut ? " (timed out)" : "");
        }
        m_registered = false;
    }
    m_core.memory.DeleteAll();
    for (auto& notification : m_notifications) {
        Dispose(notification.pipe);
    }
    m_notifications.clear();
    for (auto& entry : m_dataListeners) {
        for (auto* listener : entry.second) {
            Dispose(listener);
        }
    }
    m_dataListeners.clear();
    Dispose(m_memoryEvents);
    Dispose(m_heartbeat);
    Dispose(m_broadcast);
    Dispose(m_events);
    Dispose(m_requests);
    m_memoryEvents = nullptr;
    m_heartbeat = m_broadcast = m_events = nullptr;
    m_requests = nullptr;
    m_event.reset();
    if (m_recordFile != nullptr) {
        fclose(m_recordFile);
        m_recordFile = nullptr;
    }
}

void HubServer::Dispose(qv::AMessagePipe* pipe) {
    if (pipe != nullptr && m_provider != nullptr) {
        m_provider->DisposePipe(pipe);
    }
}

void HubServer::Poll(int waitMs, int wakeDescriptor) {
    bool timedOut = false;
    // Nothing else is due before these.
    const Clock::time_point start = Clock::now();
    Clock::time_point until = std::min(start + std::chrono::milliseconds(waitMs), m_nextTick);
    if (m_stopping) {
        until = std::min(until, m_stopDeadline);
    }
    for (const PendingNotification& notification : m_notifications) {
        until = std::min(until, notification.deadline);
    }
    // Rounded up: a wait that ends just short of a deadline only comes back.
    waitMs = static_cast<int>(std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(until - start).count()));
    // Every socket the hub reads was read until it refused a receive in the
    // passes before, unless one is new or had more than a pass takes
    // (m_readAll): then the wait on their descriptors alone wakes for what
    // comes, channel data as requests, so the relay keeps pace with its
    // producers, and only the sockets it woke are read. Each read of an
    // empty socket costs system calls.
    bool readAll = m_readAll;
    m_readAll = false;
    bool waitFailed = false;
    if (!readAll) {
        waitFailed = !WaitForTraffic(waitMs, wakeDescriptor);
        readAll = waitFailed;
    }
    if (readAll || m_ready[0]) {
        // The request socket alone is waited on, briefly, when the sockets
        // cannot be waited on together.
        qv::AMessage* request =
            m_requests->ReceiveNext(waitFailed ? std::min(waitMs, kFallbackWaitMs) : 0, &timedOut);
        for (int served = 0; request != nullptr;) {
            ServeRequest(std::unique_ptr<qv::AMessage>(request));
            // A request may have opened a listener, which is read below.
            readAll = true;
            if (++served == kMaxRequestsPerPass) {
                m_readAll = true;
                break;
            }
            request = m_requests->ReceiveNext(0, &timedOut);
        }
    }
    PumpChannelData(readAll);
    const Clock::time_point now = Clock::now();
    PumpNotifications(now);
    Tick(now);
    CountFullSubscriberQueues();
}

bool HubServer::WaitForTraffic(int waitMs, int wakeDescriptor) {
    // In the order PumpChannelData reads them; kept to spare an allocation
    // per pass.
    m_readers.clear();
    m_readers.push_back(m_requests);
    m_readers.push_back(m_memoryEvents);
    for (const auto& entry : m_dataListeners) {
        m_readers.insert(m_readers.end(), entry.second.begin(), entry.second.end());
    }
    for (const PendingNotification& notification : m_notifications) {
        m_readers.push_back(notification.pipe);
    }
    return m_context->WaitForEmptiedReaders(m_readers, static_cast<int64_t>(waitMs) * 1'000'000, m_ready,
                                            wakeDescriptor) >= 0;
}

void HubServer::ServeRequest(std::unique_ptr<qv::AMessage> request) {
    const std::string typeName = request->GetTypeName();
    const std::string route = request->GetRoute();
    HUB_LOG_VERBOSE("request %s from '%s'", typeName.c_str(), route.c_str());
    Answer answer;
    std::shared_ptr<const google::protobuf::MessageLite> decoded;
    std::string payload;
    if (ReadRawPayload(*m_context, *request, payload)) {
        m_table.Handle(typeName, payload, answer, &decoded);
    } else {
        // Not even a protobuf encoding.
        HUB_LOG_WARNING("unreadable payload of %s", typeName.c_str());
        answer.Error((m_table.Serves(typeName) ? "malformed " : "unsupported ") + typeName);
    }
    Record(typeName, route, payload, decoded);
    if (!qv::MessageUtils::Send(m_requests, *answer.reply, kReplyTimeoutMs)) {
        HUB_LOG_ERROR("ServeRequest failed, cannot answer %s with %s", typeName.c_str(),
                      answer.reply->GetTypeName().c_str());
    } else {
        HUB_LOG_VERBOSE("answered %s with %s", typeName.c_str(), answer.reply->GetTypeName().c_str());
    }
    PublishAll(answer.events);
    if (answer.stopAfterReply) {
        BeginStop();
    }
}

void HubServer::Record(const std::string& typeName, const std::string& route, const std::string& payload,
                       std::shared_ptr<const google::protobuf::MessageLite> decoded) {
    if (m_recordFile != nullptr) {
        fprintf(m_recordFile, "%s\t%s\t%s\n", typeName.c_str(), route.c_str(), Hex(payload).c_str());
        fflush(m_recordFile);
    }
    if (m_options.recordRequests && m_recorder) {
        m_recorder(RecordedRequest{typeName, route, std::move(decoded)});
    }
}

void HubServer::Publish(const google::protobuf::MessageLite& event) {
    // A publisher never blocks: without room it drops the event.
    if (!qv::MessageUtils::SendEvent(m_events, 0, "", event, qv::kWaitForeverMs)) {
        HUB_LOG_WARNING("could not publish %s", event.GetTypeName().c_str());
    }
}

void HubServer::PublishAll(const std::vector<std::unique_ptr<google::protobuf::MessageLite>>& events) {
    for (const auto& event : events) {
        Publish(*event);
    }
}

void HubServer::PumpChannelData(bool readAll) {
    // A bounded number per listener and pass, so that a busy device never
    // keeps requests waiting; a listener left with events is read again in
    // the next pass without a wait.
    if (readAll || m_ready[1]) {
        int count = 0;
        while (m_memoryEvents->ReceiveInto(*m_event, 0, nullptr)) {
            ReadMemoryEvent(*m_event);
            if (++count == kMaxEventsPerPass) {
                m_readAll = true;
                break;
            }
        }
    }
    size_t index = 2;  // the listeners' first place in m_readers
    int32_t relayed = 0;
    for (auto& entry : m_dataListeners) {
        for (qv::AMessagePipeEventListener* listener : entry.second) {
            const bool ready = readAll || m_ready[index];
            ++index;
            if (!ready) {
                continue;
            }
            int count = 0;
            while (listener->ReceiveInto(*m_event, 0, nullptr)) {
                relayed += RelayChannelData(*m_event) ? 1 : 0;
                if (++count == kMaxEventsPerPass) {
                    m_readAll = true;
                    break;
                }
            }
        }
    }
    if (relayed > 0) {
        m_core.stats.AddToCounter(kRelayedChannelEvents, relayed);
    }
}

void HubServer::CountFullSubscriberQueues() {
    if (m_broadcast == nullptr) {
        return;
    }
    const uint64_t found = m_broadcast->GetFullQueueCount();
    if (found != m_fullQueuesCounted) {
        // A pass sends a few thousand events at most.
        m_core.stats.AddToCounter(kFullSubscriberQueues, static_cast<int32_t>(found - m_fullQueuesCounted));
        m_fullQueuesCounted = found;
    }
}

bool HubServer::RelayChannelData(qv::AChannelMessage& event) {
    // The event goes out itself, with the type, channel and header frame it
    // came with.
    const std::string& typeName = event.GetTypeName();
    if (TransformFolder::IsTransformEvent(typeName)) {
        // Observers of a transform channel take every event as the absolute
        // pose, so the change itself is not passed on. The event is parsed
        // once, straight from the wire, folded in place and encoded once,
        // into the payload of the event; an event that is that pose already
        // (a device's absolute pose) goes on with the payload it came with.
        const bool indexed = typeName == TransformFolder::kIndexedTransformType;
        google::protobuf::MessageLite* parsed = indexed ? static_cast<google::protobuf::MessageLite*>(&m_indexedChange)
                                                        : static_cast<google::protobuf::MessageLite*>(&m_change);
        if (!m_context->DecodeMessage(&event, parsed)) {
            HUB_LOG_WARNING("dropping a malformed %s on channel %s", typeName.c_str(),
                            event.GetChannelName().c_str());
            return false;
        }
        const bool rewritten = indexed ? m_folder.FoldInPlace(event.GetChannelName(), m_indexedChange)
                                       : m_folder.FoldInPlace(event.GetChannelName(), m_change);
        if (rewritten && !m_context->EncodeMessage(parsed, &event)) {
            HUB_LOG_WARNING("dropping channel data %s that cannot be re-encoded", typeName.c_str());
            return false;
        }
    } else if (!CanReadRawPayload(*m_context, event)) {
        // Every other event goes on as it came, payload and all.
        HUB_LOG_WARNING("dropping unreadable channel data %s", typeName.c_str());
        return false;
    }
    if (!m_broadcast->SendNext(&event, qv::kWaitForeverMs, nullptr)) {
        HUB_LOG_WARNING("could not relay %s on channel %s", typeName.c_str(), event.GetChannelName().c_str());
        return false;
    }
    return true;
}

void HubServer::ReadMemoryEvent(qv::AMessage& message) {
    qv::hvx::SharedMemoryModifiedEvent event;
    if (!m_context->DecodeMessage(&message, &event)) {
        HUB_LOG_WARNING("dropping memory event %s", message.GetTypeName().c_str());
        return;
    }
    HUB_LOG_TRACE("shared memory %s written: generation %llu, %llu bytes at %llu", event.name().c_str(),
                  static_cast<unsigned long long>(event.generation()), static_cast<unsigned long long>(event.size()),
                  static_cast<unsigned long long>(event.offset()));
}

void HubServer::PumpNotifications(Clock::time_point now) {
    for (auto it = m_notifications.begin(); it != m_notifications.end();) {
        qv::AMessage* reply = it->pipe->ReceiveNext(0, nullptr);
        if (reply != nullptr || now >= it->deadline) {
            delete reply;
            Dispose(it->pipe);
            it = m_notifications.erase(it);
        } else {
            ++it;
        }
    }
}

void HubServer::Tick(Clock::time_point now) {
    if (now < m_nextTick) {
        return;
    }
    m_nextTick = now + std::chrono::milliseconds(m_options.heartbeatIntervalMs);
    Answer dropped;
    m_core.DropApplicationsOfEndedProcesses(dropped);
    PublishAll(dropped.events);
    // The hello lets a subscriber see that its subscription has taken effect.
    qv::hvx::HelloEvent hello;
    hello.set_text(m_options.name);
    Publish(hello);
    qv::MessageUtils::SendEvent(m_broadcast, 0, "", hello, qv::kWaitForeverMs);
    if (m_options.heartbeat && !m_hooks.heartbeatPaused.load()) {
        qv::hvx::ServerHeartbeat heartbeat;
        heartbeat.set_text(m_options.name);
        if (qv::MessageUtils::SendEvent(m_heartbeat, 0, "", heartbeat, qv::kWaitForeverMs)) {
            ++m_heartbeats;
        }
    }
}

void HubServer::BeginStop() {
    if (m_stopping) {
        return;
    }
    m_stopping = true;
    m_stopDeadline = Clock::now() + std::chrono::milliseconds(m_options.stopGraceMs);
    qv::hvx::ServerStoppingEvent stopping;
    stopping.set_text(m_options.name);
    Publish(stopping);
    HUB_LOG_INFO("%s stopping", m_options.name.c_str());
}

bool HubServer::IsFinished() const {
    if (!m_stopping) {
        return false;
    }
    return Clock::now() >= m_stopDeadline ||
           (m_core.devices.GetDevices().empty() && m_core.devices.GetApplications().empty());
}

bool HubServer::PruneDevice(const std::string& deviceName) {
    Answer answer;
    if (!m_core.PruneDevice(deviceName, answer)) {
        return false;
    }
    PublishAll(answer.events);
    return true;
}

int HubServer::NotifyDevicesStopping() {
    int notified = 0;
    const Clock::time_point deadline = Clock::now() + kNotifyReplyTimeout;
    for (const auto& entry : m_core.devices.GetDevices()) {
        const DeviceRecord& device = entry.second;
        const MessageAddress address = MessageAddress::FromString(device.address);
        if (address.kind == MessageAddress::NONE || !address.name.empty()) {
            HUB_LOG_WARNING("cannot reach device %s at '%s'", device.name.c_str(), device.address.c_str());
            continue;
        }
        // A pipe of its own per notice, disposed of once answered.
        qv::AMessagePipeRequestReply* pipe = m_provider->GetRequestReplyClient(
            address, std::string(kPipeName) + ".notify." + std::to_string(++m_notificationSerial));
        if (pipe == nullptr) {
            continue;
        }
        if (!qv::MessageUtils::Send(pipe, qv::sd::NotifyServerStopping(), kNotifySendTimeoutMs)) {
            HUB_LOG_WARNING("could not notify device %s", device.name.c_str());
            Dispose(pipe);
            continue;
        }
        m_notifications.push_back(PendingNotification{pipe, deadline});
        // Read before it is waited on.
        m_readAll = true;
        ++notified;
    }
    return notified;
}

std::string HubServer::OpenDataListener(int32_t deviceId) {
    const MessageAddress logical = m_address.WithName("data." + std::to_string(++m_listenerSerial));
    const MessageAddress concrete = m_provider->Resolve(logical, false);
    if (concrete.kind == MessageAddress::NONE) {
        HUB_LOG_ERROR("OpenDataListener failed, cannot resolve %s", logical.ToString().c_str());
        return std::string();
    }
    qv::AMessagePipeEventListener* listener = m_provider->GetEventListener(concrete, kPipeName, true);
    if (listener == nullptr) {
        return std::string();
    }
    if (!listener->Subscribe("")) {
        Dispose(listener);
        return std::string();
    }
    m_dataListeners[deviceId].push_back(listener);
    // Read before it is waited on.
    m_readAll = true;
    return listener->GetAddress().ToString();
}

void HubServer::CloseDataListeners(int32_t deviceId) {
    auto found = m_dataListeners.find(deviceId);
    if (found == m_dataListeners.end()) {
        return;
    }
    for (auto* listener : found->second) {
        Dispose(listener);
    }
    m_dataListeners.erase(found);
}

}  // namespace standin
