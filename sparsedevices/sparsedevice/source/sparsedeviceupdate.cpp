// SparseDevice: the update pass, requests on the device's pipe, hub events,
// channel events and the outgoing device events.
#include <sparsedevice/sparsedevice.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "channels.pb.h"
#include "hvx.pb.h"
#include "hvxevents.pb.h"

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <messaging/eventdispatcher.h>
#include <messaging/messageutils.h>
#include <messaging/replywaittask.h>
#include <sparsedevice/sparsedeviceapplication.h>
#include <sparsedevice/sparsedevicestats.h>
#include <utils/requestorigin.h>

#include "hubgonelog.h"
#include "monotonicclock.h"

namespace qv::sd {

namespace {

constexpr int64_t kHelloIntervalNs = 250'000'000;
constexpr int64_t kStatsIntervalNs = 5'000'000'000;

}  // namespace

bool SparseDevice::Update() {
    ScopedReplyWaitTask serveClients([this] { ServeRequestsDuringHubWait(); });
    if (m_quitting) {
        Uninit();
        return true;
    }
    if (m_postInitRequested.exchange(false) && !OnPostInit()) {
        LOG_ERROR("Failed to execute OnPostInit");
        return false;
    }

    // Keep the rate: a pass is due one period after the previous one was
    // due, or at once when it is late; lateness does not add up to a burst.
    const int64_t startNs = MonotonicNowNs();
    const int64_t periodUs = static_cast<int64_t>(1000000.0f / m_updateHertz.load());
    const int64_t dueNs = m_lastUpdateNs + periodUs * 1000;
    m_lastUpdateNs = std::max(startNs, dueNs);
    if (dueNs > startNs) {
        ScopedTimer sleepTimer(kStatUpdateSleepTime, &m_stats);
        const int64_t waitNs = dueNs - startNs;
        LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>(waitNs / 1000000));
        WaitForNextPass(dueNs);
    }
    if (m_quitting) {
        Uninit();
        return true;
    }

    m_stats.IncrementCounter(kStatUpdateCalls);
    ScopedTimer updateTimer(kStatUpdateTime, &m_stats);
    LOG_TRACE("SparseDevice::Update: %s on %s", GetInfo().name.c_str(),
              m_requestReplyServer != nullptr ? m_requestReplyServer->GetAddress().ToString().c_str() : "");
    ScopedTimer workTimer(kStatUpdateWorkTime, &m_stats);
    bool result = true;

    if (m_state == kStateNotRegistered) {
        ScopedTimer reinitTimer(kStatAutoReinit, &m_stats);
        // A device whose Init failed is not connected: it must not be marked
        // running. It tries again in the next pass.
        result = Init(m_manifestData, m_application.load()) && FinishInitialization();
    } else if (m_state == kStateRunning) {
        if (m_postInitAfterReinit.exchange(false) && !OnPostInit()) {
            return false;
        }
        if (startNs >= m_lastHelloNs + kHelloIntervalNs) {
            m_lastHelloNs = startNs;
            result = SendHelloEvents();
        }
        {
            ScopedTimer producersTimer(kStatUpdateProducers, &m_stats);
            for (auto& [name, producer] : m_producerChannels) {
                result = producer->Update() && result;
            }
        }
        result = DistributeEvents() && result;
        result = ProcessMessages() && result;
        result = ProcessEvents() && result;
        result = SendSparseDeviceEvents() && result;
        if (startNs >= m_lastStatsNs + kStatsIntervalNs) {
            ScopedTimer statsTimer(kStatSendStatsUpdate, &m_stats);
            m_lastStatsNs = startNs;
            ConditionallySendStatsUpdate();
        }
    }

    if (m_state == kStateRunning) {
        ScopedTimer onUpdateTimer(kStatOnUpdateTime, &m_stats);
        result = OnUpdate() && result;
        result = SendSparseDeviceEvents() && result;
    }
    return result;
}

void SparseDevice::WaitForNextPass(int64_t dueNs) {
    std::vector<AMessageReader*> readers;
    std::vector<bool> ready;
    for (;;) {
        const int64_t nowNs = MonotonicNowNs();
        if (nowNs >= dueNs || m_quitting) {
            return;
        }
        // Requests are answered by a running device only, as in the pass.
        // The readers are gathered again each round: a handler may have
        // made channels.
        int readyCount = -1;
        if (m_state == kStateRunning && m_requestReplyServer != nullptr && m_messageContext != nullptr) {
            readers.assign(1, m_requestReplyServer);
            readers.insert(readers.end(), m_observerReaders.begin(), m_observerReaders.end());
            readyCount = m_messageContext->WaitForReaders(readers, dueNs - nowNs, &ready, m_queuedWork.GetDescriptor());
        }
        if (readyCount < 0) {
            if (m_queuedWork.Wait(dueNs - nowNs)) {
                RunQueuedWork();
                continue;
            }
            return;
        }
        const bool woken = m_queuedWork.Clear();
        if (woken) {
            RunQueuedWork();
        }
        if (readyCount == 0) {
            // A time-out, or queued work that has run: the loop looks at the
            // time again.
            continue;
        }
        const uint64_t takenBefore = m_requestCount + m_channelEventCount;
        if (ready[0]) {
            ProcessMessages();
        }
        if (std::find(ready.begin() + 1, ready.end(), true) != ready.end()) {
            DistributeEvents();
        }
        if (m_requestCount + m_channelEventCount == takenBefore && !woken) {
            // Ready, yet nothing could be read: waiting on the readers again
            // would spin. The rest of the wait is for queued work only.
            while (m_queuedWork.Wait(dueNs - MonotonicNowNs()) && !m_quitting) {
                RunQueuedWork();
            }
            return;
        }
    }
}

