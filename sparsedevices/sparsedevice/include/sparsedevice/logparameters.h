// The log-parameter requests of every device: reading the process's logging
// configuration as command-line arguments, and applying such arguments.
#pragma once

namespace qv {
class AMessage;
class AMessagePipeRequestReply;
}  // namespace qv

namespace qv::sd {

// Answers qv.sd.GetLogParameters on pipe; the request stays the caller's.
bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, AMessage* request);
// Answers qv.sd.SetLogParameters: the arguments are applied to the
// process-wide logger; a refused one is answered with a qv.hvx.Error holding
// the error lines logged meanwhile. Any device thread: concurrent requests
// are serialised, as is every other use of the option parser.
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, AMessage* request);
// Applies the logging options of an argument vector (argv[0] is skipped) to
// the process-wide logger; false at the first refused value. Options it does
// not know are reported on standard error and passed over. Holds the option
// parser's mutex for the whole parse.
bool ParseLogParameters(int argc, char** argv);

}  // namespace qv::sd
