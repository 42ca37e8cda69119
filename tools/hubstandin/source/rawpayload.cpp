// Payload bytes of wire messages by way of qv.hvx.Empty.
#include <hubstandin/rawpayload.h>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>

namespace standin {

namespace {

// The payload of message in a carrier that keeps every field as an unknown
// one.
bool DecodeCarrier(qv::AMessageContext& context, qv::AMessage& message, qv::hvx::Empty& carrier) {
    // The context decodes only into a message of the wire message's own type.
    const std::string typeName = message.GetTypeName();
    message.SetTypeName(carrier.GetTypeName());
    const bool decoded = context.DecodeMessage(&message, &carrier);
    message.SetTypeName(typeName);
    return decoded;
}

}  // namespace

bool ReadRawPayload(qv::AMessageContext& context, qv::AMessage& message, std::string& payload) {
    qv::hvx::Empty carrier;
    if (!DecodeCarrier(context, message, carrier)) {
        return false;
    }
    payload = carrier.SerializeAsString();
    return true;
}

bool WriteRawPayload(qv::AMessageContext& context, const std::string& payload, qv::AMessage& message) {
    qv::hvx::Empty carrier;
    if (!carrier.ParseFromString(payload)) {
        return false;
    }
    return context.EncodeMessage(&carrier, &message);
}

bool CanReadRawPayload(qv::AMessageContext& context, qv::AMessage& message) {
    qv::hvx::Empty carrier;
    return DecodeCarrier(context, message, carrier);
}

}  // namespace standin
