// RaycastSparseDevice: the result store and its publishing.
#include <raycastsparsedevice/raycastsparsedevice.h>

#include <memory>
#include <utility>

#include <channels/protomessagedatatemplate.h>
#include <devicekind/kindchannels.h>
#include <devicekind/kinddeviceevents.h>
#include <logging/logger.h>
#include <raycastsparsedevice/raycastcommandhandler.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include "channels.pb.h"

namespace qv::sd {

namespace {

// Collects raycast results by query handle and sends them out on the results channel in the update
// pass. A result goes from AddResult into m_results, and OnUpdate copies it into a sample,
// publishes that and empties the map. Init has to find the channel's producer first, or the device
// does not start.
constexpr const char* kResultsChannelProperty = "RaycastResultsChannel";

}  // namespace

RaycastSparseDevice::RaycastSparseDevice(std::unique_ptr<RaycastCommandHandler> handler)
    : SparseDevice(SparseDeviceType::Raycast) {
    // The device's handler map owns the handler; the pointer kept here is what OnUpdate calls on
    // every pass, without a null check.
    m_handler = SetKindCommandHandler(std::move(handler));
}

RaycastSparseDevice::~RaycastSparseDevice() = default;

bool RaycastSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    m_resultProducer = FindUntypedProducerChannel(*this, kResultsChannelProperty,
                                                  "Failed to find Raycast Results channel property %s");
    return m_resultProducer != nullptr;
}

void RaycastSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
    NotifyShimUnregistered(*this, deviceName);
}

bool RaycastSparseDevice::AddResult(uint64_t queryHandle, const QVRaycastResult& result) {
    std::lock_guard lock(m_resultMutex);
    LOG_VERBOSE("Adding result for query handle [ %llu ]", static_cast<unsigned long long>(queryHandle));
    // The first result wins: try_emplace does not overwrite, so a second one for the same handle
    // is refused until OnUpdate has emptied the map.
    if (!m_results.try_emplace(queryHandle, result).second) {
        LOG_ERROR("Raycast Query handle [ %llu ] already exists.", static_cast<unsigned long long>(queryHandle));
        return false;
    }
    return true;
}

bool RaycastSparseDevice::OnUpdate() {
    // Without the result mutex: the handler adds through AddResult.
    m_handler->ProcessPendingRequests();
    // Held from the first publish to the clear, so a result added by another thread waits and
    // lands in the emptied map; if it came in between, clear would drop it unpublished. The map is
    // unordered, so results do not go out in the order they were added.
    std::lock_guard lock(m_resultMutex);
    for (const auto& [handle, result] : m_results) {
        LOG_VERBOSE("Publishing raycast result for query Id [ %llu ]", static_cast<unsigned long long>(handle));
        if (m_resultProducer == nullptr) {
            continue;
        }
        auto sample = std::make_shared<ProtoMessageDataTemplate<ch::RaycastResultsDataEvent>>();
        sample->event.mutable_query_handle()->set_handle(handle);
        *sample->event.mutable_result() = result;
        m_resultProducer->PublishData(std::move(sample));
    }
    // Clearing is what frees the handles for new results.
    m_results.clear();
    return true;
}

}  // namespace qv::sd
