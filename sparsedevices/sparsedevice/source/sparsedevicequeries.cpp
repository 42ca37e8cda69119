// SparseDevice: queries of the hub's directory, request/reply clients to
// other devices, hello events and statistics.
#include <sparsedevice/sparsedevice.h>

#include "channels.pb.h"
#include "hvx.pb.h"

#include <string>

#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <channels/channelproducer.h>
#include <messaging/messageutils.h>
#include <sparsedevice/sparsedevicestats.h>

namespace qv::sd {

namespace {

// Asks the hub, through m_hubClient, which devices and channels exist, and turns the replies into
// names, info messages or request/reply clients to other devices. The way to a client leads from a
// channel name to the name of a providing device, then to its address, and last to the message
// context's pipe provider. Failed exchanges are logged and end in an empty result, false or null,
// so a caller of a name lookup cannot tell a failure from nothing found. The hello events and
// statistics at the end are sent from the update pass, and IsHubGone tells when statistics are
// pointless.
constexpr int kChannelMappingTries = 5;

// The device's own hello: 67 characters, nothing compares them.
constexpr const char* kDeviceHelloText = "Hello from a sparse device: it is alive, registered and running now";
// The length leaves out the terminating null, and an edit of the text that changes it stops the
// build.
static_assert(std::char_traits<char>::length(kDeviceHelloText) == 67);

}  // namespace

std::vector<std::string> SparseDevice::FindDevicesOfType(SparseDeviceType type) {
    hvx::GetDevicesOfType request;
    request.set_device_type(SparseDeviceTypeToString(type));
    hvx::GetDevicesOfType_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get device list");
        return {};
    }
    // The names are copied into the result, since the reply lives only as long as this call.
    return {reply.device_names().begin(), reply.device_names().end()};
}

std::vector<std::string> SparseDevice::FindChannelsOfType(const std::string& type, bool flag) {
    hvx::GetChannelsOfType request;
    request.set_channel_type(type);
    request.set_flag(flag);
    hvx::GetChannelsOfType_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get channel list");
        return {};
    }
    return {reply.channel_names().begin(), reply.channel_names().end()};
}

// Fetches the whole info of one device and picks the names here: flag chooses the observer
// channels when true and the producer channels when false, and filter is a plain, case-sensitive
// substring. With the filter "cam", "front_cam" stays (found at position 6) and "audio" goes; an
// empty filter keeps all names.
std::vector<std::string> SparseDevice::FindDeviceChannels(const std::string& deviceName, bool flag,
                                                          const std::string& filter) {
    hvx::GetDeviceInfo request;
    request.set_device_name(deviceName);
    hvx::GetDeviceInfo_Reply reply;
    hvx::GetDeviceInfo_Error error;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, error, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get device info.");
        return {};
    }
    // The exchange can succeed and still carry the hub's refusal, so the error message is looked
    // at separately from the return value.
    if (error.has_error()) {
        LOG_ERROR("Failed to get device info %s", error.error().c_str());
        return {};
    }
    const hvx::DeviceInfo& info = reply.device_info();
    // An answer about some other device counts as no answer, and unlike the failures above it is
    // not logged.
    if (info.device_name() != deviceName) {
        return {};
    }
    const auto& names = flag ? info.observer_channels() : info.producer_channels();
    std::vector<std::string> result;
    for (const std::string& name : names) {
        if (name.find(filter) != std::string::npos) {
            result.push_back(name);
        }
    }
    return result;
}

// The reply is filled in place and is meaningful only when this returns true; a failed exchange
// and a refusal by the hub both give false.
bool SparseDevice::GetDeviceInfo(const std::string& deviceName, hvx::GetDeviceInfo_Reply& reply) {
    hvx::GetDeviceInfo request;
    request.set_device_name(deviceName);
    hvx::GetDeviceInfo_Error error;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, error, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get device info for %s", deviceName.c_str());
        return false;
    }
    if (error.has_error()) {
        LOG_ERROR("Failed to get device info for %s, %s", deviceName.c_str(), error.error().c_str());
        return false;
    }
    return true;
}

