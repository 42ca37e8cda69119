// ProcessRunState: the pipes of a started child and the threads that read its
// output.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <utils/processresult.h>

namespace qv {

// Owns the read ends of the child's output pipes (one monitor thread each)
// and the write end of its input pipe. The monitors block in poll and read
// until the end of the pipe or until StopMonitors, which drains what is
// already waiting before they end. Used from the owning Process's thread.
class ProcessRunState {
public:
    // A descriptor of -1 is absent. The monitors start here when captureOutput.
    ProcessRunState(bool captureOutput, int outputFd, int errorFd, int inputFd);
    ~ProcessRunState();
    ProcessRunState(const ProcessRunState&) = delete;
    ProcessRunState& operator=(const ProcessRunState&) = delete;

    void StopMonitors();
    // Stops the monitors, then copies both collected texts into result.
    void CollectOutput(ProcessResult& result);
    // Hands the input pipe's write end to the caller; -1 when there is none or
    // it was already taken.
    int TakeInputFd();

private:
    void MonitorStandardStream(int fd, std::string& text);

    std::atomic<bool> m_stop{false};
    // An eventfd written once by StopMonitors; it wakes both monitors.
    int m_stopEvent = -1;
    int m_inputFd = -1;
    std::unique_ptr<std::thread> m_outputMonitor;
    std::unique_ptr<std::thread> m_errorMonitor;
    std::string m_outputText;
    std::string m_errorText;
};

}  // namespace qv
