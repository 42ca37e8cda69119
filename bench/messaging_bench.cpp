// Round trips of SendReceive and events per second through the messaging
// pipes, each beside the same exchange over raw cppzmq sockets, over TCP
// loopback and inproc.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "hvxevents.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>

namespace qv {
namespace {

// Milliseconds. It bounds the timed pipe calls and the raw subscriber's blocking receive, so a
// lost message ends a run with an error after five seconds instead of hanging it.
constexpr int64_t kTimeoutMs = 5000;
constexpr char kRoute[] = "VADARaruravo";

// The process id keeps concurrent runs of the program apart, and the counter, shared by all
// prefixes, keeps calls within one run apart: in process 4242 the first two calls with "raw" and
// no other between them give "raw.4242.0" and "raw.4242.1". The benchmark library may call a
// benchmark function several times while it settles the iteration count, so a fixed name could
// meet an endpoint of the call before.
std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Each call makes a new address, so both ends of an exchange must be given the same returned
// object; calling this once per end would yield two names that never meet. Over TCP the port is
// fixed and the unique part is the last argument; in process it is the middle one.
MessageAddress LogicalAddress(bool tcp, const std::string& name) {
    return tcp ? MessageAddress(MessageAddress::SOCKET, "localhost:17975", UniqueName(name))
               : MessageAddress(MessageAddress::LOOPBACK, UniqueName("bench"), name);
}

AMessageContext* Context() {
    return ZMQMessageManager::Instance().GetMessageContext(MessageAddress(MessageAddress::LOOPBACK, "bench", ""));
}

// One context for the whole process, with one I/O thread. Both ends have to share it, because
// ZeroMQ resolves an inproc name only within the context that bound it.
zmq::context_t& RawContext() {
    static zmq::context_t context(1);
    return context;
}

// Writes port only for TCP; for inproc the caller's value stays as it was.
std::string RawEndpoint(bool tcp, int& port) {
    if (!tcp) {
        return "inproc://" + UniqueName("raw");
    }
    GetEphemeralPort(&port);
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// ---- request/reply ----

void BM_SendReceive(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    AMessagePipeProvider* provider = Context()->GetPipeProvider();
    const MessageAddress address = LogicalAddress(tcp, "device");
    std::atomic<bool> stop{false};
    std::promise<void> ready;
    // The server's pipe is created, used and disposed of on this one thread. The promise is
    // fulfilled once the pipe exists, so the client is not created before there is a server to
    // reach.
    std::thread server([&] {
        AMessagePipeRequestReply* pipe = provider->GetRequestReplyServer(address, "");
        ready.set_value();
        sd::SetDeviceMaximumUpdateRate request;
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        while (!stop.load()) {
            // The short wait lets the loop look at stop about ten times a second while idle, which
            // bounds how long the join at the end takes.
            if (MessageUtils::Receive(pipe, request, 100)) {
                reply.set_maximum_update_rate(request.maximum_update_rate());
                MessageUtils::Send(pipe, reply, kTimeoutMs);
            }
        }
        provider->DisposePipe(pipe);
    });
    ready.get_future().wait();
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(address, "client");
    sd::SetDeviceMaximumUpdateRate request;
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    float rate = 0.0f;
    for (auto _ : state) {
        request.set_maximum_update_rate(rate += 1.0f);
        if (!MessageUtils::SendReceive(client, request, reply, kTimeoutMs)) {
            state.SkipWithError("SendReceive failed");
            break;
        }
    }
    // Reached after a failed exchange too. The thread holds references to locals of this function,
    // so it must be joined before they go out of scope.
    stop = true;
    server.join();
    provider->DisposePipe(client);
    state.SetItemsProcessed(state.iterations());
}

// Sends route, type name and payload as one multipart message: sndmore ties a frame to the next,
// and the last frame goes without it. The payload is serialized straight into the ZeroMQ buffer,
// sized beforehand by ByteSizeLong.
void SendFrames(zmq::socket_t& socket, const std::string& typeName, const google::protobuf::MessageLite& message) {
    zmq::message_t payload(message.ByteSizeLong());
    message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
    socket.send(zmq::message_t(kRoute, sizeof(kRoute) - 1), zmq::send_flags::sndmore);
    socket.send(zmq::message_t(typeName.data(), typeName.size()), zmq::send_flags::sndmore);
    socket.send(payload, zmq::send_flags::none);
}

// Returns false on a receive timeout, another message type or a payload that does not parse.
// ZeroMQ delivers a multipart message whole, so a timeout can only strike at the first frame. The
// route is read to get past it but not compared.
bool RecvFrames(zmq::socket_t& socket, google::protobuf::MessageLite& message) {
    zmq::message_t route;
    zmq::message_t type;
    zmq::message_t payload;
    if (!socket.recv(route) || !socket.recv(type) || !socket.recv(payload)) {
        return false;
    }
    // The name is compared before parsing because protobuf's wire format does not carry the
    // message type: bytes of one type can parse as another without an error.
    return type.to_string_view() == message.GetTypeName() &&
           message.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
}

void BM_RawRequestReply(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    int port = 0;
    const std::string endpoint = RawEndpoint(tcp, port);
    std::atomic<bool> stop{false};
    std::promise<void> ready;
    std::thread server([&] {
        // Made inside the thread because a ZeroMQ socket must not be used from several threads at
        // once. Zero linger lets it close without waiting for unsent messages.
        zmq::socket_t socket(RawContext(), zmq::socket_type::rep);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 100);
        socket.bind(endpoint);
        ready.set_value();
        sd::SetDeviceMaximumUpdateRate request;
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        while (!stop.load()) {
            if (RecvFrames(socket, request)) {
                reply.set_maximum_update_rate(request.maximum_update_rate());
                SendFrames(socket, reply.GetTypeName(), reply);
            }
        }
    });
    ready.get_future().wait();
    // A REQ socket must alternate strictly between send and receive, so the loop stops at the
    // first failed exchange rather than sending again.
    zmq::socket_t client(RawContext(), zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    sd::SetDeviceMaximumUpdateRate request;
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    float rate = 0.0f;
    for (auto _ : state) {
        request.set_maximum_update_rate(rate += 1.0f);
        SendFrames(client, request.GetTypeName(), request);
        if (!RecvFrames(client, reply)) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    stop = true;
    server.join();
    state.SetItemsProcessed(state.iterations());
}

// ---- events ----

// Each event is received before the next goes out: a publisher whose
// consumer falls behind drops events at its queue limit, and in lock step
// neither publisher comes near it.
hvx::DeviceEvent MakeEvent(int64_t payloadBytes) {
    hvx::DeviceEvent event;
    event.set_device_name("bench");
    event.set_type_name("qv.sd.BenchEvent");
    // Only the filler has the requested size; the encoded event is somewhat larger, by its names
    // and field tags.
    event.set_event_data(std::string(static_cast<size_t>(payloadBytes), 'x'));
    return event;
}

void BM_Events(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    const int64_t payloadBytes = state.range(1);
    AMessagePipeProvider* provider = Context()->GetPipeProvider();
    const MessageAddress address = LogicalAddress(tcp, "events");
    AMessagePipeEventSender* sender = provider->GetEventSender(address, "", false);
    AMessagePipeEventListener* listener = provider->GetEventListener(address, "", true);
    listener->Subscribe("");
    const hvx::DeviceEvent event = MakeEvent(payloadBytes);
    hvx::DeviceEvent received;
    // Until the subscription has reached the publisher.
    while (!MessageUtils::Receive(listener, received, 1)) {
        MessageUtils::SendEvent(sender, 1, "bench", event, 0);
    }
    // Several warm-up events may have gone out before the first arrived. Any left queued would
    // satisfy a timed receive at once, ahead of the event just sent, and the trip would go
    // unmeasured. The queue counts as empty after 10 ms without an event.
    while (MessageUtils::Receive(listener, received, 10)) {
    }
    for (auto _ : state) {
        // Sender and listener share this thread, so an iteration is one one-way trip, not a round
        // trip as in the request benchmarks.
        MessageUtils::SendEvent(sender, 1, "bench", event, kTimeoutMs);
        if (!MessageUtils::Receive(listener, received, kTimeoutMs)) {
            state.SkipWithError("event lost");
            break;
        }
    }
    provider->DisposePipe(listener);
    provider->DisposePipe(sender);
    state.SetItemsProcessed(state.iterations());
    // Counts the filler bytes alone, without names or framing, as the raw benchmark does, so the
    // two rates compare.
    state.SetBytesProcessed(state.iterations() * payloadBytes);
}

void BM_RawEvents(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    const int64_t payloadBytes = state.range(1);
    int port = 0;
    const std::string endpoint = RawEndpoint(tcp, port);
    zmq::socket_t publisher(RawContext(), zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind(endpoint);
    zmq::socket_t subscriber(RawContext(), zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvtimeo, static_cast<int>(kTimeoutMs));
    subscriber.connect(endpoint);
    const hvx::DeviceEvent event = MakeEvent(payloadBytes);
    const std::string typeName = event.GetTypeName();
    const std::string channel = "bench";
    // The header frame is the type name, a zero byte, the channel, a zero byte and four more
    // bytes: with "bench", 11 bytes longer than the type name.
    auto publish = [&] {
        std::string header = typeName;
        header.push_back('\0');
        header += channel;
        header.push_back('\0');
        // The explicit length is needed: without it append would stop at the first zero byte and
        // add one byte instead of four.
        header.append("\x01\x00\x00\x00", 4);
        zmq::message_t payload(event.ByteSizeLong());
        event.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        publisher.send(zmq::message_t(header.data(), header.size()), zmq::send_flags::sndmore);
        publisher.send(payload, zmq::send_flags::none);
    };
    hvx::DeviceEvent received;
    // The flags apply to the header only. Once that has arrived the payload is there as well, so
    // its receive need not be non-blocking.
    auto receive = [&](zmq::recv_flags flags) {
        zmq::message_t header;
        zmq::message_t payload;
        if (!subscriber.recv(header, flags)) {
            return false;
        }
        if (!subscriber.recv(payload)) {
            return false;
        }
        const auto* bytes = static_cast<const char*>(header.data());
        // The frame is not zero-terminated, so the search is bounded by its size. Only the
        // presence of a separator is checked, not the name before it.
        const size_t typeEnd = std::string_view(bytes, header.size()).find('\0');
        return typeEnd != std::string_view::npos &&
               received.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    };
    while (!receive(zmq::recv_flags::dontwait)) {
        publish();
        // The non-blocking receive returns at once, so this pause keeps the loop from flooding the
        // publisher while the subscription is on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (receive(zmq::recv_flags::dontwait)) {
    }
    for (auto _ : state) {
        publish();
        if (!receive(zmq::recv_flags::none)) {
            state.SkipWithError("event lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * payloadBytes);
}

// Argument tcp: 0 inproc, 1 TCP loopback; argument bytes: the payload size.
BENCHMARK(BM_SendReceive)->ArgName("tcp")->Arg(0)->Arg(1)->UseRealTime();
// Wall time, because part of each exchange runs on the server thread and ZeroMQ's I/O thread,
// which the calling thread's CPU time would leave out.
BENCHMARK(BM_RawRequestReply)->ArgName("tcp")->Arg(0)->Arg(1)->UseRealTime();
// Events over TCP loopback only: an in-process publisher takes its queue
// limit when it binds, before either publisher here could be given the same
// one, and both would drop events at the limit.
BENCHMARK(BM_Events)->ArgNames({"tcp", "bytes"})->ArgsProduct({{1}, {100, 1 << 20}})->UseRealTime();
// The product gives two runs, 100 bytes and 1,048,576 bytes; range(0) reads the first list and
// range(1) the second.
BENCHMARK(BM_RawEvents)->ArgNames({"tcp", "bytes"})->ArgsProduct({{1}, {100, 1 << 20}})->UseRealTime();

}  // namespace
}  // namespace qv

QV_BENCHMARK_MAIN();
