// Stream-style logging: a record emitted when the statement ends, and CHECK.
#pragma once

#include <ostream>
#include <sstream>

#include <logging/logger.h>

namespace qv {

// Collects the text; its destructor emits exactly one record, also when
// nothing was inserted.
class LogBuffer : public std::stringbuf {
public:
    LogBuffer(bool force, const char* channel, const char* file, int line, const char* function, int level)
        : force(force), channel(channel), file(file), line(line), function(function), level(level) {}
    ~LogBuffer() override;

    bool force;
    const char* channel;
    const char* file;
    int line;
    const char* function;
    int level;
};

class LogStream : public std::ostream {
public:
    LogStream(bool force, const char* channel, const char* file, int line, const char* function, int level)
        : std::ostream(nullptr), m_buffer(force, channel, file, line, function, level) {
        rdbuf(&m_buffer);
    }

private:
    LogBuffer m_buffer;
};

}  // namespace qv

// Logs "**** CHECK FAILED (aborting) **** " at FATAL level, which aborts.
#define CHECK(condition)                                                                                  \
    do {                                                                                                  \
        if (!(condition) && ::qv::Logger::GetProcessVerbosity() >= ::qv::kLogFatal) {                   \
            static constexpr auto qvCheckFunction_ = ::qv::logdetail::CleanFunctionName(QV_PRETTY_FUNCTION); \
            ::qv::LogStream(false, "", __FILE__, __LINE__, qvCheckFunction_.text, ::qv::kLogFatal)        \
                << "**** CHECK FAILED (aborting) **** ";                                                 \
        }                                                                                                 \
    } while (0)
