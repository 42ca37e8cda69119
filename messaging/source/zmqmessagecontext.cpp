// The message context: protocol messages to and from wire payloads, and
// polling many readers at once.
#include "zmqmessagingimpl.h"

#include <google/protobuf/message_lite.h>

#include <logging/logger.h>

namespace qv {

AMessageContext::~AMessageContext() = default;

void AMessageContext::SetPipeProvider(std::unique_ptr<AMessagePipeProvider> pipeProvider) {
    m_pipeProvider = std::move(pipeProvider);
}

ZMQMessageContext::ZMQMessageContext(const MessageAddress& serverAddress, zmq::context_t& zmqContext)
    : AMessageContext(serverAddress), m_zmqContext(zmqContext) {
    SetPipeProvider(std::make_unique<ZMQMessagePipeProvider>(this));
}

// The base deletes the provider, closing every socket of this address while
// the ZeroMQ context is still there.
ZMQMessageContext::~ZMQMessageContext() = default;

bool ZMQMessageContext::DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite* protoMessage) {
    if (wireMessage == nullptr || protoMessage == nullptr) {
        return false;
    }
    const ZMQPayload* payload = GetZmqPayload(wireMessage);
    if (payload == nullptr || wireMessage->GetTypeName() != protoMessage->GetTypeName()) {
        return false;
    }
    const zmq::message_t& frame = payload->GetPayload();
    if (frame.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    return protoMessage->ParseFromArray(frame.data(), static_cast<int>(frame.size()));
}

bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite* protoMessage, AMessage* wireMessage) {
    ZMQPayload* payload = GetZmqPayload(wireMessage);
    if (wireMessage == nullptr || payload == nullptr) {
        LOG_ERROR("wireMessage is null");
        return false;
    }
    if (protoMessage == nullptr) {
        LOG_ERROR("protoMessage is null");
        return false;
    }
    if (!protoMessage->IsInitialized()) {
        LOG_ERROR("protoMessage '%s' is not initialized", protoMessage->GetTypeName().c_str());
        return false;
    }
    const size_t size = protoMessage->ByteSizeLong();
    if (size > static_cast<size_t>(INT32_MAX)) {
        LOG_ERROR("protoMessage '%s' is too large to encode (%zu bytes)", protoMessage->GetTypeName().c_str(), size);
        return false;
    }
    zmq::message_t frame(size);
    if (!protoMessage->SerializeToArray(frame.data(), static_cast<int>(size))) {
        return false;
    }
    payload->GetPayload() = std::move(frame);
    return true;
}

bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received,
                                    int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    received.clear();

    std::vector<zmq_pollitem_t> items;
    std::vector<AMessageReader*> polled;
    items.reserve(readers.size());
    polled.reserve(readers.size());
    for (AMessageReader* reader : readers) {
        auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        if (pipe == nullptr) {
            LOG_WARNING("Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
            continue;
        }
        void* socket = pipe->GetSocket().handle();
        bool seen = false;
        for (const zmq_pollitem_t& item : items) {
            seen = seen || item.socket == socket;
        }
        if (seen) {
            continue;
        }
        items.push_back(zmq_pollitem_t{socket, 0, ZMQ_POLLIN, 0});
        polled.push_back(reader);
    }
    if (items.empty()) {
        return false;
    }

    if (zmq_poll(items.data(), static_cast<int>(items.size()), ToPollTimeout(timeoutMs)) < 0) {
        LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        while (AMessage* message = polled[i]->ReceiveNext(0, nullptr)) {
            received.emplace_back(polled[i], message);
        }
    }
    return true;
}

}  // namespace qv
