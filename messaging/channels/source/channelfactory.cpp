// The channel factory and the table of the 25 channel types.
#include <channels/channelfactory.h>

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <channels/channelobservertemplate.h>
#include <channels/channelproducertemplate.h>
#include <channels/sharedbufferchannelobservertemplate.h>
#include <channels/sharedbufferchannelproducertemplate.h>
#include <channels/sharedbufferdatachanneldata.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv {

namespace {

// Turns a channel descriptor and a role into a typed producer or observer, and received messages
// into typed samples. One process-wide table holds a creator and a deserializer for each
// registered event type; the first factory built fills it. A descriptor has to be in the factory's
// own map before a channel can be made by name. CreateChannel then checks that the pipe for the
// role is there, looks up the creator by the descriptor's type and lets it build the endpoint with
// this factory's context and pipe.
const char* const kUndefined = "undefined";

// The sample and endpoint classes of the channel type of event T.
template <typename T>
struct ChannelClasses {
    using Data = ProtoMessageDataTemplate<T>;
    using Producer = ChannelProducerTemplate<T, Data>;
    using Observer = ChannelObserverTemplate<T, Data>;
};

// Shared buffers: the event only announces a write into shared memory.
template <>
struct ChannelClasses<qv::ch::SharedBufferChannelDataUpdatedEvent> {
    using Event = qv::ch::SharedBufferChannelDataUpdatedEvent;
    using Data = SharedBufferDataChannelData;
    using Producer = SharedBufferChannelProducerTemplate<Event, Data>;
    using Observer = SharedBufferChannelObserverTemplate<Event, Data>;
};

}  // namespace

// --- Registrar ------------------------------------------------------------

void ChannelFactory::Registrar::Register(Creator creator, Deserializer deserializer, const std::string& typeName) {
    {
        std::lock_guard lock(m_mutex);
        // Registering a name again replaces its creator, while the deserializer list below just
        // grows.
        m_creators[typeName] = std::move(creator);
        m_deserializers.push_back(std::move(deserializer));
    }
    LOG_VERBOSE("ChannelFactory Registrar received registration for %s", typeName.c_str());
}

ChannelFactory::Creator ChannelFactory::Registrar::GetCreator(const std::string& typeName) const {
    std::lock_guard lock(m_mutex);
    auto found = m_creators.find(typeName);
    // The creator is returned as a copy, so it runs after the lock is released. An unknown type
    // gives an empty function, which the caller can test.
    return found != m_creators.end() ? found->second : Creator();
}

std::vector<ChannelFactory::Deserializer> ChannelFactory::Registrar::GetDeserializers() const {
    std::lock_guard lock(m_mutex);
    // A copy lets the caller run the deserializers without holding the lock.
    return m_deserializers;
}

std::vector<std::string> ChannelFactory::Registrar::GetTypeNames() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& entry : m_creators) {
        names.push_back(entry.first);
    }
    return names;
}

bool ChannelFactory::Registrar::IsEmpty() const {
    std::lock_guard lock(m_mutex);
    return m_creators.empty();
}

ChannelFactory::Registrar& ChannelFactory::GetRegistrar() {
    // Built on first use, which C++ makes safe between threads, and shared by all factories of the
    // process.
    static Registrar registrar;
    return registrar;
}

// --- Channel types --------------------------------------------------------

template <typename T>
std::unique_ptr<Channel> ChannelFactory::CreateChannelOfType(ChannelDescriptor* descriptor, qv::ch::ChannelRole role) {
    switch (role) {
        case qv::ch::ChannelRole_Producer: {
            auto producer = std::make_unique<typename ChannelClasses<T>::Producer>(m_context, descriptor);
            // The sender is handed over before the producer leaves the factory, since publishing
            // needs one.
            producer->SetEventSender(m_sender);
            return producer;
        }
        case qv::ch::ChannelRole_Observer:
            return std::make_unique<typename ChannelClasses<T>::Observer>(m_context, m_listener, descriptor);
    }
    // Reached only when the role is neither producer nor observer, as both cases return.
    LOG_ERROR("Failed to create channel for %s - invalid channel role", descriptor->GetName().c_str());
    return nullptr;
}

