// The processes of the relay benchmarks: small transform events from another
// process to a plain ZeroMQ subscriber here, either straight from a plain
// publisher (the reference) or from a device's channel producer through the
// stand-in hub run as its own process (ours), both over TCP loopback.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <zmq.hpp>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "selfprocess.h"

#include <channels/channelproducertemplate.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <hubstandin/poseevent.h>
#include <messaging/messageutils.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv::bench {

// The channel both routes carry.
inline constexpr char kRelayChannel[] = "BenchChannel";

inline qv::ch::TransformChannelDataEvent SmallTransformEvent() {
    return standin::test::AbsolutePoseEvent(1, 1.0f, 2.0f, 3.0f);
}

// Writes a line to standard output; false when it could not.
inline bool WriteLine(const std::string& text) {
    const std::string line = text + "\n";
    return write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Reads a 32-bit count from standard input; false at its end.
inline bool ReadCount(uint32_t& count) { return read(STDIN_FILENO, &count, sizeof(count)) == sizeof(count); }

// A count with this bit set is followed by a rate: the count without the bit
// is sent at that many events a second, a millisecond's share at a time;
// otherwise as fast as the sender goes.
inline constexpr uint32_t kPacedBit = 0x80000000u;

// Reads the next request of the sending processes and calls send(number)
// for each event in it, numbered on from sequence; false at the end of the
// input or a count of 0.
template <typename Send>
bool SendRequested(int32_t& sequence, const Send& send) {
    uint32_t count = 0;
    uint32_t rate = 0;
    if (!ReadCount(count) || count == 0 || ((count & kPacedBit) != 0 && !ReadCount(rate))) {
        return false;
    }
    count &= ~kPacedBit;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    uint32_t sent = 0;
    for (int64_t millisecond = 1; sent < count; ++millisecond) {
        const uint32_t due =
            rate == 0 ? count : static_cast<uint32_t>(std::min<int64_t>(count, rate * millisecond / 1000));
        for (; sent < due; ++sent) {
            send(++sequence);
        }
        if (rate != 0) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(millisecond));
        }
    }
    return true;
}

// "--publisher": binds a plain PUB socket on TCP loopback, writes its
// endpoint as a line, then for each request read (SendRequested) sends its
// events, each encoded anew with the next sequence number, with the header
// frame the hub's publishers send (type name, NUL, channel name, NUL, channel
// id as 32 bits little-endian). A count of 0 or the end of its input ends it.
inline int RunRelayPublisher() {
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    // No queue limit: the subscriber keeps at most two batches in flight,
    // and under a limit this socket drops events once it has sent a limit's
    // worth faster than it takes in the credit its peer returned (about
    // every 1,000 events here).
    publisher.set(zmq::sockopt::sndhwm, 0);
    publisher.bind("tcp://127.0.0.1:*");
    if (!WriteLine(publisher.get(zmq::sockopt::last_endpoint))) {
        return 1;
    }
    std::string header = qv::EventTypeName<qv::ch::TransformChannelDataEvent>();
    header.push_back('\0');
    header += kRelayChannel;
    header.push_back('\0');
    header.append("\x01\x00\x00\x00", 4);
    qv::ch::TransformChannelDataEvent event = SmallTransformEvent();
    int32_t sequence = 0;
    while (SendRequested(sequence, [&](int32_t number) {
        event.mutable_contributors(0)->set_sequence(number);
        zmq::message_t payload(event.ByteSizeLong());
        event.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        publisher.send(zmq::message_t(header.data(), header.size()), zmq::send_flags::sndmore);
        publisher.send(payload, zmq::send_flags::none);
    })) {
    }
    return 0;
}

