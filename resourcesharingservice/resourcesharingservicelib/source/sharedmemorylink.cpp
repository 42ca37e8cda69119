// The checks of the shared-memory link's frames.
#include <resourcesharingservice/sharedmemorylink.h>

#include <algorithm>

namespace qv::graphics::ResourceSharingService {

// Checks that a frame description fits its memory before the payloads are read. The frame must
// hold at least the link id and fit both sizes, which also keeps the payload subtraction from
// wrapping. The payloads must then follow each other from offset 0 without gaps or overlap; on
// failure the reason goes to why.
bool CheckFrameDescription(const qv::bd::FrameBufferDescriptor& frame, uint64_t bufferSize, uint64_t memorySize,
                           std::string* why) {
    const uint64_t frameSize = frame.size();
    if (frameSize < kLinkIdSize || frameSize > bufferSize || frameSize > memorySize) {
        *why = "frame size " + std::to_string(frameSize) + " outside [" + std::to_string(kLinkIdSize) + ", " +
               std::to_string(std::min(bufferSize, memorySize)) + "]";
        return false;
    }
    const uint64_t payloadSize = frameSize - kLinkIdSize;
    uint64_t cursor = 0;
    for (const qv::rss::SharedResource& entry : frame.resource_package().resources()) {
        const qv::rss::ResourceMemoryInfo& memory = entry.serializer().memory_info();
        if (memory.offset() != cursor || memory.size() > payloadSize - cursor) {
            *why = "payload at " + std::to_string(memory.offset()) + " of " + std::to_string(memory.size()) +
                   " bytes where " + std::to_string(cursor) + " of at most " + std::to_string(payloadSize - cursor) +
                   " fit";
            return false;
        }
        // The cursor never passes payloadSize, so the subtraction above cannot wrap. With 100
        // bytes, 60 at 0 and 40 at 60 pass, but 41 at 60 fails.
        cursor += memory.size();
    }
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
