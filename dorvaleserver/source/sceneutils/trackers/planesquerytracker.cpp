// PlanesQueryTracker: the query it stands for and the handle it is found by.
#include <dorvaleserver/sceneutils/trackers/planesquerytracker.h>

#include <atomic>

#include "planes.pb.h"

namespace qv {
namespace {

// Made on the planes device's thread and read by others.
uint64_t NextPlanesQueryHandle() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace

PlanesQueryTracker::PlanesQueryTracker(const sd::QVPlanesQuery& query, ThreadedWorkQueue* workQueue)
    : m_handle(NextPlanesQueryHandle()),
      m_query(std::make_unique<const sd::QVPlanesQuery>(query)),
      m_workQueue(workQueue) {}

PlanesQueryTracker::~PlanesQueryTracker() = default;

}  // namespace qv
