// SparseDevice: construction, connection to the hub and registration,
// finishing and undoing the initialisation, and the configuration listener.
#include <sparsedevice/sparsedevice.h>
#include <sparsedevice/updaterate.h>

#include <algorithm>
#include <cmath>

#include "hvxevents.pb.h"

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <channels/channelfactory.h>
#include <channels/channelobserver.h>
#include <channels/channelproducer.h>
#include <messaging/eventdispatcher.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>
#include <sparsedevice/rawsparsedeviceeventsender.h>
#include <sparsedevice/sparsedeviceapplication.h>
#include <sparsedevice/sparsedevicecommandhandler.h>
#include <utils/serverregistry.h>
#include <utils/testpoint.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "hubgonelog.h"
#include "monotonicclock.h"

namespace qv::sd {

namespace {

// SetupComms puts this before the device name to form the address of the device's own
// request/reply server: a device named "pad" answers at "sparseDevice.pad".
constexpr const char* kRequestReplyPipePrefix = "sparseDevice.";
// The hub event listener subscribes with this prefix, once its address is known.
constexpr const char* kHubEventPrefix = "qv.hvx";

// A setting record may lack its value (an empty setting made by a reader);
// the message form requires one, so such a setting travels as the empty
// variant.
void CompleteSetting(cfg::ConfigurationSetting& setting) { setting.mutable_value(); }

}  // namespace

// All three time marks start at the moment of construction rather than at zero, so the first
// intervals measured from them are not as long as the clock's whole reading. The generic command
// handler is installed here too, and a later SetCommandHandler call with the same index replaces
// it.
SparseDevice::SparseDevice(SparseDeviceType type) : ASparseDevice(type) {
    const int64_t now = MonotonicNowNs();
    m_lastUpdateNs = now;
    m_lastStatsNs = now;
    m_lastHelloNs = now;
    SetCommandHandler(kGenericCommandHandlerIndex, std::make_unique<SparseDeviceCommandHandler>());
    m_rawEventSender = std::make_shared<RawSparseDeviceEventSender>(this);
}

// The order matters. Uninit still sends through m_hubClient and needs the members below it, so the
// handlers, the client pipe and the raw event sender go only after it returns.
SparseDevice::~SparseDevice() {
    // Listeners that copies of the configuration state still carry must not
    // reach the device any more.
    m_configurationListenerToken.reset();
    // Named with its class because an override in a derived class can't run any more at this
    // point. If Uninit already ran, the state is kStateNotRegistered and this returns at once.
    SparseDevice::Uninit();
    m_commandHandlers.clear();
    // The client pipe survives Uninit, so that a device can be initialised again; it is given back
    // to its provider only here.
    if (m_messageContext != nullptr && m_messageContext->GetPipeProvider() != nullptr && m_hubClient != nullptr) {
        m_messageContext->GetPipeProvider()->DisposePipe(m_hubClient);
        m_hubClient = nullptr;
    }
    m_rawEventSender.reset();
}

// A null handler removes the entry at the index, any other replaces it. The handler gets its
// device here, but its pipe and its place in the command index only in SetupCommandHandlers, which
// SetupComms calls after registration.
void SparseDevice::SetCommandHandler(int32_t index, std::unique_ptr<ASparseDeviceCommandHandler> handler) {
    if (!handler) {
        m_commandHandlers.erase(index);
        return;
    }
    handler->SetDevice(this);
    m_commandHandlers[index] = std::move(handler);
}

// Takes over the manifest entry, connects and registers through SetupComms, then makes the
// channels. It leaves the device in kStateRegistered; FinishInitialization must follow to make it
// run. The calling thread becomes the device thread that OnDeviceThread compares with.
bool SparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    m_deviceThread = std::this_thread::get_id();
    // On re-initialisation the device passes its own entry: nothing to copy,
    // and its configuration listener is already in place.
    const bool ownEntry = &data == &m_manifestData;
    if (!ownEntry) {
        m_manifestData = data;
    }
    // Cleared first, so that a call without an application doesn't keep the one of an earlier
    // Init. The ids are zeroed below for the same reason, and SetupComms then falls back to the
    // message manager's hub address.
    m_application = nullptr;
    m_failureSaidByApplication = false;
    SparseDeviceInfo& info = GetInfo();
    info.applicationId = 0;
    info.shimApplicationId = 0;
    if (application != nullptr) {
        m_application = application;
        const ManifestProcessor::ApplicationData& applicationData = application->GetApplicationData();
        m_applicationName = applicationData.name;
        m_applicationLabel = applicationData.label;
        m_noAutoMapping = applicationData.noAutoMapping;
        // Either the type given at construction or the manifest's text makes the device a shim.
        // Just one of the two ids is filled in, the other stays 0, and both travel in the
        // registration.
        if (info.type == SparseDeviceType::Shim || m_manifestData.deviceType == "Shim") {
            info.shimApplicationId = application->GetApplicationId();
        } else {
            info.applicationId = application->GetApplicationId();
        }
    }
    info.name = m_manifestData.deviceName;
    // An entry with deviceName "pad" and no label is shown as "pad".
    info.label = m_manifestData.deviceLabel.empty() ? m_manifestData.deviceName : m_manifestData.deviceLabel;

