// The transport: sending and receiving groups of shared resources.
#include <resourcesharingservice/transport.h>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

bool SplitResourceName(const std::string& name, std::string* scheme, std::string* path) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) {
        scheme->clear();
        path->clear();
        return false;
    }
    *scheme = name.substr(0, colon);
    *path = name.substr(colon + 1);
    return true;
}

Transport::~Transport() {
    RetireFutures();
}

bool Transport::Init(std::vector<std::unique_ptr<Link>>& links, std::unique_ptr<SerializerBuilder>& builder) {
    for (std::unique_ptr<Link>& link : links) {
        if (link) {
            const std::string scheme = link->GetScheme();
            m_links[scheme] = std::move(link);
        }
    }
    m_builder = std::move(builder);
    return true;
}

bool Transport::Shutdown() {
    RetireFutures();
    m_known.clear();
    m_pending.clear();
    m_rejected.clear();
    m_rejectedOrder.clear();
    for (auto& [uuid, serializer] : m_serializers) {
        serializer->Uninit();
    }
    m_serializers.clear();
    for (auto& [scheme, link] : m_links) {
        if (link) {
            link->Flush();
            link.reset();
        }
    }
    m_builder.reset();
    return true;
}

void Transport::Reject(const Uuid& uuid) {
    if (m_rejected.insert(uuid).second) {
        m_rejectedOrder.push_back(uuid);
        if (m_rejectedOrder.size() > kMaxRejectedResources) {
            m_rejected.erase(m_rejectedOrder.front());
            m_rejectedOrder.pop_front();
        }
    }
    m_known.erase(uuid);
    auto serializer = m_serializers.find(uuid);
    if (serializer != m_serializers.end()) {
        serializer->second->Uninit();
        m_serializers.erase(serializer);
    }
}

void Transport::RetireFutures() {
    for (std::future<qv::rss::SerializationResult>& future : m_futures) {
        if (future.valid()) {
            future.wait();
        }
    }
    m_futures.clear();
}

Link* Transport::FindLink(const std::string& name) {
    if (!SplitResourceName(name, &m_scheme, &m_path)) {
        LOG_ERROR("Transport: no scheme in the name \"%s\"", name.c_str());
        return nullptr;
    }
    auto found = m_links.find(m_scheme);
    if (found == m_links.end() || !found->second) {
        LOG_ERROR("Transport: no link for the scheme \"%s\"", m_scheme.c_str());
        return nullptr;
    }
    return found->second.get();
}

std::shared_ptr<ResourceSerializer> Transport::FindSerializer(std::shared_ptr<SharedResource> resource,
                                                              bool allowFallback) {
    if (!resource) {
        LOG_ERROR("Transport: no resource");
        return {};
    }
    if (!resource->GetConfig().has_serializer()) {
        LOG_ERROR("Failed to find the serialzer config");
        return {};
    }
    const qv::rss::ResourceSerializer description = resource->GetConfig().serializer();
    auto stored = m_serializers.find(resource->GetUuid());
    if (stored != m_serializers.end()) {
        if (stored->second->GetType() == description.type()) {
            return stored->second;
        }
        stored->second->Uninit();
    }
    std::shared_ptr<ResourceSerializer> serializer =
        m_builder ? m_builder->Build(resource, description, allowFallback) : nullptr;
    if (!serializer) {
        LOG_ERROR("Can't build the serialzer");
        return {};
    }
    if (serializer->GetType() != description.type()) {
        qv::rss::ResourceSharingConfig config = resource->GetConfig();
        *config.mutable_serializer() = serializer->GetInfo();
        resource->SetConfig(config);
    }
    m_serializers[resource->GetUuid()] = serializer;
    return serializer;
}

bool Transport::Send(const std::string& name, const std::vector<std::shared_ptr<SharedResource>>& resources) {
    RetireFutures();
    m_items.clear();
    m_items.resize(resources.size());
    Link* link = FindLink(name);
    if (link == nullptr) {
        return false;
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resources[i], true);
        if (!serializer) {
            LOG_ERROR("Unable to find serializer");
            RetireFutures();
            return false;
        }
        SerializedResource& item = m_items[i];
        *item.message.mutable_context() = resources[i]->GetContext();
        m_futures.push_back(serializer->AsyncSerialize(resources[i], &item.message, &item.data, &item.size));
    }
    for (std::future<qv::rss::SerializationResult>& future : m_futures) {
        const qv::rss::SerializationResult result = future.get();
        if (result.result() != qv::rss::RESULT_SUCCESS) {
            LOG_ERROR("Failed to serialize data %d", static_cast<int>(result.result()));
            RetireFutures();
            return false;
        }
    }
    m_futures.clear();
    return link->Send(m_path, m_items);
}

bool Transport::Receive(const std::string& name, std::vector<std::shared_ptr<SharedResource>>* out) {
    RetireFutures();
    m_items.clear();
    m_pending.clear();
    Link* link = FindLink(name);
    if (link == nullptr) {
        return false;
    }
    if (link->Receive(m_path, &m_items)) {
        for (const SerializedResource& item : m_items) {
            const Uuid uuid = UuidFromWords(item.message.uuid_high(), item.message.uuid_low());
            if (m_rejected.count(uuid) != 0) {
                continue;
            }
            auto known = m_known.find(uuid);
            if (known == m_known.end()) {
                if (m_known.size() >= kMaxReceivedResources) {
                    LOG_WARNING("Transport: %zu received resources are kept already, skipping %s", m_known.size(),
                                uuid.ToString().c_str());
                    continue;
                }
                qv::rss::ResourceSharingConfig config;
                *config.mutable_serializer() = item.message.serializer();
                auto resource = std::make_shared<SharedResource>(nullptr, &config, nullptr, &uuid);
                known = m_known.emplace(uuid, std::move(resource)).first;
            }
            const std::shared_ptr<SharedResource>& resource = known->second;
            resource->SetContext(item.message.context());
            std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resource, false);
            if (!serializer) {
                LOG_ERROR("Unable to find serializer");
                RetireFutures();
                return false;
            }
            if (m_pending.emplace(uuid, resource).second) {
                m_futures.push_back(serializer->AsyncDeserialize(item.message, resource, item.data, item.size));
            }
        }
    }
    for (std::future<qv::rss::SerializationResult>& future : m_futures) {
        const qv::rss::SerializationResult result = future.get();
        if (result.result() == qv::rss::RESULT_SUCCESS) {
            continue;
        }
        LOG_ERROR("Failed to deserialize data %d", static_cast<int>(result.result()));
        const Uuid uuid = UuidFromWords(result.uuid_high(), result.uuid_low());
        m_pending.erase(uuid);
        if (result.result() >= qv::rss::RESULT_500) {
            Reject(uuid);
        }
    }
    m_futures.clear();
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (!it->second->IsExpired()) {
            ++it;
            continue;
        }
        auto serializer = m_serializers.find(it->first);
        if (serializer != m_serializers.end()) {
            serializer->second->Uninit();
            m_serializers.erase(serializer);
        }
        it = m_known.erase(it);
    }
    for (auto& [uuid, resource] : m_pending) {
        out->push_back(resource);
    }
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
