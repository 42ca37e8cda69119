// Helpers of the utils tests: a private HOME per test process, unique names,
// log capture and child processes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <systemcalls/owneddescriptor.h>

namespace qv::test {

// The temporary home directory of this test process (HOME is set to it
// before the first test runs and removed at exit).
const std::string& TestHome();
// TestHome() + ".config/qvhvx/".
std::string TestConfigDirectory();

// prefix + "." + pid + "." + a counter: unique across parallel test processes.
std::string UniqueName(const std::string& prefix);

// Runs body in a forked child and returns its exit code (-1 when it did not
// exit normally). The child ends with _exit, so no test machinery runs there.
int RunInChild(const std::function<int()>& body);

// Records every log record of level error or warning while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Texts() const;
    // Records whose text contains the fragment.
    int Count(const std::string& fragment) const;
    size_t Size() const;
    void Clear();

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

// A pipe for ordering steps between a parent and a forked child.
class Signal {
public:
    Signal();
    void Notify();  // writes one byte
    bool Wait();    // reads one byte; false at end of file
private:
    OwnedDescriptor m_read;
    OwnedDescriptor m_write;
};

}  // namespace qv::test
