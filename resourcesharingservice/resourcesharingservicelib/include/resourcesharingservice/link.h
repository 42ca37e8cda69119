// SerializedResource, the unit that links carry, and Link, a carrier of
// serialized resources to and from one kind of destination (a scheme).
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "resourcesharingservice.pb.h"

namespace qv::graphics::ResourceSharingService {

// One serialized resource: its description and its payload beside it.
struct SerializedResource {
    qv::rss::SharedResource message;
    // Not owned: points into a buffer of the serializer that made it (sending)
    // or of the link that received it (receiving), valid until that owner's
    // next serialization or receive.
    const void* data = nullptr;
    uint64_t size = 0;
};

class ResourceSerializer;
class SharedResource;

// A frame whose payloads are still being made. Made on the transport's
// thread and then only read; the serializers are kept alive with it.
// Either its payloads are made already: items[i] is complete once
// serialized[i] is ready with a success, its payload in the serializer's
// buffer until that serializer's next serialization. Or (inPlace) the items
// hold their messages and sizes, the serializers have prepared them, and the
// link has them written where they go through WriteInPlace, straight from
// the resources' surfaces when it comes before the transport needs the
// surfaces back (ReleaseSurfaces), else from the copies that call keeps.
struct FrameInFlight {
    std::vector<SerializedResource> items;
    std::vector<std::shared_future<qv::rss::SerializationResult>> serialized;
    std::vector<std::shared_ptr<ResourceSerializer>> serializers;
    std::vector<std::shared_ptr<SharedResource>> resources;  // inPlace only
    bool inPlace = false;

    FrameInFlight();

    // Waits for every serialization (any thread); true when all succeeded,
    // else false with the failures logged.
    bool WaitSerialized() const;
    // inPlace only, the link's thread: writes the payloads back to back from
    // destination, which holds the items' sizes added up, and waits for
    // them; once per destination. True when all succeeded, else false with
    // the failures logged.
    bool WriteInPlace(uint8_t* destination) const;
    // inPlace only, the link's thread, once after the frame's writes (or in
    // place of them): the frame reads its surfaces no more.
    void EndWrites() const;
    // inPlace only, the transport's thread: returns once the frame reads its
    // resources' surfaces no more: at once when it was written, once its
    // serializers read them no more when it was abandoned, after the write
    // under way, or after keeping copies of the surfaces when the write has
    // not begun.
    void ReleaseSurfaces() const;

private:
    enum Claim : int { kOpen = 0, kWriting = 1, kKept = 2, kAbandoned = 3 };
    // Who took the surfaces first: the writes or ReleaseSurfaces.
    mutable std::atomic<int> m_claim{kOpen};
    mutable std::atomic<bool> m_keptWhole{false};
    mutable std::promise<void> m_kept;  // set by ReleaseSurfaces once kept
    std::shared_future<void> m_keptDone;
    mutable std::promise<void> m_written;  // set by EndWrites after writes from the surfaces
    std::shared_future<void> m_writtenDone;
};

// A destination or source name is a scheme, a colon and a scheme-specific
// path ("file:device_view_color.tga", "hvx:Device View"). The transport keeps
// one link per scheme and calls it from its own thread.
class Link {
public:
    virtual ~Link() = default;
    // Prepares the link; called once before the transport gets it. False
    // abandons the set-up.
    virtual bool Reset() = 0;
    // Finishes outstanding work; called just before the link is destroyed.
    virtual bool Flush() = 0;
    // A string that lives as long as the program.
    virtual const std::string& GetScheme() const = 0;
    // Delivers items to path. The items are the caller's and valid for the
    // call only: a link that works later copies what it needs.
    virtual bool Send(const std::string& path, const std::vector<SerializedResource>& items) = 0;
    // Appends what path offers to *items; true when the list may be used.
    virtual bool Receive(const std::string& path, std::vector<SerializedResource>* items) = 0;

    // Whether the link takes frames in flight. False unless a link says so.
    virtual bool TakesFramesInFlight() const { return false; }
    // Delivers frame to path on the link's own schedule, once its payloads
    // are made, without copying them: the caller starts no serialization of
    // the frame's serializers until the returned future is ready (true: the
    // frame was delivered). An invalid future when the link does not take it.
    virtual std::shared_future<bool> SendInFlight(const std::string& path, std::shared_ptr<const FrameInFlight> frame) {
        (void)path;
        (void)frame;
        return {};
    }
};

// Splits name at its first colon. False, with both empty, when there is none.
bool SplitResourceName(const std::string& name, std::string* scheme, std::string* path);

}  // namespace qv::graphics::ResourceSharingService
