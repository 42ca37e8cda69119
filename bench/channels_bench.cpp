// Channel samples per second from one producer to one subscriber.
//
// The hub relay as a client meets it (small transform events, 1,024 per
// iteration, the sender at most 64 ahead of what the subscriber took in):
// - ours, BM_SmallTransform_ThroughHubProcess: a device's channel producer in
//   another process (this executable run again with "--producer") sends to
//   the stand-in hub run as its own process (hvx-standin), which folds each
//   transform and relays it on its broadcast; both hops are TCP loopback;
// - the reference, BM_SmallTransform_RawZmqFromAnotherProcess: the same
//   events encoded in another process ("--publisher") and sent from a plain
//   cppzmq PUB socket over TCP loopback;
// - on both routes a plain cppzmq SUB socket here checks each event's type
//   and decodes it, as a client does.
// BM_SmallTransform_HubProcessBesideReference alternates blocks of the two in
// one loop and reports "hub_over_reference_rate", our events/s over the
// reference's (goal: 0.5 or more).
//
// The rate at which a subscriber starts to lose events through the hub:
// BM_SmallTransform_HubProcessAtRate/<events a second> has both senders
// publish at that rate, paced (not one batch ahead of the subscriber), while
// the subscriber here takes in every event as it comes, and reports the
// share of events lost on each route ("lost_share", "reference_lost_share";
// the reference's publisher has no queue limit) and where the hub route lost
// them: in the device's queue to the hub ("device_queue_lost", events sent
// that the hub never relayed) or in the hub's queue to the subscriber (the
// hub's own count of full subscriber queues, "hub_full_queues").
//
// In this process only (not what a client meets): the channel layer's
// producer and observer directly (ChannelsDirect) and through a stand-in hub
// on inproc:// (ChannelsThroughInProcessHub), beside the transport's raw
// PUB->SUB for the same messages (RawPubSub), for small transform events and
// 1 MiB mesh events.
//
// A publisher drops what its subscriber has no room for: every event carries
// a sequence number, the receiver counts the gaps, and the events still
// missing once the benchmark's loop has ended and nothing came for a while,
// and reports them as "dropped".
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <zmq.hpp>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "relayprocesses.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace {

using qv::ch::MeshDataEvent;
using qv::ch::TransformChannelDataEvent;

// Events sent per iteration; the sender runs at most one batch ahead of
// what the receiver has taken.
constexpr int kSmallBatch = 64;
constexpr int kLargeBatch = 4;
// How long the receiver waits for the next event before it takes every
// event in flight as dropped.
constexpr int64_t kReceiveTimeoutMs = 5000;

// Sequence numbers, increasing over the whole run: the hub folds the
// contributors of a transform channel by their highest sequence.
uint64_t g_sequence = 0;

void SetSequence(TransformChannelDataEvent& event, uint64_t sequence) {
    event.mutable_contributors(0)->set_sequence(sequence);
}
uint64_t GetSequence(const TransformChannelDataEvent& event) {
    return event.contributors_size() > 0 ? event.contributors(0).sequence() : 0;
}
void SetSequence(MeshDataEvent& event, uint64_t sequence) { event.set_timestamp(sequence); }
uint64_t GetSequence(const MeshDataEvent& event) { return event.timestamp(); }

// One block of vertices, at least 1 MiB encoded.
MeshDataEvent LargeEvent() {
    MeshDataEvent event;
    event.set_result_code(0);
    event.mutable_request_handle()->set_handle(1);
    event.set_result(qv::sd::QVMeshingResult_Success);
    event.set_timestamp(1);
    auto* block = event.add_blocks();
    block->set_result(qv::sd::QVMeshingResult_Success);
    block->mutable_cfuid()->add_data(1);
    block->mutable_cfuid()->add_data(2);
    block->set_level(0);
    block->set_flags(0);
    for (uint32_t i = 0; event.ByteSizeLong() < (1u << 20); ++i) {
        auto* vertex = block->add_vertices();
        vertex->set_x(static_cast<float>(i));
        vertex->set_y(0.5f);
        vertex->set_z(-0.5f);
        block->add_indices(i);
    }
    return event;
}

// A producer and an observer of one channel, either side of a path: the
// hub's relay or a direct PUB->SUB pair.
template <typename T>
class Route {
public:
    // Direct: the producer's sender bound where the observer's listener
    // connects.
    Route() {
        m_context = qv::ZMQMessageManager::Instance().GetMessageContext(
            MessageAddress(MessageAddress::LOOPBACK, standin::test::UniqueName("bench"), "hub"));
        const MessageAddress address(MessageAddress::LOOPBACK, standin::test::UniqueName("direct"), "events");
        Connect(m_context->GetPipeProvider()->GetEventSender(address, "", false),
                m_context->GetPipeProvider()->GetEventListener(address, "", true));
    }

