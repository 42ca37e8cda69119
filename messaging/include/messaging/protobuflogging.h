// Routes the protobuf library's own log messages to the process logger, so
// that its complaints (a parse that misses required fields, for one) reach
// the log sinks at verbose level instead of standard error.
#pragma once

namespace qv {

// Replaces protobuf's log handler for the whole process; call once at
// start-up, before threads that parse messages run (protobuf's handler
// pointer is not synchronised). Calling it again changes nothing. Messages
// arrive under the channel "protobuf": fatal ones at error level (protobuf
// aborts after them), all others at verbose level.
void InstallProtobufLogHandler();

}  // namespace qv