bool SparseDevice::GetDeviceInfos(hvx::GetDeviceInfos_Reply& reply) {
    if (!MessageUtils::SendReceive(m_hubClient, hvx::GetDeviceInfos(), reply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get device infos");
        return false;
    }
    return true;
}

namespace {

// Up to five tries of the mapping query, one after the other.
bool QueryChannelMappings(AMessagePipeRequestReply* hubClient, const std::string& channelName, int64_t timeoutMs,
                          hvx::GetChannelMappings_Reply& reply) {
    // The tries follow each other without a pause, and each gets the full timeout. With a timeout
    // of 1000 ms, a hub that never answers can hold the caller for about 5 seconds before false
    // comes back.
    for (int attempt = 0; attempt < kChannelMappingTries; ++attempt) {
        LOG_INFO("%s: Starting channel request...", channelName.c_str());
        // The request names no channel: the reply holds the mappings of the hub as a whole, and
        // the callers search them. channelName serves the log lines only.
        if (MessageUtils::SendReceive(hubClient, hvx::GetChannelMappings(), reply, timeoutMs)) {
            LOG_INFO("%s: Finished channel request...", channelName.c_str());
            return true;
        }
        LOG_INFO("%s: Retrying...", channelName.c_str());
    }
    LOG_ERROR("Failed to get channel mapping for %s", channelName.c_str());
    return false;
}

}  // namespace

std::string SparseDevice::GetChannelProviderDeviceName(const std::string& channelName) {
    hvx::GetChannelMappings_Reply reply;
    if (!QueryChannelMappings(m_hubClient, channelName, m_hubTimeouts.channelMappingMs, reply)) {
        return {};
    }
    // The first mapping of the channel wins, so with several providers the order of the hub's
    // reply decides.
    for (const hvx::DeviceAndChannel& mapping : reply.mappings()) {
        if (mapping.channel_name() == channelName) {
            LOG_VERBOSE("Attempting to retrieve pipe for %s", mapping.device_name().c_str());
            return mapping.device_name();
        }
    }
    LOG_VERBOSE("No producer for channel %s", channelName.c_str());
    return {};
}

// The order of priorityDevices outranks the order of the reply, which is why the devices form the
// outer loop. If none of them provides the channel, another provider is taken. With an empty list
// the loop never runs and the result is empty even for a channel that has providers, so the caller
// must use GetChannelProviderDeviceName then.
std::string SparseDevice::GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                                 const std::vector<std::string>& priorityDevices) {
    hvx::GetChannelMappings_Reply reply;
    if (!QueryChannelMappings(m_hubClient, channelName, m_hubTimeouts.channelMappingMs, reply)) {
        return {};
    }
    const std::string* fallback = nullptr;
    for (const std::string& device : priorityDevices) {
        for (const hvx::DeviceAndChannel& mapping : reply.mappings()) {
            if (mapping.channel_name() != channelName) {
                continue;
            }
            if (mapping.device_name() == device) {
                LOG_VERBOSE("Attempting to retrieve pipe for %s", mapping.device_name().c_str());
                return mapping.device_name();
            }
            // Overwritten at each provider that does not match, so the last one in the reply
            // remains. For providers C, B, D of the channel, the priorities {A, B} return B in the
            // second round, while {A} alone ends with D. The pointer refers into reply and is
            // valid only while that is alive and unchanged.
            fallback = &mapping.device_name();
        }
    }
    if (fallback != nullptr) {
        return *fallback;
    }
    LOG_VERBOSE("No producer for channel %s", channelName.c_str());
    return {};
}

AMessagePipeRequestReply* SparseDevice::GetChannelProviderDeviceRequestReplyPipe(
    const std::string& channelName, const std::vector<std::string>& priorityDevices, const std::string& pipeName) {
    // An empty priority list has to take the plain lookup, because the lookup by priority finds
    // nothing without one.
    const std::string device = priorityDevices.empty()
                                   ? GetChannelProviderDeviceName(channelName)
                                   : GetChannelProviderDeviceNameByPriority(channelName, priorityDevices);
    if (device.empty()) {
        LOG_VERBOSE("no req/rep pipe for %s", channelName.c_str());
        return nullptr;
    }
    return GetDeviceRequestReplyPipe(device, pipeName);
}

