// RaycastSparseDevice: the collecting and publishing end of the platform's
// raycast queries.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <sparsedevice/sparsedevice.h>

#include "raycast.pb.h"

namespace qv::sd {

class RaycastCommandHandler;

// Keeps, by query handle, the results its handler hands in with AddResult
// and publishes each one once on "RaycastResultsChannel" in the update pass
// that follows; a handle may receive a new result after its last one went
// out. Each update pass first runs the handler's ProcessPendingRequests, so
// results added there go out in the same pass.
//
// Threads: the device thread runs Init, the commands and OnUpdate. AddResult
// may be called from any thread; m_resultMutex guards m_results and is not
// held while the handler runs.
class RaycastSparseDevice : public SparseDevice {
public:
    // Takes handler (null: the kind's default handler, which answers every
    // query as not implemented) under the kind's handler index.
    explicit RaycastSparseDevice(std::unique_ptr<RaycastCommandHandler> handler = nullptr);
    ~RaycastSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnDeviceUnregistered(const std::string& deviceName) override;

    // Stores a copy of result for queryHandle until the next publish; false,
    // logged, when the handle already holds an unpublished result (that one
    // is kept).
    bool AddResult(uint64_t queryHandle, const QVRaycastResult& result);

private:
    RaycastCommandHandler* m_handler = nullptr;  // owned by the handler map
    ChannelProducer* m_resultProducer = nullptr;  // the device's; device thread after Init
    std::mutex m_resultMutex;                     // guards m_results
    std::unordered_map<uint64_t, QVRaycastResult> m_results;
};

}  // namespace qv::sd
