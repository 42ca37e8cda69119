// The log-parameter requests of every device: reading the process's logging
// configuration as command-line arguments, and applying such arguments.
#pragma once

namespace qv {
class AMessagePipeRequestReply;
}  // namespace qv

namespace qv::sd {

class GetLogParameters;
class SetLogParameters;

// Answers qv.sd.GetLogParameters on pipe.
bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const GetLogParameters& request);
// Answers qv.sd.SetLogParameters: the arguments are applied to the
// process-wide logger; a refused one is answered with a qv.hvx.Error holding
// the error lines logged meanwhile. Any device thread: concurrent requests
// are serialised, as is every other use of the option parser.
bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const SetLogParameters& request);
// Applies the logging options of an argument vector (argv[0] is skipped) to
// the process-wide logger; false at the first refused value. Options it does
// not know are reported on standard error and passed over. Holds the option
// parser's mutex for the whole parse.
bool ParseLogParameters(int argc, char** argv);

}  // namespace qv::sd
