// PlanesSparseDevice: the simulated planes service: one planes tracker and
// the planes queries begun with it, answered later on the "Planes" channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sparsedevice/sparsedevice.h>

#include <planessparsedevice/planesqueryrecord.h>
#include <planessparsedevice/planesserializer.h>

namespace qv::sd {

class PlanesCommandHandler;

// A scheduler: the command handler sets the tracker handle and adds queries
// by handle; every update pass polls each active query once through the
// serializer (in ascending handle order) and drops those whose poll did not
// answer pending. Without a tracker the queries are dropped unpolled. The
// plane finding itself is the server's.
//
// Threads: commands and OnUpdate run on the device thread; the tracker
// handle is atomic, m_queryMutex guards m_activeQueries. OnUpdate polls a
// copy of the queries without holding the mutex, so a poll may add or remove
// queries (an added one is first polled in the next pass).
class PlanesSparseDevice : public SparseDevice {
public:
    // No tracker.
    static constexpr int64_t kNoTracker = -1;
    // Never a query's handle (the refused-query handle of the replies).
    static constexpr uint64_t kInvalidQueryHandle = ~uint64_t{0};

    // Takes handler and serializer (null: the kind's defaults) and owns both.
    explicit PlanesSparseDevice(std::unique_ptr<PlanesCommandHandler> handler = nullptr,
                                std::unique_ptr<PlanesSerializer> serializer = nullptr);
    ~PlanesSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnDeviceUnregistered(const std::string& deviceName) override;

    void SetTrackerHandle(int64_t handle) { m_trackerHandle.store(handle); }
    int64_t GetTrackerHandle() const { return m_trackerHandle.load(); }

    // Keeps a copy of query under handle; false, logged, for a handle already
    // active (the first query stays) or the invalid handle.
    bool AddActiveQuery(uint64_t handle, const PlanesQueryRecord& query);
    void RemoveActiveQuery(uint64_t handle);
    void ClearActiveQueries();
    std::map<uint64_t, PlanesQueryRecord> GetActiveQueries();

    // Logs DescribePlanesQueryResult at verbose level.
    void DebugLogQueryAndResult(const PlanesQueryRecord& query, int result, uint32_t count) const;

private:
    std::unique_ptr<PlanesSerializer> m_serializer;
    std::atomic<int64_t> m_trackerHandle{kNoTracker};
    std::mutex m_queryMutex;  // guards m_activeQueries
    std::map<uint64_t, PlanesQueryRecord> m_activeQueries;
    // When the last query finished successfully (or the device was made);
    // device thread.
    std::chrono::steady_clock::time_point m_lastFinishTime;
};

}  // namespace qv::sd