    // Through the hub: the sender bound at the device's data-event address,
    // the listener on the hub's broadcast.
    explicit Route(standin::test::InProcessHub& hub) {
        m_client = std::make_unique<standin::test::HubClient>(hub.Addresses().request);
        m_context = m_client->Context();
        qv::hvx::RegisterSparseDevice registration;
        registration.mutable_description()->set_device_name(standin::test::UniqueName("benchdevice"));
        registration.mutable_description()->set_device_label("bench");
        registration.mutable_description()->set_device_type("Headpose");
        registration.mutable_description()->set_application_id(0);
        registration.mutable_description()->set_shim_application_id(0);
        registration.set_address("SOCKET:127.0.0.1:1?bench");
        qv::hvx::RegisterSparseDevice_Reply registered;
        if (!m_client->Call(registration, registered)) {
            return;
        }
        qv::hvx::CreateServerDataEventListenerAddress request;
        request.set_device_id(registered.device_id());
        qv::hvx::CreateServerDataEventListenerAddress_Reply reply;
        if (!m_client->Call(request, reply)) {
            return;
        }
        Connect(m_client->Provider()->GetEventSender(MessageAddress::FromString(reply.address()), "", false),
                m_client->Provider()->GetEventListener(hub.Addresses().broadcast, "", true));
    }

    bool IsReady() const { return m_ready; }

    // Has a batch of event sent (each with its sequence number) and takes in
    // what arrived until at most one batch is in flight. The route's own
    // thread sends, as a producer in another process would, while this
    // thread takes in the batch before. raw: the transport alone (encode,
    // send, receive, decode); otherwise the producer and the observer of the
    // channel layer. False when a received event is unreadable. event and
    // raw are taken at the first call.
    bool Pass(const T& event, int batch, bool raw) {
        if (m_firstSequence == 0) {
            m_firstSequence = g_sequence + 1;
        }
        {
            std::lock_guard lock(m_sendMutex);
            if (!m_sending.joinable()) {
                m_event = event;
                m_raw = raw;
                m_sending = std::thread([this] { SendBatches(); });
            }
            m_sends.push_back({g_sequence + 1, batch});
        }
        m_sendWake.notify_one();
        g_sequence += static_cast<uint64_t>(batch);
        return Receive(g_sequence - static_cast<uint64_t>(batch), raw);
    }

    ~Route() {
        {
            std::lock_guard lock(m_sendMutex);
            m_stopSending = true;
        }
        m_sendWake.notify_one();
        if (m_sending.joinable()) {
            m_sending.join();
        }
    }

    // Takes in events until the one numbered target (or a later one) came,
    // or nothing came for a while: what is in flight then counts as dropped.
    bool Receive(uint64_t target, bool raw) {
        std::list<std::shared_ptr<qv::IData>> samples;
        while (m_lastSequence < target) {
            std::unique_ptr<qv::AMessage> message(m_listener->ReceiveNext(kReceiveTimeoutMs, nullptr));
            if (!message) {
                m_lastSequence = target;
                break;
            }
            auto* channelMessage = dynamic_cast<qv::AChannelMessage*>(message.get());
            if (channelMessage == nullptr || channelMessage->GetTypeName() != qv::EventTypeName<T>()) {
                continue;
            }
            uint64_t sequence = 0;
            if (raw) {
                T decoded;
                if (!m_context->DecodeMessage(channelMessage, &decoded)) {
                    return false;
                }
                sequence = GetSequence(decoded);
            } else {
                if (!m_observer->HandleMessage(channelMessage)) {
                    return false;
                }
                m_observer->TakeAllData(samples);
                auto* sample = dynamic_cast<qv::ProtoMessageDataTemplate<T>*>(samples.back().get());
                sequence = sample != nullptr ? GetSequence(sample->event) : 0;
                samples.clear();
            }
            ++m_received;
            m_lastSequence = std::max(m_lastSequence, sequence);
        }
        return true;
    }

    uint64_t Received() const { return m_received; }
    // The events sent up to the last one the receiver accounted for, that
    // never arrived.
    uint64_t Dropped() const {
        return m_firstSequence == 0 ? 0 : m_lastSequence + 1 - m_firstSequence - m_received;
    }

private:
    struct Send {
        uint64_t firstSequence;
        int count;
    };