// Only the address comes from the hub; the client itself is made by the method below. Null means
// that either step failed, so callers must check before use.
AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                  const std::string& pipeName) {
    LOG_VERBOSE("Attempting to retrieve pipe address for %s", deviceName.c_str());
    hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply reply;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR("Failed to get the address of %s from the HVX", deviceName.c_str());
        return nullptr;
    }
    return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), pipeName);
}

AMessagePipeRequestReply* SparseDevice::GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                             const std::string& address,
                                                                             const std::string& pipeName) {
    // Without a message context there is no pipe provider to ask, and the null client then takes
    // the same failure path as a provider that returns none. deviceName plays no part in the
    // choice of client and appears only in the log.
    AMessagePipeRequestReply* client =
        m_messageContext != nullptr
            ? m_messageContext->GetPipeProvider()->GetRequestReplyClient(MessageAddress::FromString(address), pipeName)
            : nullptr;
    if (client == nullptr) {
        LOG_ERROR("Failed to create device request reply pipe");
        return nullptr;
    }
    LOG_VERBOSE("Sparse Device Address for %s [%s]: %s", deviceName.c_str(),
                m_registryName.empty() ? "host" : m_registryName.c_str(), client->GetAddress().ToString().c_str());
    return client;
}

// The producers come first and the device's own hello last. The first producer that fails ends the
// round, so the producers after it and the device itself send no hello until a later call.
bool SparseDevice::SendHelloEvents() {
    ScopedTimer timer(kStatSendHelloEvents, &m_stats);
    for (auto& [name, producer] : m_producerChannels) {
        if (!producer->SendHello()) {
            return false;
        }
    }
    ch::HelloDataEvent hello;
    hello.set_text(kDeviceHelloText);
    hello.set_device_id(GetDeviceId());
    return MessageUtils::SendEvent(m_dataEventSender, 0, "", hello, kWaitForeverMs);
}

// Two signs count: the flag set when the hub announces its stop or is reported lost, and the
// connection's own finding that the server is lost. A device without a hub client, or whose client
// has no context, goes by the flag alone.
bool SparseDevice::IsHubGone() const {
    const AMessageContext* context = m_hubClient != nullptr ? m_hubClient->GetMessageContext() : nullptr;
    return m_hubStopping.load() || (context != nullptr && context->IsServerLost());
}

// Returns nothing, so a failure here does not change the result of the update pass that called it.
void SparseDevice::ConditionallySendStatsUpdate() {
    // A hub that stops, or was found lost, gets no statistics.
    if (!m_statsEnabled || IsHubGone()) {
        return;
    }
    LOG_TRACE("SparseDevice::SendStatsUpdate");
    hvx::SparseDeviceStatsUpdate request;
    request.set_device_id(GetDeviceId());
    request.set_device_name(GetInfo().name);
    m_stats.FillStatsCollection(*request.mutable_stats());
    hvx::SparseDeviceStatsUpdate_Reply reply;
    hvx::SparseDeviceStatsUpdate_Error error;
    if (!MessageUtils::SendReceive(m_hubClient, request, reply, error, m_hubTimeouts.exchangeMs)) {
        // The loss of the hub, which ended the wait, is said once by the
        // heartbeat watch, not once per device.
        if (!IsHubGone()) {
            LOG_ERROR("Failed to send stats update");
        }
        return;
    }
    // A refusal by the hub switches the updates off, whereas a failed exchange above leaves them
    // on, and the next interval tries again.
    if (error.has_error()) {
        LOG_ERROR("Received stats error from server: %s. Disabling automatic stats updates...",
                  error.error().c_str());
        m_statsEnabled = false;
    }
}

}  // namespace qv::sd
