// PlanesSparseDevice: the channel, the active queries and their polling.
#include <planessparsedevice/planessparsedevice.h>

#include <vector>

#include <devicekind/kindchannels.h>
#include <devicekind/kinddeviceevents.h>
#include <logging/logger.h>
#include <planessparsedevice/planescommandhandler.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {

namespace {

// Keeps the active plane queries by handle and polls the serializer for each of them on every
// update pass while a tracker is set. AddActiveQuery puts a query in; it stays until a poll
// returns something other than pending, or until a pass finds no tracker. Init must first find the
// data channel and give its producer to the serializer, which is the one that can publish planes.
// The query map is shared under m_queryMutex, and polling works on a copy of it.
constexpr const char* kPlanesChannelProperty = "PlanesDataChannel";

unsigned long long Ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

}  // namespace

// A null serializer is replaced by the default one, so m_serializer can be used without a check
// from here on.
PlanesSparseDevice::PlanesSparseDevice(std::unique_ptr<PlanesCommandHandler> handler,
                                       std::unique_ptr<PlanesSerializer> serializer)
    : SparseDevice(SparseDeviceType::Planes),
      m_serializer(serializer ? std::move(serializer) : std::make_unique<PlanesSerializer>()),
      m_lastFinishTime(std::chrono::steady_clock::now()) {
    SetKindCommandHandler(std::move(handler));
}

PlanesSparseDevice::~PlanesSparseDevice() = default;

bool PlanesSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    auto* producer = FindProducerChannel<ch::PlaneDataEvent>(*this, kPlanesChannelProperty,
                                                             "Failed to find planes data channel property %s");
    if (producer == nullptr) {
        return false;
    }
    // The serializer comes last because it needs the producer found above; if it refuses, the
    // device's start fails too.
    if (!m_serializer->Init(producer)) {
        LOG_ERROR("Failed to initialize planes serializer");
        return false;
    }
    return true;
}

bool PlanesSparseDevice::OnUpdate() {
    if (GetTrackerHandle() == kNoTracker) {
        // Queries do not outlive their tracker.
        ClearActiveQueries();
        return true;
    }
    std::vector<uint64_t> finished;
    // GetActiveQueries returns a copy made under the lock, so the mutex is free while the
    // serializer runs and the loop is not disturbed by changes to the map. A query added meanwhile
    // is first polled in the next pass. The copy is a std::map, hence polling goes in ascending
    // handle order.
    for (const auto& [handle, query] : GetActiveQueries()) {
        LOG_VERBOSE("Polling planes request handle: [%llu], maxResults %u", Ull(handle), query.maxResults);
        uint32_t count = 0;
        const int result = m_serializer->PollForPlanes(GetTrackerHandle(), handle, query, count);
        if (result == PlanesSerializer::kPending) {
            continue;
        }
        // Failed queries are listed as well as finished ones, so a failure is not polled again.
        finished.push_back(handle);
        if (result != PlanesSerializer::kFinished) {
            continue;  // the serializer reported the failure
        }
        DebugLogQueryAndResult(query, result, count);
        const auto now = std::chrono::steady_clock::now();
        LOG_VERBOSE("Finishing planes request [%llu]", Ull(handle));
        LOG_VERBOSE("Number of planes: %u", count);
        LOG_VERBOSE("Request elapsed time: %llu s",
                    static_cast<unsigned long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(now - m_lastFinishTime).count()));
        m_lastFinishTime = now;
    }
    // Each removal takes the mutex for itself. Erasing a handle that is already gone does nothing.
    for (uint64_t handle : finished) {
        LOG_VERBOSE("Deleting planes request [%llu]", Ull(handle));
        RemoveActiveQuery(handle);
    }
    return true;
}

void PlanesSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
    NotifyShimUnregistered(*this, deviceName);
}

bool PlanesSparseDevice::AddActiveQuery(uint64_t handle, const PlanesQueryRecord& query) {
    if (handle == kInvalidQueryHandle) {
        LOG_ERROR("Failed to add planes request, invalid handle.");
        return false;
    }
    // Held through the log line as well, since that reads the map's size.
    std::lock_guard lock(m_queryMutex);
    // try_emplace leaves an existing entry untouched, so a duplicate handle keeps its first query
    // and the caller gets false.
    if (!m_activeQueries.try_emplace(handle, query).second) {
        LOG_ERROR("Failed to add planes request, handle already in the map.");
        return false;
    }
    LOG_VERBOSE("Adding new planes request [%llu] - activeQuery.size: %zu", Ull(handle), m_activeQueries.size());
    return true;
}

void PlanesSparseDevice::RemoveActiveQuery(uint64_t handle) {
    std::lock_guard lock(m_queryMutex);
    m_activeQueries.erase(handle);
}

void PlanesSparseDevice::ClearActiveQueries() {
    std::lock_guard lock(m_queryMutex);
    m_activeQueries.clear();
}

std::map<uint64_t, PlanesQueryRecord> PlanesSparseDevice::GetActiveQueries() {
    std::lock_guard lock(m_queryMutex);
    return m_activeQueries;
}

void PlanesSparseDevice::DebugLogQueryAndResult(const PlanesQueryRecord& query, int result, uint32_t count) const {
    LOG_VERBOSE("%s", DescribePlanesQueryResult(query, result, count).c_str());
}

}  // namespace qv::sd
