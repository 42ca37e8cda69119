// Payload bytes of wire messages by way of qv.hvx.Empty.
#include <hubstandin/rawpayload.h>

#include "hvx.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>

namespace standin {

bool ReadRawPayload(qv::AMessageContext& context, qv::AMessage& message, std::string& payload) {
    // The context decodes only into a message of the wire message's own type.
    const std::string typeName = message.GetTypeName();
    qv::hvx::Empty carrier;
    message.SetTypeName(carrier.GetTypeName());
    const bool decoded = context.DecodeMessage(&message, &carrier);
    message.SetTypeName(typeName);
    if (!decoded) {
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

}  // namespace standin