template <typename T>
void ChannelFactory::RegisterChannelType() {
    // The lambda captures nothing and gets the factory as an argument: the table outlives single
    // factories, and each has its own context and pipes.
    Creator creator = [](ChannelFactory* factory, ChannelDescriptor* descriptor, qv::ch::ChannelRole role) {
        return factory->CreateChannelOfType<T>(descriptor, role);
    };
    Deserializer deserializer = [](AMessageContext* context, AChannelMessage* message) -> std::unique_ptr<IData> {
        T event;
        // A null result means "not this type" to DeserializeChannelData, which then tries the next
        // deserializer.
        if (context == nullptr || !context->DecodeMessage(message, &event)) {
            return nullptr;
        }
        return std::make_unique<typename ChannelClasses<T>::Data>(std::move(event));
    };
    // This name is the key that CreateChannel looks up with the descriptor's type, so the two must
    // be spelled the same.
    GetRegistrar().Register(std::move(creator), std::move(deserializer), ChannelTypeName<T>::kValue);
}

// The order matters for DeserializeChannelData, which tries the types in the order they are
// registered here. A type left out can be neither created nor deserialized.
void ChannelFactory::RegisterAllChannelTypes() {
    using namespace qv::ch;
    RegisterChannelType<IntegerChannelDataEvent>();
    RegisterChannelType<TimestampChannelDataEvent>();
    RegisterChannelType<Vec3ChannelDataEvent>();
    RegisterChannelType<QuatChannelDataEvent>();
    RegisterChannelType<TransformChannelDataEvent>();
    RegisterChannelType<IndexedTransformChannelDataEvent>();
    RegisterChannelType<AudioBufferChannelDataEvent>();
    RegisterChannelType<AudioOutputStatusChannelDataEvent>();
    RegisterChannelType<SharedBufferChannelDataUpdatedEvent>();
    RegisterChannelType<HeadTrackingStateDataEvent>();
    RegisterChannelType<GraphicsContractChannelDataEvent>();
    RegisterChannelType<EyeTrackingStateDataEvent>();
    RegisterChannelType<HandTrackingKeypointDataEvent>();
    RegisterChannelType<HandTrackingDataEvent>();
    RegisterChannelType<InputControllerDataEvent>();
    RegisterChannelType<LifecycleDataEvent>();
    RegisterChannelType<FeatureChannelDataEvent>();
    RegisterChannelType<ImageTargetResultDataEvent>();
    RegisterChannelType<RaycastResultsDataEvent>();
    RegisterChannelType<MeshDataEvent>();
    RegisterChannelType<MeshInfoDataEvent>();
    RegisterChannelType<PlaneDataEvent>();
    RegisterChannelType<PcfDataEvent>();
    RegisterChannelType<ControllerSystemStateDataEvent>();
    RegisterChannelType<KeyboardDataEvent>();
}

// --- Factory --------------------------------------------------------------

ChannelFactory::ChannelFactory(AMessageContext* context, AMessagePipeEventSender* sender,
                               AMessagePipeEventListener* listener)
    : m_context(context), m_sender(sender), m_listener(listener) {
    Registrar& registrar = GetRegistrar();
    // Factories may be built on several device threads at once: exactly one
    // fills the table, the others wait for it here.
    std::call_once(registrar.m_filled, [&registrar] {
        // Types registered before the first factory is built keep the table as it is; the built-in
        // list is then not added.
        if (registrar.IsEmpty()) {
            RegisterAllChannelTypes();
        }
    });
}

