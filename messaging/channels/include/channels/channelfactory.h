// Creates channel endpoints by channel type name from the descriptors a
// device knows, and the process-wide table of channel types behind it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.pb.h"

namespace qv {

class AChannelMessage;
class AMessageContext;
class AMessagePipeEventListener;
class AMessagePipeEventSender;
class Channel;
class ChannelDescriptor;
class IData;

// One factory per sparse device, used only on the device's thread. The
// factory owns its descriptors; the endpoints it creates belong to the
// caller and must not outlive the factory (they point at its descriptors).
class ChannelFactory {
public:
    using Creator = std::function<std::unique_ptr<Channel>(ChannelFactory*, ChannelDescriptor*, qv::ch::ChannelRole)>;
    // A new sample for a message of the deserializer's type, else empty.
    using Deserializer = std::function<std::unique_ptr<IData>(AMessageContext*, AChannelMessage*)>;

    // The channel types of the process, keyed by channel type name. Filled
    // once, by the first factory, whichever thread builds it; every access is
    // locked, so factories may be built and used on several threads.
    class Registrar {
    public:
        // Replaces an earlier creator of the name; the deserializer is
        // appended even then.
        void Register(Creator creator, Deserializer deserializer, const std::string& typeName);
        // Empty when the name is not registered.
        Creator GetCreator(const std::string& typeName) const;
        // In registration order.
        std::vector<Deserializer> GetDeserializers() const;
        // The registered channel type names, sorted.
        std::vector<std::string> GetTypeNames() const;

    private:
        friend class ChannelFactory;
        bool IsEmpty() const;

        mutable std::mutex m_mutex;
        std::once_flag m_filled;
        std::map<std::string, Creator> m_creators;
        std::vector<Deserializer> m_deserializers;
    };

    // No pointer is owned; either pipe may be null, and then no endpoint of
    // that role can be created. Fills the registrar on first use.
    ChannelFactory(AMessageContext* context, AMessagePipeEventSender* sender, AMessagePipeEventListener* listener);
    ~ChannelFactory();
    ChannelFactory(const ChannelFactory&) = delete;
    ChannelFactory& operator=(const ChannelFactory&) = delete;

    // Takes ownership of every descriptor and empties the vector. The first
    // descriptor of a name wins; later ones of that name are deleted.
    void AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors);
    // The descriptor of the name, created (label "undefined", not resizable,
    // user visible) when there is none. An existing descriptor is returned
    // as it is, whatever its type. Owned by the factory.
    ChannelDescriptor* CreateChannelDescriptor(const std::string& name, const std::string& typeName,
                                               const std::string& defaultProducer);
    // A new endpoint of the named channel's type; empty, after an error line,
    // when the name, the type or the role is unknown or the pipe of the role
    // is missing.
    std::unique_ptr<Channel> CreateChannel(const std::string& name, qv::ch::ChannelRole role);
    std::unique_ptr<Channel> CreateChannel(ChannelDescriptor* descriptor, qv::ch::ChannelRole role);
    // A new sample for a received channel message of any registered type;
    // empty when no type decodes it.
    std::unique_ptr<IData> DeserializeChannelData(AChannelMessage* message);

    static Registrar& GetRegistrar();

    // The endpoint of event type T for the role; reached through the
    // registrar's creators.
    template <typename T>
    std::unique_ptr<Channel> CreateChannelOfType(ChannelDescriptor* descriptor, qv::ch::ChannelRole role);
    // Registers the channel type of event T under its channel type name.
    template <typename T>
    static void RegisterChannelType();

private:
    static void RegisterAllChannelTypes();

    std::map<std::string, ChannelDescriptor*> m_descriptors;
    AMessageContext* m_context;
    AMessagePipeEventSender* m_sender;
    AMessagePipeEventListener* m_listener;
};

}  // namespace qv
