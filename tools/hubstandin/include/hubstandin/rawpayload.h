// Reading and writing the payload bytes of a wire message through the
// transport's public codec, for code that forwards messages it does not
// decode.
#pragma once

#include <string>

namespace qv {
class AMessage;
class AMessageContext;
}  // namespace qv

namespace standin {

// The payload goes through qv.hvx.Empty, which keeps every field as an
// unknown one: bytes of canonical protobuf encoding come out unchanged. Bytes
// that are no protobuf encoding at all cannot be read (false). The message's
// type name is the same afterwards.
bool ReadRawPayload(qv::AMessageContext& context, qv::AMessage& message, std::string& payload);
// Replaces the message's payload; false for bytes that are no protobuf
// encoding. The type name is not touched.
bool WriteRawPayload(qv::AMessageContext& context, const std::string& payload, qv::AMessage& message);
// Whether ReadRawPayload would read the payload: what a relay checks before
// it passes the message on as it came. The message is the same afterwards.
bool CanReadRawPayload(qv::AMessageContext& context, qv::AMessage& message);

}  // namespace standin
