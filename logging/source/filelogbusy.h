// The per-thread busy flag of the file sinks: while a thread is inside a file
// sink, records it logs (the sink's own messages) skip every file sink, so
// they reach the console only and the sink never waits for its own mutex.
#pragma once

namespace qv {

// Sets the calling thread's flag for its lifetime and then restores it.
class FileLogBusyScope {
public:
    FileLogBusyScope();
    ~FileLogBusyScope();
    FileLogBusyScope(const FileLogBusyScope&) = delete;
    FileLogBusyScope& operator=(const FileLogBusyScope&) = delete;

    static bool IsBusy();

private:
    bool m_previous;
};

}  // namespace qv