    // Copying a new entry replaced the configuration state, so the listener has to be added to the
    // new one. For the device's own entry it is added only if no token exists yet.
    if (!ownEntry || !m_configurationListenerToken) {
        RegisterConfigurationListener();
    }

    // The name keys the device's pipes: an empty one is the application's own
    // hub client, which a failed device would take down with its own.
    if (info.name.empty()) {
        LOG_ERROR("SparseDevice::Init failed, the device has no name");
        return false;
    }
    if (!SetupComms()) {
        // A lost or stopping hub is said once, by the application; so is a
        // name another application holds (its line here is detail).
        if (!IsHubGone()) {
            LOG_ERROR_UNLESS_SAID(IsFailureSaidByApplication(), "Failed to setup communication channels");
        }
        return false;
    }
    // Zero, a negative number or NaN in the manifest fails this comparison and leaves the current
    // rate as it is.
    if (m_manifestData.updateHertz > 0.0f) {
        LOG_VERBOSE("Setting update hertz from Device Manifest - %f", static_cast<double>(m_manifestData.updateHertz));
        SetUpdateHertz(m_manifestData.updateHertz);
    }
    m_registryName = ServerRegistry::Get().GetSenderName();
    if (!m_channelFactory) {
        return false;
    }
    // The entry keeps its descriptors; the factory gets copies of its own,
    // after the hub's (UpdateKnownChannels), so a name the hub knows keeps
    // the hub's description.
    std::vector<ChannelDescriptor*> descriptors;
    descriptors.reserve(m_manifestData.customChannels.size());
    for (const ChannelDescriptor& descriptor : m_manifestData.customChannels) {
        descriptors.push_back(new ChannelDescriptor(descriptor));
    }
    m_channelFactory->AddChannelDescriptors(descriptors);

    // The channels are made by name, so this has to come after the factory received both the hub's
    // descriptors and the manifest's.
    for (const std::string& name : m_manifestData.producerChannelNames) {
        MakeProducerChannel(name);
    }
    for (const std::string& name : m_manifestData.observerChannelNames) {
        MakeObserverChannel(name);
    }
    // Handlers that came in through SetCommandHandler have their device already; this fills in
    // only those that don't.
    for (auto& [index, handler] : m_commandHandlers) {
        if (handler->GetDevice() == nullptr) {
            handler->SetDevice(this);
        }
    }
    return true;
}

