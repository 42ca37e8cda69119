// MeshingSparseDevice: channels, the two request queues and their polling.
#include <meshingsparsedevice/meshingsparsedevice.h>

#include <algorithm>

#include <devicekind/kindchannels.h>
#include <devicekind/kinddeviceevents.h>
#include <logging/logger.h>
#include <meshingsparsedevice/meshingcommandhandler.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {

namespace {

// Holds the queued mesh requests and advances them on each update pass. Init looks up the two
// producer channels by the property names below and passes them to the serializer, which publishes
// the results itself; the device only learns from a poll whether to keep the pair. The two queues
// are separate from end to end, so the same handles may wait in both.
constexpr const char* kMeshInfoChannelProperty = "MeshInfoDataChannel";
constexpr const char* kMeshChannelProperty = "MeshDataChannel";

// Polls every pair once, keeping (in order) those still pending.
template <typename Poll>
void PollQueue(std::vector<MeshingSparseDevice::Request>& queue, Poll poll) {
    // The predicate runs exactly once per element. That matters because a poll has effects: it may
    // publish a result, and a second call for the same pair could publish it again.
    std::erase_if(queue, [&poll](const MeshingSparseDevice::Request& request) {
        return poll(request.first, request.second) != MeshingSerializer::kPending;
    });
}

}  // namespace

MeshingSparseDevice::MeshingSparseDevice(std::unique_ptr<MeshingCommandHandler> handler,
                                         std::unique_ptr<MeshingSerializer> serializer)
    : SparseDevice(SparseDeviceType::Meshing),
      m_serializer(serializer ? std::move(serializer) : std::make_unique<MeshingSerializer>()) {
    SetKindCommandHandler(std::move(handler));
}

MeshingSparseDevice::~MeshingSparseDevice() = default;

// Stops at the first failure, so the serializer gets its producers only when both channels exist.
bool MeshingSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    auto* meshInfo = FindProducerChannel<ch::MeshInfoDataEvent>(*this, kMeshInfoChannelProperty,
                                                                "Failed to find mesh info data channel property %s");
    if (meshInfo == nullptr) {
        return false;
    }
    auto* mesh = FindProducerChannel<ch::MeshDataEvent>(*this, kMeshChannelProperty,
                                                        "Failed to find mesh data channel property %s");
    if (mesh == nullptr) {
        return false;
    }
    LOG_VERBOSE("Found mesh data channel!");
    return m_serializer->Init(meshInfo, mesh);
}

// Mesh information is polled first and its lock released before the mesh queue is locked. A mesh
// request added during a mesh information poll is therefore polled within the same pass.
bool MeshingSparseDevice::OnUpdate() {
    {
        std::lock_guard lock(m_meshInfoMutex);
        PollQueue(m_meshInfoRequests, [this](uint64_t client, uint64_t request) {
            return m_serializer->PollForMeshInfo(client, request);
        });
    }
    {
        std::lock_guard lock(m_meshMutex);
        PollQueue(m_meshRequests,
                  [this](uint64_t client, uint64_t request) { return m_serializer->PollForMesh(client, request); });
    }
    return true;
}

void MeshingSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
    NotifyShimUnregistered(*this, deviceName);
}

void MeshingSparseDevice::AddMeshInfoRequest(uint64_t clientHandle, uint64_t requestHandle) {
    std::lock_guard lock(m_meshInfoMutex);
    m_meshInfoRequests.emplace_back(clientHandle, requestHandle);
}

void MeshingSparseDevice::AddMeshRequest(uint64_t clientHandle, uint64_t requestHandle) {
    std::lock_guard lock(m_meshMutex);
    m_meshRequests.emplace_back(clientHandle, requestHandle);
}

// Returns a copy made under the lock, so the caller can walk it while the queue changes; it may be
// out of date by then.
std::vector<MeshingSparseDevice::Request> MeshingSparseDevice::GetMeshInfoRequests() {
    std::lock_guard lock(m_meshInfoMutex);
    return m_meshInfoRequests;
}

std::vector<MeshingSparseDevice::Request> MeshingSparseDevice::GetMeshRequests() {
    std::lock_guard lock(m_meshMutex);
    return m_meshRequests;
}

}  // namespace qv::sd
