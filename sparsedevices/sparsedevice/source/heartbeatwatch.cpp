// HeartbeatWatch: the listener's thread, its start handshake and the
// time-out.
#include "heartbeatwatch.h"

#include <system_error>
#include <utility>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <utils/osutils.h>

#include "monotonicclock.h"

namespace qv::sd {

namespace {

// How long one wait for an event lasts: the longest the watch takes to see
// a stop request, and its resolution of the time-out.
constexpr int64_t kReceiveSliceMs = 50;

}  // namespace

HeartbeatWatch::~HeartbeatWatch() {
    Stop();
}

bool HeartbeatWatch::Start(AMessagePipeProvider* provider, Settings settings) {
    Stop();
    if (provider == nullptr) {
        return false;
    }
    m_settings = std::move(settings);
    m_stop = false;
    {
        std::lock_guard lock(m_mutex);
        m_ready = false;
        m_listening = false;
    }
    try {
        m_thread = std::thread([this, provider] { Watch(provider); });
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(m_mutex);
    m_started.wait(lock, [this] { return m_ready; });
    if (!m_listening) {
        lock.unlock();
        m_thread.join();
        return false;
    }
    return true;
}

void HeartbeatWatch::Stop() {
    m_stop = true;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void HeartbeatWatch::Watch(AMessagePipeProvider* provider) {
    SetCurrentThreadName("Heartbeat");
    // The pipe belongs to the thread that makes it.
    AMessagePipeEventListener* listener = provider->GetEventListener(m_settings.address, m_settings.name, true);
    if (listener != nullptr) {
        listener->Subscribe(hvx::ServerHeartbeat::default_instance().GetTypeName());
    }
    {
        std::lock_guard lock(m_mutex);
        m_ready = true;
        m_listening = listener != nullptr;
    }
    m_started.notify_all();
    if (listener == nullptr) {
        return;
    }
    int64_t lastHeartbeatNs = MonotonicNowNs();
    while (!m_stop.load()) {
        if (AMessage* message = listener->ReceiveNext(kReceiveSliceMs, nullptr)) {
            delete message;
            lastHeartbeatNs = MonotonicNowNs();
            if (m_settings.onHeartbeat) {
                m_settings.onHeartbeat();
            }
            continue;
        }
        // A hub found lost otherwise makes every wait on it return at once:
        // there is nothing left to watch.
        if (listener->GetMessageContext() != nullptr && listener->GetMessageContext()->IsServerLost()) {
            break;
        }
        // Compared as a time since the last one: no sum with the time-out
        // overflows, however long it is.
        if (m_settings.checkEnabled && MonotonicNowNs() - lastHeartbeatNs >= m_settings.timeoutNs) {
            if (m_settings.onLost) {
                m_settings.onLost();
            }
            break;
        }
    }
    provider->DisposePipe(listener);
}

}  // namespace qv::sd