    // The sending thread: the batches Pass asks for, in order. The sender
    // and the producer are this thread's once it runs.
    void SendBatches() {
        std::unique_lock lock(m_sendMutex);
        for (;;) {
            m_sendWake.wait(lock, [this] { return m_stopSending || !m_sends.empty(); });
            if (m_sends.empty()) {
                return;
            }
            const Send send = m_sends.front();
            m_sends.pop_front();
            lock.unlock();
            for (int i = 0; i < send.count; ++i) {
                SetSequence(m_event, send.firstSequence + static_cast<uint64_t>(i));
                if (m_raw) {
                    qv::MessageUtils::SendEvent(m_sender, 0, "BenchChannel", m_event, qv::kWaitForeverMs);
                } else {
                    m_producer->SetDataFromMessage(m_event);
                }
            }
            lock.lock();
        }
    }

    void Connect(qv::AMessagePipeEventSender* sender, qv::AMessagePipeEventListener* listener) {
        if (sender == nullptr || listener == nullptr) {
            return;
        }
        m_sender = sender;
        m_listener = listener;
        m_producer = std::make_unique<qv::ChannelProducerTemplate<T>>(m_context, &m_descriptor);
        m_producer->SetEventSender(sender);
        m_observer = std::make_unique<qv::ChannelObserverTemplate<T>>(m_context, listener, &m_descriptor);
        // Subscriptions and the hub's connection to the sender take effect
        // asynchronously: hellos until one comes through.
        for (int attempt = 0; attempt < 2000 && !m_observer->IsHelloSeen(); ++attempt) {
            m_producer->SendHello();
            std::unique_ptr<qv::AMessage> message(m_listener->ReceiveNext(5, nullptr));
            if (auto* channelMessage = dynamic_cast<qv::AChannelMessage*>(message.get())) {
                m_observer->HandleMessage(channelMessage);
            }
        }
        while (std::unique_ptr<qv::AMessage>(m_listener->ReceiveNext(50, nullptr))) {
        }
        m_ready = m_observer->IsHelloSeen();
    }

    std::unique_ptr<standin::test::HubClient> m_client;
    qv::AMessageContext* m_context = nullptr;
    qv::AMessagePipeEventSender* m_sender = nullptr;
    qv::AMessagePipeEventListener* m_listener = nullptr;
    qv::ChannelDescriptor m_descriptor{"BenchChannel", "Bench", qv::ChannelTypeName<T>::kValue, "", false, true};
    std::unique_ptr<qv::ChannelProducerTemplate<T>> m_producer;
    std::unique_ptr<qv::ChannelObserverTemplate<T>> m_observer;
    bool m_ready = false;
    // The sending thread and the batches it is asked for; m_event and m_raw
    // are set before it starts.
    std::thread m_sending;
    std::mutex m_sendMutex;
    std::condition_variable m_sendWake;
    std::deque<Send> m_sends;
    bool m_stopSending = false;
    T m_event;
    bool m_raw = false;
    uint64_t m_firstSequence = 0;
    uint64_t m_lastSequence = 0;
    uint64_t m_received = 0;
};

standin::test::InProcessHub& Hub() {
    static standin::test::InProcessHub* hub = [] {
        standin::test::UsePrivateHome();
        auto* started = new standin::test::InProcessHub();
        started->Start();
        return started;
    }();
    return *hub;
}

enum class Path { Raw, ChannelsDirect, ChannelsThroughHub };

// event is built once, outside the timed loop; the route's copy only has its
// sequence number changed.
template <typename T>
void Run(benchmark::State& state, Path path, const T& event, int batch) {
    std::unique_ptr<Route<T>> route = path == Path::ChannelsThroughHub ? std::make_unique<Route<T>>(Hub())
                                                                        : std::make_unique<Route<T>>();
    if (!route->IsReady()) {
        state.SkipWithError("the route did not connect");
        return;
    }
    const bool raw = path == Path::Raw;
    for (auto _ : state) {
        if (!route->Pass(event, batch, raw)) {
            state.SkipWithError("an event did not decode");
            return;
        }
    }
    // The last batch, untimed.
    route->Receive(g_sequence, raw);
    const auto received = static_cast<int64_t>(route->Received());
    state.SetItemsProcessed(received);
    state.SetBytesProcessed(received * static_cast<int64_t>(event.ByteSizeLong()));
    state.counters["dropped"] = static_cast<double>(route->Dropped());
}

// ---- The relay as a client meets it: processes over TCP ----