// Builds the connection in steps that depend on each other: the client pipe asks the hub for the
// addresses of its two event streams, the device opens its own server, and registration then
// announces that server to the hub. The state changes only after registration succeeded, so a
// failure before that leaves Uninit with nothing to unregister.
bool SparseDevice::SetupComms() {
    // A device that is still registered keeps its pipes, factory and device id; only Uninit makes
    // a new connection possible.
    if (m_state == kStateRegistered || m_state == kStateRunning) {
        return true;
    }
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    m_messageManager = &manager;
    // The hub of the application's start: looked up again, the address
    // could name another hub (or none) once that one died.
    SparseDeviceApplication* application = m_application.load();
    AMessageContext* applicationHub = application != nullptr ? application->GetHubContext() : nullptr;
    const MessageAddress hubAddress =
        applicationHub != nullptr ? applicationHub->GetServerAddress() : manager.GetServerAddress();
    LOG_VERBOSE("HVX address is %s", hubAddress.ToString().c_str());
    m_messageContext = applicationHub != nullptr ? applicationHub : manager.GetMessageContext(hubAddress);
    if (m_messageContext == nullptr) {
        LOG_ERROR("Failed to get the message context for %s", hubAddress.ToString().c_str());
        return false;
    }
    AMessagePipeProvider* provider = m_messageContext->GetPipeProvider();
    const std::string& deviceName = GetInfo().name;
    const MessageAddress& contextAddress = m_messageContext->GetServerAddress();

    // The pipe is keyed by the device name, which is why Init refuses an empty one before coming
    // here.
    m_hubClient = provider->GetRequestReplyClient(contextAddress, deviceName);
    if (m_hubClient == nullptr) {
        LOG_ERROR("Failed to get request reply client for HVX connection");
        return false;
    }
    ReachTestPoint("start.device-connecting");

    hvx::GetServerEventAddress_Reply eventAddress;
    if (!MessageUtils::SendReceive(m_hubClient, hvx::GetServerEventAddress(), eventAddress,
                                   m_hubTimeouts.exchangeMs)) {
        LOG_ERROR_UNLESS_HUB_GONE("Failed to get server event address");
        return false;
    }
    m_hubEventListener =
        provider->GetEventListener(MessageAddress::FromString(eventAddress.address()), deviceName, true);
    if (m_hubEventListener == nullptr) {
        LOG_ERROR("Failed to get event listener for address @ %s", eventAddress.address().c_str());
        return false;
    }
    m_hubEventListener->Subscribe(kHubEventPrefix);

    hvx::GetServerDataEventBroadcastAddress_Reply broadcastAddress;
    if (!MessageUtils::SendReceive(m_hubClient, hvx::GetServerDataEventBroadcastAddress(), broadcastAddress,
                                   m_hubTimeouts.exchangeMs)) {
        LOG_ERROR_UNLESS_HUB_GONE("Failed to get server data event broadcast address");
        return false;
    }
    m_dataEventListener =
        provider->GetEventListener(MessageAddress::FromString(broadcastAddress.address()), deviceName, true);
    if (m_dataEventListener == nullptr) {
        LOG_ERROR("Failed to get event listener for address @ %s", broadcastAddress.address().c_str());
        return false;
    }

    // Same kind and address as the hub's context, with a pipe name of the device's own. The server
    // must exist before the registration, which sends its address.
    const MessageAddress pipeAddress(contextAddress.kind, contextAddress.address, kRequestReplyPipePrefix + deviceName);
    m_requestReplyServer = provider->GetRequestReplyServer(pipeAddress, "");
    if (m_requestReplyServer == nullptr) {
        LOG_ERROR("Failed to create device request reply pipe");
        return false;
    }

    if (!SendRegisterDeviceMessage(provider)) {
        return false;
    }
    m_state = kStateRegistered;
    ReachTestPoint("start.device-registered");
    // Needs m_requestReplyServer, which each handler receives as its pipe.
    SetupCommandHandlers();

    if (!m_eventDispatcher) {
        m_eventDispatcher = std::make_unique<EventDispatcher>(m_messageContext);
    }
    // Both handlers capture this; Uninit destroys the dispatcher, and the destructor runs Uninit,
    // so they don't outlive the device.
    m_eventDispatcher->RegisterHandler(hvx::DeviceUnregisteredEvent::default_instance().GetTypeName(),
                                       [this](AMessage* event) { return OnDeviceUnregisteredEvent(event); });
    m_eventDispatcher->RegisterHandler(hvx::ServerStoppingEvent::default_instance().GetTypeName(),
                                       [this](AMessage* event) { return OnServerStopping(event); });

    // Comes after registration because m_dataEventSender is made there, from an address the hub
    // hands out only for a registered device id.
    m_channelFactory = std::make_unique<ChannelFactory>(m_messageContext, m_dataEventSender, m_dataEventListener);
    UpdateKnownChannels();
    return true;
}