void SparseDevice::RunQueuedWork() {
    if (!m_queuedWorkHook) {
        return;
    }
    // Marked as a request in progress: a hub wait in the work answers no
    // requests, as when it runs after the pass.
    const bool nested = m_processingRequests;
    m_processingRequests = true;
    m_queuedWorkHook();
    m_processingRequests = nested;
}

void SparseDevice::ServeRequestsDuringHubWait() {
    if (m_processingRequests || m_state != kStateRunning || m_requestReplyServer == nullptr) {
        return;
    }
    ProcessMessages();
}

bool SparseDevice::ProcessMessages() {
    ScopedTimer timer(kStatProcessMessages, &m_stats);
    if (m_requestReplyServer == nullptr) {
        LOG_ERROR("Failed to process messages, need to run Init() first");
        return false;
    }
    const bool nested = m_processingRequests;
    m_processingRequests = true;
    struct Done {
        bool& flag;
        bool value;
        ~Done() { flag = value; }
    } done{m_processingRequests, nested};
    for (;;) {
        std::unique_ptr<AMessage> request(m_requestReplyServer->ReceiveNext(0, nullptr));
        if (!request) {
            return true;
        }
        ++m_requestCount;
        const std::string typeName = request->GetTypeName();
        auto indexed = m_commandIndex.find(typeName);
        if (indexed == m_commandIndex.end()) {
            MessageUtils::SendErrorAndLog<hvx::Error>(m_requestReplyServer,
                                                      kUnknownCommandText + typeName);
            return true;
        }
        if (m_quitting) {
            MessageUtils::SendErrorAndLog<hvx::Error>(m_requestReplyServer, "unhandled request: sparse device '" +
                                                                                GetInfo().label +
                                                                                "'is shutting down, command type: " +
                                                                                typeName);
            return true;
        }
        SparseDeviceApplication* application = m_application.load();
        if (application != nullptr && application->IsStopRequested()) {
            MessageUtils::SendErrorAndLog<hvx::Error>(
                m_requestReplyServer, "unhandled request: sparse device application '" +
                                          application->GetApplicationData().label +
                                          "' is shutting down, command type: " + typeName);
            return true;
        }
        auto handler = m_commandHandlers.find(indexed->second);
        if (handler == m_commandHandlers.end()) {
            MessageUtils::SendErrorAndLog<hvx::Error>(m_requestReplyServer,
                                                      "unhandled request: command type: " + typeName);
            continue;
        }
        // What the handler starts knows which client's connection asked
        // (the model imports of loads are shared among clients in turn).
        const RequestOrigin::Scope origin(request->GetOrigin());
        if (!handler->second->HandleCommand(request.get())) {
            MessageUtils::SendErrorAndLog<hvx::Error>(m_requestReplyServer,
                                                      "failed to process message: command type: " + typeName);
        }
    }
}

bool SparseDevice::ProcessEvents() {
    ScopedTimer timer(kStatProcessEvents, &m_stats);
    if (m_hubEventListener == nullptr) {
        LOG_ERROR("Failed to process events, need to run Init() first");
        return false;
    }
    while (AMessage* received = m_hubEventListener->ReceiveNext(0, nullptr)) {
        std::unique_ptr<AMessage> event(received);
        if (m_eventDispatcher && !m_eventDispatcher->DispatchEvent(event.get())) {
            LOG_ERROR("Failed to process event message %s", event->GetTypeName().c_str());
            return false;
        }
        ++m_hubEventCount;
    }
    if (m_state == kStatePruned) {
        m_postInitAfterReinit = true;
        LOG_VERBOSE("My sparse device was PRUNED: %s", GetInfo().name.c_str());
        Uninit();
    }
    return true;
}

bool SparseDevice::OnDeviceUnregisteredEvent(AMessage* event) {
    hvx::DeviceUnregisteredEvent unregistered;
    AMessageContext* context = m_hubEventListener != nullptr ? m_hubEventListener->GetMessageContext() : nullptr;
    if (context == nullptr || !context->DecodeMessage(event, &unregistered)) {
        LOG_ERROR("Failed to decode device unregistered message.");
        return false;
    }
    if (unregistered.device_name() != GetInfo().name) {
        OnDeviceUnregistered(unregistered.device_name());
        return true;
    }
    if (static_cast<int64_t>(unregistered.device_id()) == GetDeviceId()) {
        m_state = kStatePruned;
    }
    return true;
}

