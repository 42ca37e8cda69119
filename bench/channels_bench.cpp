// Samples per second from one channel producer to one observer: through the
// stand-in hub's relay, and directly, against the transport's raw PUB->SUB
// rate for the same messages. Small transform events and 1 MiB mesh events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "channels.pb.h"
#include "hvxrequests.pb.h"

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

// Events in flight per iteration: below the sockets' high-water marks, so
// nothing is dropped on the way.
constexpr int kSmallBatch = 64;
constexpr int kLargeBatch = 4;
constexpr int64_t kReceiveTimeoutMs = 5000;

TransformChannelDataEvent SmallEvent() {
    TransformChannelDataEvent event;
    auto* transform = event.mutable_transform();
    transform->mutable_position()->set_x(1.0f);
    transform->mutable_position()->set_y(2.0f);
    transform->mutable_position()->set_z(3.0f);
    transform->mutable_rotation()->set_x(0.0f);
    transform->mutable_rotation()->set_y(0.0f);
    transform->mutable_rotation()->set_z(0.0f);
    transform->mutable_rotation()->set_w(1.0f);
    // An absolute pose: the hub's transform folding passes it on as it is.
    event.set_absolute_position(true);
    event.set_absolute_orientation(true);
    auto* contributor = event.add_contributors();
    contributor->set_contributor_id(1);
    contributor->set_sequence(1);
    return event;
}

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

    // Publishes the batch as channel samples and takes them out of the
    // observer's queue.
    bool PassSamples(const T& event, int batch) {
        for (int i = 0; i < batch; ++i) {
            m_producer->SetDataFromMessage(event);
        }
        std::list<std::shared_ptr<qv::IData>> samples;
        for (int received = 0; received < batch;) {
            std::unique_ptr<qv::AMessage> message(m_listener->ReceiveNext(kReceiveTimeoutMs, nullptr));
            auto* channelMessage = dynamic_cast<qv::AChannelMessage*>(message.get());
            if (channelMessage == nullptr) {
                return false;
            }
            if (channelMessage->GetTypeName() == qv::EventTypeName<T>() && m_observer->HandleMessage(channelMessage)) {
                ++received;
                m_observer->TakeAllData(samples);
                samples.clear();
            }
        }
        return true;
    }

    // The same messages on the same pipes without the channel layer: encode,
    // send, receive.
    bool PassRaw(const T& event, int batch) {
        for (int i = 0; i < batch; ++i) {
            qv::MessageUtils::SendEvent(m_sender, 0, "BenchChannel", event, qv::kWaitForeverMs);
        }
        for (int received = 0; received < batch;) {
            std::unique_ptr<qv::AMessage> message(m_listener->ReceiveNext(kReceiveTimeoutMs, nullptr));
            if (!message) {
                return false;
            }
            received += message->GetTypeName() == qv::EventTypeName<T>() ? 1 : 0;
        }
        return true;
    }

private:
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

template <typename T>
void Run(benchmark::State& state, Path path, const T& event, int batch) {
    std::unique_ptr<Route<T>> route = path == Path::ChannelsThroughHub ? std::make_unique<Route<T>>(Hub())
                                                                        : std::make_unique<Route<T>>();
    if (!route->IsReady()) {
        state.SkipWithError("the route did not connect");
        return;
    }
    for (auto _ : state) {
        bool passed = path == Path::Raw ? route->PassRaw(event, batch) : route->PassSamples(event, batch);
        if (!passed) {
            state.SkipWithError("samples were lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(event.ByteSizeLong()));
}

void BM_SmallTransform_RawPubSub(benchmark::State& state) {
    Run(state, Path::Raw, SmallEvent(), kSmallBatch);
}
void BM_SmallTransform_ChannelsDirect(benchmark::State& state) {
    Run(state, Path::ChannelsDirect, SmallEvent(), kSmallBatch);
}
void BM_SmallTransform_ChannelsThroughHub(benchmark::State& state) {
    Run(state, Path::ChannelsThroughHub, SmallEvent(), kSmallBatch);
}
void BM_Mesh1MiB_RawPubSub(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::Raw, event, kLargeBatch);
}
void BM_Mesh1MiB_ChannelsDirect(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::ChannelsDirect, event, kLargeBatch);
}
void BM_Mesh1MiB_ChannelsThroughHub(benchmark::State& state) {
    static const MeshDataEvent event = LargeEvent();
    Run(state, Path::ChannelsThroughHub, event, kLargeBatch);
}

BENCHMARK(BM_SmallTransform_RawPubSub)->UseRealTime();
BENCHMARK(BM_SmallTransform_ChannelsDirect)->UseRealTime();
BENCHMARK(BM_SmallTransform_ChannelsThroughHub)->UseRealTime();
BENCHMARK(BM_Mesh1MiB_RawPubSub)->UseRealTime();
BENCHMARK(BM_Mesh1MiB_ChannelsDirect)->UseRealTime();
BENCHMARK(BM_Mesh1MiB_ChannelsThroughHub)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Warnings and errors only: the hub logs its start at info level.
    qv::Logger::Get().SetVerbosity(qv::kLogWarning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