// Events per batch and batches per block: a block is 1,024 events, a few
// milliseconds on either route.
constexpr int kBlockBatches = 16;
// How long a process route's subscriber waits for the next event before it
// leaves the rest of the batch behind: far longer than an event takes on a
// busy machine, short enough that a drop does not swamp the block's time.
constexpr int kProcessDropWaitMs = 250;
// After a benchmark's loop, how long the subscriber waits for the events
// still to come before it counts them as dropped: longer than any pause of
// a process on a busy machine.
constexpr int kProcessSettleWaitMs = 5000;
// How long the subscriber waits for the rest of a paced iteration: longer
// than a process is held back on a busy machine, short enough that a lost
// last event does not swamp the benchmark's time. One that comes later
// still counts as received.
constexpr int kPacedTailWaitMs = 1000;

qv::bench::RelayRoute* StartedRoute(std::unique_ptr<qv::bench::RelayRoute>& slot, qv::bench::RelayRoute::Kind kind,
                                    benchmark::State& state) {
    if (!slot) {
        slot = std::make_unique<qv::bench::RelayRoute>(kind);
        const std::string failure = slot->Start();
        if (!failure.empty()) {
            slot.reset();
            state.SkipWithError(failure.c_str());
            return nullptr;
        }
    }
    return slot.get();
}

// Both routes live for the whole run, ended by main.
std::unique_ptr<qv::bench::RelayRoute> g_referenceRoute;
std::unique_ptr<qv::bench::RelayRoute> g_hubRoute;

qv::bench::RelayRoute* ReferenceRoute(benchmark::State& state) {
    return StartedRoute(g_referenceRoute, qv::bench::RelayRoute::Kind::kReference, state);
}
qv::bench::RelayRoute* HubProcessRoute(benchmark::State& state) {
    return StartedRoute(g_hubRoute, qv::bench::RelayRoute::Kind::kThroughHubProcess, state);
}

// One block per iteration on one route; items/s is events/s.
void RunBlocks(benchmark::State& state, qv::bench::RelayRoute* route) {
    if (route == nullptr) {
        return;
    }
    const uint64_t received = route->Received();
    const uint64_t dropped = route->Dropped();
    for (auto _ : state) {
        if (!route->Block(kBlockBatches, kSmallBatch, kProcessDropWaitMs)) {
            state.SkipWithError("an event did not come or did not decode");
            return;
        }
    }
    if (!route->Settle(kProcessSettleWaitMs)) {
        state.SkipWithError("an event did not decode");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(route->Received() - received));
    state.counters["dropped"] = static_cast<double>(route->Dropped() - dropped);
}

void BM_SmallTransform_RawZmqFromAnotherProcess(benchmark::State& state) {
    RunBlocks(state, ReferenceRoute(state));
}

void BM_SmallTransform_ThroughHubProcess(benchmark::State& state) {
    RunBlocks(state, HubProcessRoute(state));
}

// Each iteration one block through the hub process, then one block from the
// plain publisher: the two routes meet the same load on the machine, block by
// block. "hub_over_reference_rate" is the hub route's events/s over the
// reference's (the goal is 0.5 or more).
void BM_SmallTransform_HubProcessBesideReference(benchmark::State& state) {
    qv::bench::RelayRoute* reference = ReferenceRoute(state);
    qv::bench::RelayRoute* hub = reference != nullptr ? HubProcessRoute(state) : nullptr;
    if (hub == nullptr) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration hubTime{};
    Clock::duration referenceTime{};
    const uint64_t dropped = hub->Dropped() + reference->Dropped();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        bool ok = hub->Block(kBlockBatches, kSmallBatch, kProcessDropWaitMs);
        const Clock::time_point middle = Clock::now();
        ok = ok && reference->Block(kBlockBatches, kSmallBatch, kProcessDropWaitMs);
        referenceTime += Clock::now() - middle;
        hubTime += middle - start;
        if (!ok) {
            state.SkipWithError("an event did not come or did not decode");
            return;
        }
    }
    if (!hub->Settle(kProcessSettleWaitMs) || !reference->Settle(kProcessSettleWaitMs)) {
        state.SkipWithError("an event did not decode");
        return;
    }
    const double events = static_cast<double>(state.iterations()) * kBlockBatches * kSmallBatch;
    const double hubRate = events / std::chrono::duration<double>(hubTime).count();
    const double referenceRate = events / std::chrono::duration<double>(referenceTime).count();
    state.counters["hub_events/s"] = hubRate;
    state.counters["reference_events/s"] = referenceRate;
    state.counters["hub_over_reference_rate"] = hubRate / referenceRate;
    state.counters["dropped"] = static_cast<double>(hub->Dropped() + reference->Dropped() - dropped);
}

