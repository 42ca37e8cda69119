// The transport: sending and receiving groups of shared resources.
#include <resourcesharingservice/transport.h>

#include <chrono>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

// Moves groups of shared resources between their serializers and the link chosen by a name's
// scheme. Send either waits for the payloads and passes them on, or gives the link a FrameInFlight
// that is serialized or written while the caller goes on; Receive turns messages back into
// resources kept by uuid. A FrameInFlight settles with one atomic claim whether it is written in
// place, kept as copies or abandoned. Work still running is tracked in members, which Shutdown and
// the destructor drain.
bool SplitResourceName(const std::string& name, std::string* scheme, std::string* path) {
    // Only the first colon splits: "hvx:a:b" gives scheme "hvx" and path "a:b", and ":x" succeeds
    // with an empty scheme.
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

// Goes on after a failure so that no serialization is still writing into the frame on return. The
// futures are shared, so it may be called again; a frame written in place has none and gives true
// at once.
bool FrameInFlight::WaitSerialized() const {
    bool result = true;
    for (const std::shared_future<qv::rss::SerializationResult>& serialized : this->serialized) {
        const qv::rss::SerializationResult& outcome = serialized.get();
        if (outcome.result() != qv::rss::RESULT_SUCCESS) {
            LOG_ERROR("Failed to serialize data %d", static_cast<int>(outcome.result()));
            result = false;
        }
    }
    return result;
}

// A promise gives out its future once, so both are taken here and shared for repeated waits. The
// promises must be declared before these futures in the class, as members initialize in
// declaration order.
FrameInFlight::FrameInFlight()
    : m_keptDone(m_kept.get_future().share()), m_writtenDone(m_written.get_future().share()) {}

bool FrameInFlight::WriteInPlace(uint8_t* destination) const {
    int claim = kOpen;
    // A failed exchange loads the current claim into the local, while a successful one leaves
    // kOpen there, hence the assignment. A repeated call finds kWriting and writes again.
    if (m_claim.compare_exchange_strong(claim, kWriting)) {
        claim = kWriting;
    }
    bool result = true;
    if (claim == kKept) {
        // ReleaseSurfaces kept copies, or is keeping them on the drawing
        // thread right now.
        m_keptDone.wait();
        // Set before m_kept is fulfilled, so it is final after the wait. If a copy failed, the
        // loop below starts no writes.
        result = m_keptWhole.load();
    } else if (claim != kWriting) {
        LOG_ERROR("WriteInPlace failed, the frame was abandoned");
        return false;
    }
    std::vector<std::future<qv::rss::SerializationResult>> written;
    written.reserve(items.size());
    // Items are packed without gaps: sizes 100 and 50 go to destination + 0 and destination + 100.
    // The destination must hold the sum of the sizes.
    uint64_t offset = 0;
    for (size_t i = 0; result && i < items.size() && i < serializers.size() && i < resources.size(); ++i) {
        written.push_back(serializers[i]->AsyncSerializeInto(resources[i], destination + offset, items[i].size));
        offset += items[i].size;
    }
    // Too few serializers or resources end the loop early, which counts as a failure.
    result = result && written.size() == items.size();
    // Each started write is waited for even after one fails, because it still writes into the
    // destination.
    for (std::future<qv::rss::SerializationResult>& write : written) {
        const qv::rss::SerializationResult outcome = write.get();
        if (outcome.result() != qv::rss::RESULT_SUCCESS) {
            LOG_ERROR("Failed to serialize data in place %d", static_cast<int>(outcome.result()));
            result = false;
        }
    }
    return result;
}

// Closes the frame for the link's side. An unclaimed frame becomes abandoned, a written one wakes
// ReleaseSurfaces, and a kept one is left alone. Call it at most once after writing: fulfilling
// the promise twice throws.
void FrameInFlight::EndWrites() const {
    int claim = kOpen;
    if (!m_claim.compare_exchange_strong(claim, kAbandoned) && claim == kWriting) {
        m_written.set_value();
    }
}

// Returns once the surfaces are no longer needed for this frame: by keeping copies if nobody has
// claimed it, by waiting for EndWrites if it is being written, or by releasing them if it was
// abandoned. A writer that never calls EndWrites blocks this for good. A second call on a kept
// frame does nothing.
void FrameInFlight::ReleaseSurfaces() const {
    int claim = kOpen;
    if (m_claim.compare_exchange_strong(claim, kKept)) {
        bool whole = true;
        for (size_t i = 0; i < serializers.size() && i < resources.size(); ++i) {
            // The call stands before "&& whole" so that a failed copy does not short-circuit the
            // ones after it.
            whole = serializers[i]->KeepSerializeInto(resources[i]) && whole;
        }
        // Must precede set_value, since WriteInPlace reads the flag as soon as its wait ends.
        m_keptWhole.store(whole);
        m_kept.set_value();
    } else if (claim == kWriting) {
        m_writtenDone.wait();
    } else if (claim == kAbandoned) {
        // A serializer may still be reading a surface for the frame given up.
        for (size_t i = 0; i < serializers.size() && i < resources.size(); ++i) {
            serializers[i]->ReleaseSerializeInto(resources[i]);
        }
    }
}

// Only waits for running work; uninitializing the serializers is left to Shutdown.
Transport::~Transport() {
    RetireFutures();
    WaitForReads();
    WaitForDeliveries();
}

// Takes the links over, leaving nulls in the caller's vector. Null links are skipped, and of two
// links with one scheme the later stays. A null builder is accepted, but then FindSerializer can
// build nothing.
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
    // Deliveries read the serializers' payloads: they end first.
    WaitForReads();
    WaitForDeliveries();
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
            // The entry stays in the map with a null link, so a later Send or Receive fails in
            // FindLink.
            link.reset();
        }
    }
    m_builder.reset();
    return true;
}

