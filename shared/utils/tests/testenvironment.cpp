// The utils tests' private HOME, unique names, log capture and children.
#include "testenvironment.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>
#include <utilstestsupport/privatehome.h>

namespace qv::test {

namespace {

// Sets up what the tests share: a private home, names, children, log capture and signals.
// Initializing this constant registers the home before main runs, and the paths given to tests are
// built on it. LogCapture hands its Sink to the logger and reads back what arrived, under the
// Sink's mutex because records may come from several threads. A Signal must be constructed before
// the fork so that both processes have the same pipe.
[[maybe_unused]] const bool kPrivateHome = AddPrivateHomeEnvironment("qvtesthome");

}  // namespace

const std::string& TestHome() { return PrivateHome(); }

std::string TestConfigDirectory() { return TestHome() + ".config/qvhvx/"; }

std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

int RunInChild(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        int code = body();
        _exit(code);
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    // Only the low 8 bits of an exit code survive, so a body returning 256 would read as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogCapture::Sink : public LogHandler {
public:
    Sink() : LogHandler(nullptr, 9) {}
    void Log(const LogRecord& record) override {
        if (record.level <= kLogWarning) {
            std::lock_guard lock(mutex);
            texts.push_back(record.text);
        }
    }
    mutable std::mutex mutex;
    std::vector<std::string> texts;
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) { Logger::Get().AddHandler(m_sink); }

LogCapture::~LogCapture() { Logger::Get().RemoveHandler(m_sink.get()); }

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard lock(m_sink->mutex);
    return m_sink->texts;
}

int LogCapture::Count(const std::string& fragment) const {
    int count = 0;
    for (const auto& text : Texts()) {
        // Counts records, not occurrences: a text that holds the fragment twice adds 1.
        count += text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

size_t LogCapture::Size() const { return Texts().size(); }

void LogCapture::Clear() {
    std::lock_guard lock(m_sink->mutex);
    m_sink->texts.clear();
}

Signal::Signal() { OpenPipe(0, &m_read, &m_write); }

void Signal::Notify() {
    const char byte = 1;
    RetryInterrupted("write", [&] { return write(m_write.Get(), &byte, 1); });
}

// The byte stays in the pipe until read, so a Notify that comes first is not lost, and each one
// satisfies a single Wait.
bool Signal::Wait() {
    char byte = 0;
    return RetryInterrupted("read", [&] { return read(m_read.Get(), &byte, 1); }).Get() == 1;
}

}  // namespace qv::test