// Each iteration a quarter of a second of events at the rate through the hub
// process, then as much from the plain publisher.
void BM_SmallTransform_HubProcessAtRate(benchmark::State& state) {
    qv::bench::RelayRoute* reference = ReferenceRoute(state);
    qv::bench::RelayRoute* hub = reference != nullptr ? HubProcessRoute(state) : nullptr;
    if (hub == nullptr) {
        return;
    }
    const auto rate = static_cast<uint32_t>(state.range(0));
    const uint32_t count = rate / 4;
    const uint64_t hubDropped = hub->Dropped();
    const uint64_t referenceDropped = reference->Dropped();
    const int64_t relayed = hub->HubStatistic("Hub_RelayedChannelEvents");
    const int64_t fullQueues = hub->HubStatistic("Hub_FullSubscriberQueues");
    for (auto _ : state) {
        if (!hub->Paced(count, rate, kPacedTailWaitMs) || !reference->Paced(count, rate, kPacedTailWaitMs)) {
            state.SkipWithError("an event did not decode");
            return;
        }
    }
    const double sent = static_cast<double>(state.iterations()) * count;
    state.counters["lost_share"] = static_cast<double>(hub->Dropped() - hubDropped) / sent;
    state.counters["reference_lost_share"] = static_cast<double>(reference->Dropped() - referenceDropped) / sent;
    state.counters["device_queue_lost"] =
        sent - static_cast<double>(hub->HubStatistic("Hub_RelayedChannelEvents") - relayed);
    state.counters["hub_full_queues"] = static_cast<double>(hub->HubStatistic("Hub_FullSubscriberQueues") - fullQueues);
}

void BM_SmallTransform_RawPubSub(benchmark::State& state) {
    Run(state, Path::Raw, qv::bench::SmallTransformEvent(), kSmallBatch);
}
void BM_SmallTransform_ChannelsDirect(benchmark::State& state) {
    Run(state, Path::ChannelsDirect, qv::bench::SmallTransformEvent(), kSmallBatch);
}
void BM_SmallTransform_ChannelsThroughInProcessHub(benchmark::State& state) {
    Run(state, Path::ChannelsThroughHub, qv::bench::SmallTransformEvent(), kSmallBatch);
}
void BM_Mesh1MiB_RawPubSub(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::Raw, event, kLargeBatch);
}
void BM_Mesh1MiB_ChannelsDirect(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::ChannelsDirect, event, kLargeBatch);
}
void BM_Mesh1MiB_ChannelsThroughInProcessHub(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::ChannelsThroughHub, event, kLargeBatch);
}

// 1 MiB blocks always from the heap: left to itself the allocator moves its
// threshold for mapping blocks of their own after the first free, and the
// cases' speed would depend on which one ran first.
[[maybe_unused]] const bool kFixedMmapThreshold = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
}();

BENCHMARK(BM_SmallTransform_RawPubSub)->UseRealTime();
BENCHMARK(BM_SmallTransform_ChannelsDirect)->UseRealTime();
BENCHMARK(BM_SmallTransform_ChannelsThroughInProcessHub)->UseRealTime();
BENCHMARK(BM_SmallTransform_ThroughHubProcess)->UseRealTime();
BENCHMARK(BM_SmallTransform_RawZmqFromAnotherProcess)->UseRealTime();
BENCHMARK(BM_SmallTransform_HubProcessBesideReference)->UseRealTime();
BENCHMARK(BM_SmallTransform_HubProcessAtRate)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_Mesh1MiB_RawPubSub)->UseRealTime();
BENCHMARK(BM_Mesh1MiB_ChannelsDirect)->UseRealTime();
BENCHMARK(BM_Mesh1MiB_ChannelsThroughInProcessHub)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Warnings and errors only: the hub logs its start at info level.
    qv::Logger::Get().SetVerbosity(qv::kLogWarning);
    // The helper processes run under the private home of the process that
    // started them.
    if (argc == 2 && std::string(argv[1]) == "--publisher") {
        return qv::bench::RunRelayPublisher();
    }
    if (argc == 3 && std::string(argv[1]) == "--producer") {
        return qv::bench::RunRelayProducer(argv[2]);
    }
    // Before anything reads the home directory.
    standin::test::UsePrivateHome();
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_hubRoute.reset();
    g_referenceRoute.reset();
    return 0;
}
