// Transport: moves shared resources between this process and others through
// serializers (one per resource identifier) and links (one per scheme).
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <resourcesharingservice/link.h>
#include <resourcesharingservice/resourceserializer.h>
#include <resourcesharingservice/serializerbuilder.h>
#include <resourcesharingservice/sharedresource.h>

namespace qv::graphics::ResourceSharingService {

// No lock: used by one thread, the owner of the render context. Every
// serialization a call starts is waited for before the call returns, on its
// failures too, so no serializer writes into the item list after it; except
// for a link that takes frames in flight: there Send returns once the
// serializations are started, and WaitForReads waits for them; or, where
// every serializer of the frame can write its payload in place, Send starts
// none, the link has the payloads written where they go, and WaitForReads
// only waits for a write under way or has copies of the surfaces kept. Such a
// link has one frame per name in flight; a frame sent to the name meanwhile,
// or for a serializer whose payload a delivery still reads, is skipped.
class Transport {
public:
    // How many received resources (each with a serializer, which may hold a
    // thread and a render context) the transport keeps at once; items of
    // further identifiers are skipped until some expire.
    static constexpr size_t kMaxReceivedResources = 16;
    // How many rejected identifiers (whose items failed to deserialize for
    // good) the transport remembers; the oldest is forgotten first, and an
    // item of it is then tried (and rejected) once more.
    static constexpr size_t kMaxRejectedResources = 64;

    Transport() = default;
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Takes the links (keyed by scheme; a later link of a scheme replaces an
    // earlier one) and the builder. True.
    bool Init(std::vector<std::unique_ptr<Link>>& links, std::unique_ptr<SerializerBuilder>& builder);
    // Forgets received resources, uninitialises every serializer, flushes and
    // destroys every link and the builder. True.
    bool Shutdown();

    // The serializer of the resource's identifier, made (or remade, when the
    // type asked for changed) by the builder. After a fallback the
    // resource's configuration names the serializer that was made. Empty
    // (logged) on failure.
    std::shared_ptr<ResourceSerializer> FindSerializer(std::shared_ptr<SharedResource> resource, bool allowFallback);

    // Serializes every resource at once, waits for all, and hands the items
    // to the link of the name's scheme. False (logged) when a serializer is
    // missing or fails, the name has no link, or the link fails.
    bool Send(const std::string& name, const std::vector<std::shared_ptr<SharedResource>>& resources);
    // Waits until the serializations of the frames in flight have read their
    // resources, and makes the frames in place not yet written keep copies of
    // theirs: the caller may draw into those surfaces again, or replace their
    // fences, after it. Never waits for a link's thread to come to a frame.
    void WaitForReads();
    // Waits until every frame in flight was delivered (or failed); for
    // measurements and shutdown: a frame loop never waits for a link.
    void WaitForDeliveries();
    // Frames skipped because the frame before them was still in flight.
    uint64_t GetSkippedFrameCount() const { return m_skippedFrames; }

    // Appends to *out the resources whose items arrived intact from name. A
    // link that offers nothing still leads to the expiry step and true. False
    // (logged) when the name has no link or a serializer cannot be made.
    bool Receive(const std::string& name, std::vector<std::shared_ptr<SharedResource>>* out);

    // For tests: the received resources and serializers kept.
    size_t GetKnownCount() const { return m_known.size(); }
    size_t GetSerializerCount() const { return m_serializers.size(); }
    bool IsRejected(const Uuid& uuid) const { return m_rejected.count(uuid) != 0; }
    size_t GetRejectedCount() const { return m_rejected.size(); }

private:
    // Waits for every started future and drops them.
    void RetireFutures();
    // Remembers uuid as rejected (forgetting the oldest past the bound) and
    // forgets its received resource and serializer at once: its items are
    // skipped from now on, so it would only hold a place until it expired.
    void Reject(const Uuid& uuid);
    // The link of name's scheme, path set; null (logged) when there is none.
    Link* FindLink(const std::string& name);
    // Hands the resources to link as one frame in flight (m_path set).
    bool SendInFlight(Link* link, const std::string& name,
                      const std::vector<std::shared_ptr<SharedResource>>& resources,
                      const std::vector<std::shared_ptr<ResourceSerializer>>& serializers);
    // Forgets finished deliveries, without waiting.
    void PruneDeliveries();

    std::vector<std::future<qv::rss::SerializationResult>> m_futures;
    std::vector<SerializedResource> m_items;
    std::unordered_map<std::string, std::unique_ptr<Link>> m_links;
    std::unique_ptr<SerializerBuilder> m_builder;
    std::unordered_map<Uuid, std::shared_ptr<SharedResource>> m_known;
    std::unordered_map<Uuid, std::shared_ptr<ResourceSerializer>> m_serializers;
    std::unordered_set<Uuid> m_rejected;
    std::deque<Uuid> m_rejectedOrder;  // m_rejected's identifiers, oldest first
    std::unordered_map<Uuid, std::shared_ptr<SharedResource>> m_pending;
    std::string m_scheme;
    std::string m_path;
    // The serializations of the frames in flight, not yet waited for.
    std::vector<std::shared_future<qv::rss::SerializationResult>> m_reads;
    // The frames in place whose surfaces may still be read.
    std::vector<std::shared_ptr<const FrameInFlight>> m_framesInPlace;
    // Deliveries of frames in flight under way, by destination name and, for
    // frames not written in place, by serializer whose payload they read.
    std::unordered_map<std::string, std::shared_future<bool>> m_deliveries;
    std::unordered_map<const ResourceSerializer*, std::shared_future<bool>> m_payloadsInUse;
    uint64_t m_skippedFrames = 0;
    // Names that skipped a frame since their last frame sent (the skips are
    // logged once per run of them).
    std::unordered_set<std::string> m_drawnAhead;
};

}  // namespace qv::graphics::ResourceSharingService