ChannelFactory::~ChannelFactory() {
    // The map owns its descriptors, both those handed in and those made by
    // CreateChannelDescriptor.
    for (auto& entry : m_descriptors) {
        delete entry.second;
    }
}

// Takes ownership of each descriptor in the list. The first one under a name is kept and later
// ones are dropped. For a list of p1, p1, p2, all named "pose", p1 is stored, its repeat is
// skipped and p2 is deleted.
void ChannelFactory::AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors) {
    for (ChannelDescriptor* descriptor : descriptors) {
        if (descriptor == nullptr) {
            continue;
        }
        auto found = m_descriptors.find(descriptor->GetName());
        if (found == m_descriptors.end()) {
            LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", descriptor->GetName().c_str());
            m_descriptors.emplace(descriptor->GetName(), descriptor);
            continue;
        }
        LOG_VERBOSE("Attempting to add channel descriptor for channel %s which already exists - ignoring this descriptor",
                    descriptor->GetName().c_str());
        // The same pointer may be handed in again; deleting it would leave the map with a dangling
        // entry.
        if (found->second != descriptor) {
            delete descriptor;
        }
    }
    // The caller's list is emptied because its pointers now belong to the map or are already
    // deleted.
    descriptors.clear();
}

ChannelDescriptor* ChannelFactory::CreateChannelDescriptor(const std::string& name, const std::string& typeName,
                                                           const std::string& defaultProducer) {
    auto found = m_descriptors.find(name);
    if (found != m_descriptors.end()) {
        // An existing descriptor is returned unchanged, even when the type or default producer
        // asked for differs from its own.
        return found->second;
    }
    auto* descriptor = new ChannelDescriptor(name, kUndefined, typeName, defaultProducer, false, true);
    m_descriptors.emplace(name, descriptor);
    LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory", name.c_str());
    return descriptor;
}

std::unique_ptr<Channel> ChannelFactory::CreateChannel(const std::string& name, qv::ch::ChannelRole role) {
    auto found = m_descriptors.find(name);
    if (found == m_descriptors.end()) {
        LOG_ERROR("Failed to create channel for %s - undefined channel descriptor", name.c_str());
        return nullptr;
    }
    return CreateChannel(found->second, role);
}

// Works for a descriptor outside the map too; ownership is not taken here.
std::unique_ptr<Channel> ChannelFactory::CreateChannel(ChannelDescriptor* descriptor, qv::ch::ChannelRole role) {
    if (descriptor == nullptr) {
        LOG_ERROR("Failed to create channel - no channel descriptor given");
        return nullptr;
    }
    // A factory may be built with only one of the two pipes. It then serves just the matching role
    // and returns null for the other.
    if (role == qv::ch::ChannelRole_Observer && m_listener == nullptr) {
        LOG_WARNING("Warning: ChannelFactory not configured for Observer production - no listenerPipe available");
        return nullptr;
    }
    if (role == qv::ch::ChannelRole_Producer && m_sender == nullptr) {
        LOG_WARNING("Warning: ChannelFactory not configured for Producer production - no senderPipe available");
        return nullptr;
    }
    Creator creator = GetRegistrar().GetCreator(descriptor->GetType());
    std::unique_ptr<Channel> channel;
    if (creator) {
        // The creator may also return null, so the check below covers both an unknown type and a
        // failed creation.
        channel = creator(this, descriptor, role);
    }
    if (!channel) {
        LOG_ERROR("Failed to create channel - %s", descriptor->GetName().c_str());
    }
    return channel;
}

std::unique_ptr<IData> ChannelFactory::DeserializeChannelData(AChannelMessage* message) {
    // The first deserializer that yields a sample wins. Null is returned when none does, also when
    // the factory has no context.
    for (const Deserializer& deserializer : GetRegistrar().GetDeserializers()) {
        std::unique_ptr<IData> data = deserializer(m_context, message);
        if (data) {
            return data;
        }
    }
    return nullptr;
}

}  // namespace qv