bool SparseDevice::OnServerStopping(AMessage* /*event*/) {
    if (!m_hubStopping.exchange(true)) {
        LOG_FORCED(kLogVerbose, "(%s) Halvex stopping", m_manifestData.deviceName.c_str());
    }
    LeaveStoppedHub();
    return true;
}

void SparseDevice::OnHubLost() {
    m_hubStopping = true;
    LeaveStoppedHub();
}

void SparseDevice::LeaveStoppedHub() {
    m_quitting = true;
    if (SparseDeviceApplication* application = m_application.load()) {
        application->RequestStop();
        application->RequestRefresh();
    }
}

void SparseDevice::RequestQuit(bool quitApplication) {
    m_quitting = true;
    SparseDeviceApplication* application = m_application.load();
    if (application == nullptr) {
        return;
    }
    if (quitApplication) {
        application->RequestStop();
    }
    application->RequestRefresh();
}

bool SparseDevice::DistributeEvents() {
    ScopedTimer timer(kStatDistributeEvents, &m_stats);
    ReceivedMessages received;
    // Without observers there is nothing to poll (and nothing to hand out).
    if (!m_observerReaders.empty() && m_messageContext != nullptr) {
        m_messageContext->PollReaders(m_observerReaders, received, 0, nullptr);
    }
    m_channelEventCount += received.size();
    if (!received.empty()) {
        LOG_TRACE("Checking %lu event messages from %lu readers (%lu channels)",
                  static_cast<unsigned long>(received.size()), static_cast<unsigned long>(m_observerReaders.size()),
                  static_cast<unsigned long>(m_observerChannels.size()));
    }
    const bool anyReceived = !received.empty();
    bool result = true;
    for (auto& [name, observer] : m_observerChannels) {
        std::vector<AChannelMessage*> taken = FilterChannelMessages(observer.get(), received);
        result = observer->HandleMessages(taken) && result;
        for (AChannelMessage* message : taken) {
            delete message;
        }
        if (anyReceived && received.empty()) {
            break;
        }
    }
    bool reported = false;
    for (auto& [reader, message] : received) {
        std::unique_ptr<AMessage> leftOver(message);
        if (result && m_reportedMessageTypes.insert(leftOver->GetTypeName()).second) {
            if (!reported) {
                LOG_VERBOSE("Some messages were not consumed by observers!");
                reported = true;
            }
            LOG_VERBOSE("--> %s", leftOver->ToString().c_str());
        }
    }
    return result;
}

void SparseDevice::QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) {
    PendingEvent pending;
    pending.typeName = event.GetTypeName();
    // Serialised before the lock: the lock guards the queue only. A message
    // lacking required fields would not decode at the hub.
    if (!event.IsInitialized() || !event.SerializePartialToString(&pending.bytes)) {
        LOG_ERROR("Failed to queue sparse device event %s, it does not serialize", pending.typeName.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_eventQueue.push_back(std::move(pending));
    }
    RequestApplicationRefresh();
}

bool SparseDevice::SendSparseDeviceEvents() {
    // The hub client belongs to the device's thread; another thread, or a
    // request answered while the device waits for the hub (the client is
    // busy then), leaves the events for the device's next pass.
    if (!OnDeviceThread() || ScopedReplyWaitTask::IsRunning()) {
        return true;
    }
    // Taken out under the lock and sent without it, so that threads queuing
    // events never wait for the hub.
    std::vector<PendingEvent> pending;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        pending.swap(m_eventQueue);
    }
    bool result = true;
    for (PendingEvent& event : pending) {
        // A hub found lost or stopping takes no events: the rest are
        // dropped, and the loss was said once already.
        if (IsHubGone()) {
            break;
        }
        hvx::SendSparseDeviceEvent request;
        request.set_device_id(GetDeviceId());
        request.set_type_name(event.typeName);
        request.set_payload(std::move(event.bytes));
        hvx::SendSparseDeviceEvent_Reply reply;
        hvx::SendSparseDeviceEvent_Error error;
        const bool exchanged =
            MessageUtils::SendReceive(m_hubClient, request, reply, error, m_hubTimeouts.exchangeMs);
        if (!exchanged || error.has_error()) {
            LOG_ERROR_UNLESS_HUB_GONE("Failed to issue sparse device event %s : %s", event.typeName.c_str(),
                                      error.error().c_str());
            result = false;
        }
    }
    return result;
}

bool SparseDevice::SendUserMessage(UserMessageCategory category, const std::string& text, uint64_t firstValue,
                                   uint64_t secondValue) {
    UserMessageEvent event;
    event.set_text(text);
    event.set_category(category);
    event.set_first_value(firstValue);
    event.set_second_value(secondValue);
    QueueSparseDeviceEvent(event);
    return SendSparseDeviceEvents();
}

bool SparseDevice::CancelUserMessage(uint64_t value) {
    CancelUserMessageEvent event;
    event.set_value(value);
    QueueSparseDeviceEvent(event);
    return SendSparseDeviceEvents();
}

}  // namespace qv::sd