// Two exchanges: the first describes the device and brings back its id, the second uses that id to
// ask where the device should publish its data events. An id of 0 counts as a failed registration.
bool SparseDevice::SendRegisterDeviceMessage(AMessagePipeProvider* provider) {
    if (m_hubClient == nullptr || m_dataEventListener == nullptr || m_requestReplyServer == nullptr) {
        LOG_ERROR("Failed to send register device message, SparseDevice must call Init() before sending "
                  "RegisterDevice message");
        return false;
    }
    const SparseDeviceInfo& info = GetInfo();
    hvx::RegisterSparseDevice request;
    descriptors::data::SparseDeviceDescription* description = request.mutable_description();
    description->set_device_name(info.name);
    description->set_device_label(info.label);
    description->set_device_type(SparseDeviceTypeToString(info.type));
    description->set_application_id(info.applicationId);
    description->set_shim_application_id(info.shimApplicationId);
    request.set_address(m_requestReplyServer->GetAddress().ToString());

    hvx::RegisterSparseDevice_Reply reply;
    if (!ExchangeRegistration(request, reply)) {
        return false;
    }
    SetDeviceId(reply.device_id());
    if (reply.device_id() == 0) {
        return false;
    }
    m_statsEnabled = reply.automatic_stats_collection();

    hvx::CreateServerDataEventListenerAddress listenerRequest;
    listenerRequest.set_device_id(GetDeviceId());
    hvx::CreateServerDataEventListenerAddress_Reply listenerReply;
    if (!MessageUtils::SendReceive(m_hubClient, listenerRequest, listenerReply, m_hubTimeouts.exchangeMs)) {
        LOG_ERROR_UNLESS_HUB_GONE("Failed to get server data event listener address");
        return false;
    }
    // The device binds its publisher to the address the hub chose, and the
    // hub connects to it.
    m_dataEventSender = provider->GetEventSender(MessageAddress::FromString(listenerReply.address()), "", false);
    if (m_dataEventSender == nullptr) {
        LOG_ERROR("Failed to get data event sender for address @ %s", listenerReply.address().c_str());
        return false;
    }
    return true;
}

void SparseDevice::SetupCommandHandlers() {
    for (auto& [index, handler] : m_commandHandlers) {
        handler->SetPipe(m_requestReplyServer);
        handler->RegisterHandlers(m_commandIndex);
    }
}

// Registers the channels with the hub, then reports the device as initialised. If the channel
// message fails, the state stays kStateRegistered, so Uninit still unregisters the device.
bool SparseDevice::FinishInitialization() {
    ReachTestPoint("start.device-finishing");
    // Only a device that Init connected and registered may run.
    if (m_state != kStateRegistered) {
        LOG_ERROR("Failed to finish initialization, the device is not registered with the Halvex (state %d)",
                  m_state.load());
        return false;
    }
    // The application's switch wins over the manifest: with m_noAutoMapping set, the result is
    // false even if the entry asks for automapping.
    const bool automap = m_noAutoMapping ? false : m_manifestData.automapProducerChannels;
    if (!SendRegisterDeviceChannelsMessage(automap)) {
        return false;
    }
    m_state = kStateRunning;
    SendReportInitializedMessage();
    return true;
}

