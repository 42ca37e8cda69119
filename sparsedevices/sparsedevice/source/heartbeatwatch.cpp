// HeartbeatWatch: the listener's thread, its start handshake and the
// time-out.
#include "heartbeatwatch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv::sd {

namespace {

// How long one wait for an event lasts: the longest the watch takes to see
// a stop request, and its resolution of the time-out and the last look.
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
    // The silence is counted from the last beat, or from the start (before
    // Start returns), on the run clock; the factor is the load's stretch of
    // the time-out, looked at whenever the time-out stretched so far seems to
    // have passed; the last look, once begun, ends at the next beat or in
    // the loss.
    RunClock::time_point lastBeat = m_settings.now();
    double factor = 1.0;
    bool lastLook = false;
    RunClock::time_point lastLookBegan;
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
    const auto stretched = [&factor](int64_t ns) {
        const double product = static_cast<double>(ns) * factor;
        // Past what nanoseconds hold: the longest they do.
        return std::chrono::nanoseconds(product < 9.0e18 ? static_cast<int64_t>(product) : INT64_MAX);
    };
    while (!m_stop.load()) {
        if (AMessage* message = listener->ReceiveNext(kReceiveSliceMs, nullptr)) {
            delete message;
            lastBeat = m_settings.now();
            factor = 1.0;
            lastLook = false;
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
        if (!m_settings.checkEnabled) {
            continue;
        }
        // Compared as times since: no sum with the time-out overflows,
        // however long it is.
        const RunClock::time_point now = m_settings.now();
        if (!lastLook) {
            if (now - lastBeat < stretched(m_settings.timeoutNs)) {
                continue;
            }
            if (m_settings.loadFactor) {
                factor = std::max(factor, m_settings.loadFactor());
            }
            if (now - lastBeat < stretched(m_settings.timeoutNs)) {
                continue;
            }
            // The next receives read what has arrived first.
            lastLook = true;
            lastLookBegan = now;
            LOG_VERBOSE("No heartbeat of the hub for %lld ms; waiting %lld ms more for one",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastBeat)
                                                   .count()),
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(stretched(kLastLookMs * 1'000'000))
                                .count()));
            continue;
        }
        if (now - lastLookBegan < stretched(kLastLookMs * 1'000'000)) {
            continue;
        }
        if (m_settings.onLost) {
            m_settings.onLost();
        }
        break;
    }
    provider->DisposePipe(listener);
}

}  // namespace qv::sd
