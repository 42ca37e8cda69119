// PlanesQueryTracker: one planes query of the platform API, kept from its
// begin until its results have been collected.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace sd {
class QVPlanesQuery;
}

class ThreadedWorkQueue;

// Made and owned by the TrackerManager (at most kMaxPlanesQueryTrackers at a
// time) and found again by its handle. The query is copied and never changes,
// so any thread may read it. The plane finding it submits to the work queue
// comes with the planes device.
class PlanesQueryTracker {
public:
    // workQueue is the manager's planes queue (not owned).
    PlanesQueryTracker(const sd::QVPlanesQuery& query, ThreadedWorkQueue* workQueue);
    ~PlanesQueryTracker();
    PlanesQueryTracker(const PlanesQueryTracker&) = delete;
    PlanesQueryTracker& operator=(const PlanesQueryTracker&) = delete;

    // From a process-wide counter starting at 1.
    uint64_t GetHandle() const { return m_handle; }
    const sd::QVPlanesQuery& GetQuery() const { return *m_query; }
    ThreadedWorkQueue* GetWorkQueue() const { return m_workQueue; }

private:
    const uint64_t m_handle;
    const std::unique_ptr<const sd::QVPlanesQuery> m_query;
    ThreadedWorkQueue* const m_workQueue;  // not owned
};

}  // namespace qv