// Undoes Init and may be called repeatedly: the state is set to kStateNotRegistered at the end,
// and a further call returns early. A failed unregistration is only logged, and the local clean-up
// goes on regardless.
void SparseDevice::Uninit() {
    LOG_VERBOSE("SparseDevice::Uninitialize: %s", GetInfo().name.c_str());
    const int32_t state = m_state;
    if (state == kStateNotRegistered) {
        return;
    }
    if (state == kStateRegistered || state == kStateRunning) {
        LOG_VERBOSE("Sparse Device Uninitialization. Sending Unregistration message.");
        // The last statistics have to go out before the unregistration, and are skipped when the
        // hub is stopping.
        if (!m_hubStopping) {
            ConditionallySendStatsUpdate();
        }
        hvx::UnregisterSparseDevice request;
        request.set_device_id(GetDeviceId());
        request.set_device_name(GetInfo().name);
        hvx::UnregisterSparseDevice_Reply reply;
        if (m_hubStopping) {
            // The hub is going away: do not wait for it.
            MessageUtils::SendReceive(m_hubClient, request, reply, 1);
        } else if (!MessageUtils::SendReceive(m_hubClient, request, reply, m_hubTimeouts.exchangeMs)) {
            LOG_ERROR_UNLESS_HUB_GONE("Failed to unregister sparse device from Halvex");
        }
    } else {
        LOG_VERBOSE("Sparse Device Uninitialization. Skipping Unregistration step.");
    }

    // The channels point at the factory's descriptors: they go first.
    ClearChannels();
    CollectObserverChannels();
    m_channelFactory.reset();
    m_eventDispatcher.reset();
    if (m_hubEventListener != nullptr) {
        // Throws away events that are still queued, so that they aren't taken for events of a
        // later registration. The time-out of 0 ends the loop as soon as nothing is waiting; each
        // received event belongs to the caller and is deleted.
        while (AMessage* event = m_hubEventListener->ReceiveNext(0, nullptr)) {
            delete event;
        }
    }
    m_state = kStateNotRegistered;
    LOG_VERBOSE("Sparse Device has been uninitialized.");
}

void SparseDevice::SetUpdateHertz(float hertz) {
    // The rate divides the pass period here and in the application's loop.
    if (!std::isfinite(hertz)) {
        LOG_WARNING("Refusing update rate %f of %s", static_cast<double>(hertz), GetInfo().name.c_str());
        return;
    }
    m_updateHertz = std::clamp(hertz, kMinUpdateHertz, kMaxUpdateHertz);
}

void SparseDevice::RequestApplicationRefresh() {
    // Loaded once into a local, so that the pointer tested is the pointer used even if Init clears
    // the member meanwhile.
    if (SparseDeviceApplication* application = m_application.load()) {
        application->RequestRefresh();
    }
}

// Only sets a flag; the registration and the pipes stay as they are, so Resume has nothing to
// rebuild.
bool SparseDevice::Suspend() {
    m_suspended = true;
    return true;
}

bool SparseDevice::Resume() {
    m_suspended = false;
    return true;
}

// The listener holds only a weak reference to the token. Assigning a new token here, or resetting
// it in the destructor, expires the old one, and a listener still carried by some copy of the
// state then does nothing.
void SparseDevice::RegisterConfigurationListener() {
    m_configurationListenerToken = std::make_shared<bool>(true);
    std::weak_ptr<bool> token = m_configurationListenerToken;
    m_manifestData.configurationState.AddChangeListener([this, token](const std::string& settingName) {
        if (token.lock()) {
            OnConfigurationSettingChanged(settingName);
        }
    });
}

// Sends one event that names the changed setting and also carries the complete current list. A
// setting that can no longer be found in the state is reported as removed instead.
void SparseDevice::OnConfigurationSettingChanged(const std::string& settingName) {
    const cfg::ConfigurationState& state = m_manifestData.configurationState;
    ConfigurationChangedEvent event;
    cfg::ConfigurationSetting changed;
    if (state.CopySetting(settingName, changed)) {
        CompleteSetting(changed);
        *event.add_changed_settings() = changed;
    } else {
        cfg::ConfigurationSetting* removed = event.add_removed_settings();
        removed->set_name(settingName);
        // A removed setting has no value left, but the message form requires one, so 0 stands in;
        // only the name carries meaning.
        removed->mutable_value()->set_int_value(0);
    }
    // CopySettings returns copies, so completing and moving them here leaves the device's own
    // state untouched.
    for (cfg::ConfigurationSetting& setting : state.CopySettings()) {
        CompleteSetting(setting);
        *event.add_settings() = std::move(setting);
    }
    if (m_rawEventSender) {
        m_rawEventSender->Send(event);
    }
    // Asked for after the event was sent; without an application this does nothing.
    RequestApplicationRefresh();
    OnConfigurationChanged();
}

// Compares with the thread that last called Init, so the answer changes if the device is
// initialised again from another thread.
bool SparseDevice::OnDeviceThread() const { return std::this_thread::get_id() == m_deviceThread.load(); }

}  // namespace qv::sd