// "--producer HUB": a device application's side. Registers a device with the
// hub at the request address HUB, binds its channel producer at the data-event
// address the hub gives it, writes "ready" as a line, then for each request
// read (SendRequested) publishes its events through the producer, as a device
// publishes its samples. A count of 0 or the end of its input ends it.
inline int RunRelayProducer(const std::string& hubAddress) {
    standin::test::HubClient client(MessageAddress::FromString(hubAddress));
    qv::hvx::RegisterSparseDevice registration;
    registration.mutable_description()->set_device_name(standin::test::UniqueName("relaydevice"));
    registration.mutable_description()->set_device_label("bench");
    registration.mutable_description()->set_device_type("Headpose");
    registration.mutable_description()->set_application_id(0);
    registration.mutable_description()->set_shim_application_id(0);
    registration.set_address("SOCKET:127.0.0.1:1?bench");
    qv::hvx::RegisterSparseDevice_Reply registered;
    qv::hvx::CreateServerDataEventListenerAddress request;
    qv::hvx::CreateServerDataEventListenerAddress_Reply reply;
    if (!client.IsValid() || !client.Call(registration, registered)) {
        return 1;
    }
    request.set_device_id(registered.device_id());
    if (!client.Call(request, reply)) {
        return 1;
    }
    qv::AMessagePipeEventSender* sender =
        client.Provider()->GetEventSender(MessageAddress::FromString(reply.address()), "", false);
    if (sender == nullptr) {
        return 1;
    }
    qv::ChannelDescriptor descriptor{kRelayChannel, "Bench", qv::ChannelTypeName<qv::ch::TransformChannelDataEvent>::kValue,
                                     "", false, true};
    qv::ChannelProducerTemplate<qv::ch::TransformChannelDataEvent> producer(client.Context(), &descriptor);
    producer.SetEventSender(sender);
    if (!WriteLine("ready")) {
        return 1;
    }
    qv::ch::TransformChannelDataEvent event = SmallTransformEvent();
    int32_t sequence = 0;
    while (SendRequested(sequence, [&](int32_t number) {
        event.mutable_contributors(0)->set_sequence(number);
        producer.SetDataFromMessage(event);
    })) {
    }
    return 0;
}

// One route from a sending process to a plain SUB socket here, kept for the
// whole run (the hub folds sequence numbers, so they go on rising from one
// benchmark to the next). The subscriber takes each event as a client would:
// checks the header's type name and decodes the event.
class RelayRoute {
public:
    enum class Kind { kReference, kThroughHubProcess };

    explicit RelayRoute(Kind kind) : m_kind(kind), m_subscriber(m_context, zmq::socket_type::sub) {}
    ~RelayRoute() { m_sender.Stop(); }
    RelayRoute(const RelayRoute&) = delete;
    RelayRoute& operator=(const RelayRoute&) = delete;

    // Starts the processes and waits until events come through; the reason
    // when that failed, else empty.
    std::string Start() {
        m_subscriber.set(zmq::sockopt::linger, 0);
        m_subscriber.set(zmq::sockopt::subscribe, m_typeName);
        std::string endpoint;
        if (m_kind == Kind::kReference) {
            if (!m_sender.Start({"--publisher"}) || !ReadLine(endpoint)) {
                return "no publisher process";
            }
        } else {
            // Warnings only: the hub logs its start at info level.
            standin::test::HubProcess::Settings settings;
            settings.arguments = {"--verbosity", "2"};
            settings.startTimeoutMs = 60000;
            if (!m_hub.Start(settings)) {
                return "no hub process";
            }
            const MessageAddress hubAddress = m_hub.Entry().address;
            standin::test::HubClient client(hubAddress);
            qv::hvx::GetServerDataEventBroadcastAddress request;
            qv::hvx::GetServerDataEventBroadcastAddress_Reply reply;
            const MessageAddress broadcast = client.Call(request, reply)
                                                 ? MessageAddress::FromString(reply.address())
                                                 : MessageAddress();
            std::string ready;
            if (broadcast.kind != MessageAddress::SOCKET || !m_sender.Start({"--producer", hubAddress.ToString()}) ||
                !ReadLine(ready) || ready != "ready") {
                return "no producer process";
            }
            endpoint = "tcp://" + broadcast.address;
        }
        m_subscriber.connect(endpoint);
        // Subscriptions and connections take effect asynchronously: single
        // events until one comes through, then whatever else is under way.
        bool connected = false;
        for (int attempt = 0; attempt < 2000 && !connected; ++attempt) {
            connected = Request(1) && Receive(5);
        }
        while (Receive(50)) {
        }
        // What the start lost is no drop.
        m_lastSequence = std::max(m_lastSequence, m_requested);
        m_received = 0;
        m_dropped = 0;
        return connected ? std::string() : "the events did not come through";
    }

    // Sends batches x batch events, the sender at most one batch ahead of
    // what this side took in, and takes them in until each batch's last
    // sequence number came. A batch whose tail does not come within
    // timeoutMs is left behind (a publisher drops what exceeds its queue,
    // and a busy machine may hold a process back that long): the events
    // arrive in order, so a later one that comes shows the ones lost, and
    // Settle accounts for the tail of the last batch. False when none of the
    // block came or one did not decode.
    bool Block(int batches, int batch, int timeoutMs) {
        const uint64_t receivedBefore = m_received;
        uint64_t end = m_requested + static_cast<uint64_t>(batch);
        bool ok = Request(static_cast<uint32_t>(batch));
        for (int b = 0; ok && b < batches; ++b, end += static_cast<uint64_t>(batch)) {
            if (b + 1 < batches) {
                ok = Request(static_cast<uint32_t>(batch));
            }
            bool timedOut = false;
            while (ok && !timedOut && m_lastSequence < end) {
                ok = Receive(timeoutMs, &timedOut) || timedOut;
            }
        }
        return ok && m_received > receivedBefore;
    }

