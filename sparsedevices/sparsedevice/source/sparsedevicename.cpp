// SparseDevice: claiming the device's name at the hub when another
// application holds it.
#include <sparsedevice/sparsedevice.h>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <chrono>
#include <thread>

#include <logging/logger.h>
#include <messaging/messageutils.h>
#include <sparsedevice/sparsedeviceapplication.h>

namespace qv::sd {

namespace {

// How long a device waits for a name that an application with a higher id
// holds while it is still starting. That application gives its names up as
// soon as it meets one this application holds, which takes it the start of
// its remaining devices; an application that never meets one is told apart
// by its report of a finished start, so the bound only ends waits for an
// application that hangs in its start.
constexpr auto kNameWait = std::chrono::seconds(20);
constexpr auto kNameRetryInterval = std::chrono::milliseconds(100);

}  // namespace

bool SparseDevice::ExchangeRegistration(const hvx::RegisterSparseDevice& request,
                                        hvx::RegisterSparseDevice_Reply& reply) {
    const auto deadline = std::chrono::steady_clock::now() + kNameWait;
    bool waiting = false;
    for (;;) {
        hvx::Error refusal;
        if (!MessageUtils::SendReceive(m_hubClient, request, reply, refusal, m_hubTimeouts.exchangeMs)) {
            return false;
        }
        if (!refusal.has_error()) {
            return true;
        }
        bool heldByOther = waiting;
        if (!IsNameWorthWaitingFor(request.description().device_name(), deadline, heldByOther)) {
            // A name another application holds is said once, by the
            // application, for all its devices.
            SparseDeviceApplication* application = m_application.load();
            const bool said = heldByOther && application != nullptr;
            m_failureSaidByApplication = said;
            LOG_ERROR_UNLESS_SAID(said, "got protocol error from %s: %s", request.GetTypeName().c_str(),
                                  refusal.error().c_str());
            if (said) {
                application->NoteHeldDeviceName(request.description().device_name());
            }
            return false;
        }
        if (!waiting) {
            LOG_INFO("%s; that application started after this one and gives it up when it meets one of this "
                     "application's names, waiting for it",
                     refusal.error().c_str());
            waiting = true;
        }
        std::this_thread::sleep_for(kNameRetryInterval);
    }
}

bool SparseDevice::IsNameWorthWaitingFor(const std::string& deviceName,
                                         std::chrono::steady_clock::time_point deadline, bool& outHeldByOther) {
    const SparseDeviceInfo& info = GetInfo();
    const uint32_t ownId = info.applicationId != 0 ? info.applicationId : info.shimApplicationId;
    SparseDeviceApplication* application = m_application.load();
    // A device outside an application has no id to order claims by.
    if (ownId == 0 || application == nullptr || application->IsStopRequested()) {
        return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        LOG_ERROR("Gave up waiting for the device name %s", deviceName.c_str());
        return false;
    }
    hvx::GetDeviceInfo deviceRequest;
    deviceRequest.set_device_name(deviceName);
    hvx::GetDeviceInfo_Reply device;
    hvx::GetDeviceInfo_Error unknown;
    if (!MessageUtils::SendReceive(m_hubClient, deviceRequest, device, unknown, m_hubTimeouts.exchangeMs)) {
        return false;
    }
    if (unknown.has_error()) {
        return true;  // gone meanwhile: the next try takes it
    }
    const hvx::DeviceInfo& holder = device.device_info();
    const uint32_t holderId = holder.application_id() != 0 ? holder.application_id() : holder.shim_application_id();
    outHeldByOther = holderId != ownId;
    // Of two applications that meet, the one with the lower id keeps its
    // names; the other gives up, whichever of its names it met first.
    if (holderId == 0 || holderId <= ownId) {
        return false;
    }
    hvx::GetDeviceApplicationInfos_Reply applications;
    if (!MessageUtils::SendReceive(m_hubClient, hvx::GetDeviceApplicationInfos(), applications,
                                   m_hubTimeouts.exchangeMs)) {
        return false;
    }
    for (const hvx::DeviceApplicationInfo& entry : applications.application_infos()) {
        if (entry.application_id() == holderId) {
            // One that finished its start met none of this application's
            // names and keeps them all.
            return !entry.initialized();
        }
    }
    return true;  // ended meanwhile
}

}  // namespace qv::sd