// Makes Receive ignore this uuid and drops its resource and serializer. The memory is bounded:
// past kMaxRejectedResources the oldest uuid is forgotten and would be accepted again.
void Transport::Reject(const Uuid& uuid) {
    // Queueing only new uuids keeps the set and the queue in step; a duplicate in the queue would
    // later evict a uuid too early.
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
        // Futures whose result was already taken with get are invalid, and waiting on them is
        // undefined.
        if (future.valid()) {
            future.wait();
        }
    }
    m_futures.clear();
}

// Ends the use of surfaces by frames sent in flight: plain serializations are waited for, and
// frames written in place are settled by ReleaseSurfaces. Both lists grow as frames are sent until
// this empties them.
void Transport::WaitForReads() {
    for (const std::shared_future<qv::rss::SerializationResult>& read : m_reads) {
        read.wait();
    }
    m_reads.clear();
    for (const std::shared_ptr<const FrameInFlight>& frame : m_framesInPlace) {
        frame->ReleaseSurfaces();
    }
    m_framesInPlace.clear();
}

void Transport::PruneDeliveries() {
    const auto done = [](const auto& entry) {
        // A zero timeout polls without blocking. Whether the delivery succeeded is not looked at.
        return entry.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    std::erase_if(m_deliveries, done);
    std::erase_if(m_payloadsInUse, done);
}

void Transport::WaitForDeliveries() {
    // The entries in m_payloadsInUse are copies of futures stored here, so waiting on these covers
    // both maps.
    for (const auto& [name, delivery] : m_deliveries) {
        delivery.wait();
    }
    m_deliveries.clear();
    m_payloadsInUse.clear();
}

// Also leaves the parsed parts in m_scheme and m_path; Send and Receive pass m_path to the link
// afterwards. The returned pointer is owned by m_links and ends with Shutdown.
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

// Serializers are cached by resource uuid and reused while their type matches the config; a change
// of type uninitializes the old one and builds another. An empty result means failure.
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
    // After a fallback the config takes the type actually built. If codec was asked for and
    // default was made, the next call compares default with default and reuses it instead of
    // building again.
    if (serializer->GetType() != description.type()) {
        qv::rss::ResourceSharingConfig config = resource->GetConfig();
        *config.mutable_serializer() = serializer->GetInfo();
        resource->SetConfig(config);
    }
    m_serializers[resource->GetUuid()] = serializer;
    return serializer;
}

