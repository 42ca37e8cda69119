// ProcessRunState: the pipes of a started child and the threads that read its
// output.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <systemcalls/owneddescriptor.h>
#include <utils/processresult.h>

namespace qv {

// Owns the read ends of the child's output pipes (one monitor thread each)
// and the write end of its input pipe. The monitors block in poll and read
// until the end of the pipe or until StopMonitors, which drains what is
// already waiting before they end. Used from the owning Process's thread.
class ProcessRunState {
public:
    // An empty descriptor is absent. The monitors start here when
    // captureOutput, each owning its pipe's read end.
    ProcessRunState(bool captureOutput, OwnedDescriptor outputFd, OwnedDescriptor errorFd, OwnedDescriptor inputFd);
    ~ProcessRunState();
    ProcessRunState(const ProcessRunState&) = delete;
    ProcessRunState& operator=(const ProcessRunState&) = delete;

    void StopMonitors();
    // Stops the monitors, then copies both collected texts into result.
    void CollectOutput(ProcessResult& result);
    // Hands the input pipe's write end to the caller; empty when there is none
    // or it was already taken.
    OwnedDescriptor TakeInputFd();

private:
    // Owns the pipe's read end until the end of its thread.
    void MonitorStandardStream(OwnedDescriptor pipe, std::string& text);

    std::atomic<bool> m_stop{false};
    // An eventfd written once by StopMonitors; it wakes both monitors.
    OwnedDescriptor m_stopEvent;
    OwnedDescriptor m_inputFd;
    std::unique_ptr<std::thread> m_outputMonitor;
    std::unique_ptr<std::thread> m_errorMonitor;
    std::string m_outputText;
    std::string m_errorText;
};

}  // namespace qv
