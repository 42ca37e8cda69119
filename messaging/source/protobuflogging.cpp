// The protobuf log handler that forwards to the process logger.
#include <messaging/protobuflogging.h>

#include <string>

#include <google/protobuf/stubs/logging.h>

#include <logging/logger.h>

namespace qv {

namespace {

void ForwardProtobufLog(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message)
{
    // A fatal record ends the process right after this handler returns, so it
    // must not be hidden at verbose level.
    const int ourLevel = level == google::protobuf::LOGLEVEL_FATAL ? kLogError : kLogVerbose;
    if (Logger::Get().GetVerbosity() < ourLevel) {
        return;
    }
    Log(false, "protobuf", filename != nullptr ? filename : "", line, "protobuf", ourLevel, "%s", message.c_str());
}

}  // namespace

void InstallProtobufLogHandler()
{
    google::protobuf::SetLogHandler(&ForwardProtobufLog);
}

}  // namespace qv