    // Sends count events at rate events a second (the sending process paces
    // them) and takes them in as they come, until the last one came or none
    // came for timeoutMs. False when one did not decode.
    bool Paced(uint32_t count, uint32_t rate, int timeoutMs) {
        m_requested += count;
        const uint32_t request[2] = {count | kPacedBit, rate};
        if (write(m_sender.Input(), request, sizeof(request)) != sizeof(request)) {
            return false;
        }
        return Settle(timeoutMs);
    }

    // Takes in what is still to come of the events asked for, until none
    // came for timeoutMs; those that did not come count as dropped. Outside
    // the timed loops. False when one did not decode.
    bool Settle(int timeoutMs) {
        bool timedOut = false;
        bool ok = true;
        while (ok && !timedOut && m_lastSequence < m_requested) {
            ok = Receive(timeoutMs, &timedOut) || timedOut;
        }
        if (m_lastSequence < m_requested) {
            m_dropped += m_requested - m_lastSequence;
            m_lastSequence = m_requested;
        }
        return ok;
    }

    // One of the hub process's own statistics (qv.hvx.GetDeviceStats under
    // its name); -1 on the reference route or when the hub did not answer.
    int64_t HubStatistic(const std::string& statistic) {
        if (m_kind != Kind::kThroughHubProcess) {
            return -1;
        }
        if (!m_hubClient) {
            m_hubClient = std::make_unique<standin::test::HubClient>(m_hub.Entry().address);
        }
        qv::hvx::GetDeviceStats request;
        request.add_device_names(m_hub.Entry().name);
        qv::hvx::GetDeviceStats_Reply reply;
        if (!m_hubClient->Call(request, reply) || reply.device_stats_size() != 1) {
            return -1;
        }
        for (const auto& counter : reply.device_stats(0).stats().counters()) {
            if (counter.name() == statistic) {
                return counter.value();
            }
        }
        return -1;
    }

    // Events received and sequence numbers skipped, over the route's life.
    uint64_t Received() const { return m_received; }
    uint64_t Dropped() const { return m_dropped; }

private:
    // Each event sent takes the next sequence number: m_requested is the
    // last one asked for.
    bool Request(uint32_t count) {
        m_requested += count;
        return write(m_sender.Input(), &count, sizeof(count)) == sizeof(count);
    }

    bool ReadLine(std::string& line) {
        char c = 0;
        while (read(m_sender.Output(), &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return c == '\n';
    }

    // One event; false when none came within timeoutMs (then timedOut, when
    // given, is set) or it did not decode.
    bool Receive(int timeoutMs, bool* timedOut = nullptr) {
        if (timeoutMs != m_timeoutMs) {
            m_subscriber.set(zmq::sockopt::rcvtimeo, timeoutMs);
            m_timeoutMs = timeoutMs;
        }
        if (!m_subscriber.recv(m_header)) {
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        }
        if (!m_subscriber.recv(m_payload)) {
            return false;
        }
        const std::string_view header(static_cast<const char*>(m_header.data()), m_header.size());
        if (header.substr(0, header.find('\0')) != m_typeName ||
            !m_event.ParseFromArray(m_payload.data(), static_cast<int>(m_payload.size())) ||
            m_event.contributors_size() == 0) {
            return false;
        }
        const auto sequence = static_cast<uint64_t>(m_event.contributors(0).sequence());
        m_dropped += sequence > m_lastSequence + 1 ? sequence - m_lastSequence - 1 : 0;
        if (sequence <= m_lastSequence && m_dropped > 0) {
            // The events of a route come in order: this is one that Settle
            // gave up on, late rather than lost.
            --m_dropped;
        }
        m_lastSequence = std::max(m_lastSequence, sequence);
        ++m_received;
        return true;
    }

    Kind m_kind;
    const std::string m_typeName = qv::EventTypeName<qv::ch::TransformChannelDataEvent>();
    standin::test::HubProcess m_hub;
    std::unique_ptr<standin::test::HubClient> m_hubClient;
    SelfProcess m_sender;
    zmq::context_t m_context;
    zmq::socket_t m_subscriber;
    int m_timeoutMs = -2;
    zmq::message_t m_header;
    zmq::message_t m_payload;
    qv::ch::TransformChannelDataEvent m_event;
    uint64_t m_requested = 0;
    uint64_t m_lastSequence = 0;
    uint64_t m_received = 0;
    uint64_t m_dropped = 0;
};

}  // namespace qv::bench