bool Transport::Send(const std::string& name, const std::vector<std::shared_ptr<SharedResource>>& resources) {
    // Futures left from an earlier call may still refer to m_items, so they end before it is
    // cleared.
    RetireFutures();
    m_items.clear();
    // Sized once up front: the serializations get pointers into the items, which later growth
    // would invalidate.
    m_items.resize(resources.size());
    Link* link = FindLink(name);
    if (link == nullptr) {
        return false;
    }
    std::vector<std::shared_ptr<ResourceSerializer>> serializers;
    serializers.reserve(resources.size());
    for (const std::shared_ptr<SharedResource>& resource : resources) {
        std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resource, true);
        if (!serializer) {
            LOG_ERROR("Unable to find serializer");
            return false;
        }
        serializers.push_back(std::move(serializer));
    }
    PruneDeliveries();
    if (link->TakesFramesInFlight()) {
        return SendInFlight(link, name, resources, serializers);
    }
    // A payload that a delivery still reads is not overwritten under it.
    for (const std::shared_ptr<ResourceSerializer>& serializer : serializers) {
        auto inUse = m_payloadsInUse.find(serializer.get());
        if (inUse != m_payloadsInUse.end()) {
            inUse->second.wait();
        }
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        SerializedResource& item = m_items[i];
        *item.message.mutable_context() = resources[i]->GetContext();
        m_futures.push_back(serializers[i]->AsyncSerialize(resources[i], &item.message, &item.data, &item.size));
    }
    for (std::future<qv::rss::SerializationResult>& future : m_futures) {
        const qv::rss::SerializationResult result = future.get();
        if (result.result() != qv::rss::RESULT_SUCCESS) {
            LOG_ERROR("Failed to serialize data %d", static_cast<int>(result.result()));
            // The remaining serializations still write into m_items, so they end before the
            // failure is returned.
            RetireFutures();
            return false;
        }
    }
    m_futures.clear();
    return link->Send(m_path, m_items);
}

