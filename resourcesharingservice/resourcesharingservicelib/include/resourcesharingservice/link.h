// SerializedResource, the unit that links carry, and Link, a carrier of
// serialized resources to and from one kind of destination (a scheme).
#pragma once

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

// A frame whose payloads are still being made: items[i] is complete once
// serialized[i] is ready with a success. Made on the transport's thread and
// then only read; the serializers are kept alive with it, since the items'
// payloads live in their buffers until their next serialization.
struct FrameInFlight {
    std::vector<SerializedResource> items;
    std::vector<std::shared_future<qv::rss::SerializationResult>> serialized;
    std::vector<std::shared_ptr<ResourceSerializer>> serializers;

    // Waits for every serialization (any thread); true when all succeeded,
    // else false with the failures logged.
    bool WaitSerialized() const;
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