// Allows one undelivered frame per name, and starts none while a serializer's payload is being
// read for another name. True also covers a skipped frame, so callers can't tell it from one that
// was sent.
bool Transport::SendInFlight(Link* link, const std::string& name,
                             const std::vector<std::shared_ptr<SharedResource>>& resources,
                             const std::vector<std::shared_ptr<ResourceSerializer>>& serializers) {
    bool busy = m_deliveries.count(name) != 0;
    for (const std::shared_ptr<ResourceSerializer>& serializer : serializers) {
        busy = busy || m_payloadsInUse.count(serializer.get()) != 0;
    }
    if (busy) {
        // The destination takes frames at its own pace (a device thread at
        // its rate): frames drawn faster are skipped, not queued.
        ++m_skippedFrames;
        // The insert succeeds only for the first skip in a row, so it is logged once. The name
        // stays until a frame gets through, which then starts its downloads at once.
        if (m_drawnAhead.insert(name).second) {
            LOG_VERBOSE("Transport: the frame before is still in flight to \"%s\", skipping frames", name.c_str());
        }
        return true;
    }
    // Frames drawn faster than the link takes them have their downloads
    // start at once, beside the link's wait for the memory; frames the link
    // takes as they come are read from the surface only by the write, one
    // pass over the frame instead of two.
    const auto start = m_drawnAhead.erase(name) != 0 ? ResourceSerializer::PrepareStart::kAtOnce
                                                     : ResourceSerializer::PrepareStart::kWhenWritten;
    auto frame = std::make_shared<FrameInFlight>();
    frame->items.resize(resources.size());
    frame->serializers = serializers;
    // Payloads that the serializers can write where the link puts them are
    // not made here: the link has them written from the surfaces, unless
    // WaitForReads wants the surfaces back first and has copies kept.
    frame->inPlace = !resources.empty();
    for (size_t i = 0; i < resources.size() && frame->inPlace; ++i) {
        SerializedResource& item = frame->items[i];
        *item.message.mutable_context() = resources[i]->GetContext();
        item.size = serializers[i]->PrepareSerializeInto(resources[i], &item.message, start);
        // Size 0 means the serializer can't write in place. One such item ends the loop and sends
        // the whole frame down the plain path below.
        frame->inPlace = item.size != 0;
    }
    if (frame->inPlace) {
        frame->resources = resources;
        // Registered before the link sees the frame, so that WaitForReads can settle its surfaces
        // later.
        m_framesInPlace.push_back(frame);
    } else {
        for (size_t i = 0; i < resources.size(); ++i) {
            SerializedResource& item = frame->items[i];
            // Drops the message and size that the attempt at in-place preparation may have left.
            item = SerializedResource();
            *item.message.mutable_context() = resources[i]->GetContext();
            frame->serialized.push_back(
                serializers[i]->AsyncSerialize(resources[i], &item.message, &item.data, &item.size).share());
            // The same result is shared two ways: the frame uses it in WaitSerialized, and
            // WaitForReads uses it to know when the surface has been read.
            m_reads.push_back(frame->serialized.back());
        }
    }
    std::shared_future<bool> delivery = link->SendInFlight(m_path, frame);
    if (!delivery.valid()) {
        // The frame's serializations write into it: they end before it goes.
        frame->WaitSerialized();
        if (frame->inPlace) {
            // Marks an unwritten frame abandoned. It stays in m_framesInPlace, and the next
            // WaitForReads has its serializers release the surfaces instead of keeping copies.
            frame->EndWrites();
        }
        LOG_ERROR("Transport: the link of \"%s\" did not take the frame", name.c_str());
        return false;
    }
    m_deliveries[name] = delivery;
    // A frame written in place reads the serializers' own staging, never the
    // payload of a plain serialization, which another link's Send may then
    // make without waiting for the device thread that delivers this one.
    if (!frame->inPlace) {
        for (const std::shared_ptr<ResourceSerializer>& serializer : serializers) {
            m_payloadsInUse[serializer.get()] = delivery;
        }
    }
    return true;
}

// Appends to out without clearing it. When the link has nothing to give, the result is still true
// with nothing added, and expired resources are dropped all the same.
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
                // The limit stops only uuids not yet known; resources already kept go on being
                // updated.
                if (m_known.size() >= kMaxReceivedResources) {
                    LOG_WARNING("Transport: %zu received resources are kept already, skipping %s", m_known.size(),
                                uuid.ToString().c_str());
                    continue;
                }
                qv::rss::ResourceSharingConfig config;
                *config.mutable_serializer() = item.message.serializer();
                // Starts without a surface or context; the context is set just below.
                auto resource = std::make_shared<SharedResource>(nullptr, &config, nullptr, &uuid);
                known = m_known.emplace(uuid, std::move(resource)).first;
            }
            const std::shared_ptr<SharedResource>& resource = known->second;
            // Also renews the deadline, so a resource expires only after messages for it stop
            // coming.
            resource->SetContext(item.message.context());
            // No fallback here: the payload is already in the format its sender chose.
            std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resource, false);
            if (!serializer) {
                LOG_ERROR("Unable to find serializer");
                RetireFutures();
                return false;
            }
            // If a uuid occurs twice in one batch, only its first payload is deserialized, though
            // the later context still replaces the earlier.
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
        // Lower failure codes drop the resource from this result only, so its next message is
        // tried again; from RESULT_500 up the uuid is ignored from then on.
        if (result.result() >= qv::rss::RESULT_500) {
            Reject(uuid);
        }
    }
    m_futures.clear();
    // Runs after all results are in, so no deserialization started here is still using a
    // serializer that gets uninitialized.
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
    // Failed resources were erased above, so only those that deserialized are handed out.
    for (auto& [uuid, resource] : m_pending) {
        out->push_back(resource);
    }
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
