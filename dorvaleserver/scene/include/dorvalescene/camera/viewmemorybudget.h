// ViewMemoryBudget: the memory the views' images may hold together, and what
// each view holds and has asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qv {

// The views (the device view and the scene view) hold, at their sizes, a
// render target each (four samples of sRGB colour, of depth and of overlay
// depth, and the resolved colour and depth) and the host copies frame sharing
// keeps of the resolved colour (the download staged for a frame in flight and
// the one made for files); with the window shown, also the window's buffers
// at the size of the view it shows. Together at most the limit
// ("MaxViewMemoryBytes").
//
// A view counts the larger of what its target holds and what was asked of it
// and not yet built: a size a client's request reserved on the device thread
// is seen by the other view's requests and builds before it is built, so two
// requests for the two views cannot both pass with each other's memory
// unseen.
//
// Views are told apart by a key (the camera). Threads: any; one mutex guards
// the entries, and the limit is read through the function given.
class ViewMemoryBudget {
public:
    // Bytes one pixel of a view holds. The render target: 4 samples x 4 bytes
    // of colour, of depth (24-bit depth is stored in 32 bits) and of overlay
    // depth, and 4 bytes each of resolved colour and depth.
    static constexpr int64_t kTargetBytesPerPixel = 4 * (4 + 4 + 4) + 4 + 4;
    // Frame sharing: the colour downloaded into the serializer's staging
    // buffer for a frame in flight, and into its buffer for plain copies.
    static constexpr int64_t kSharingBytesPerPixel = 4 + 4;
    // A shown window at the size of the view it shows: 4 samples of colour
    // and of depth and stencil, and the single-sample front and back colour.
    static constexpr int64_t kWindowBytesPerPixel = 4 * (4 + 4) + 4 + 4;

    // limitBytes gives the limit each time it is needed (a setting may
    // change); a limit below 1 allows nothing.
    explicit ViewMemoryBudget(std::function<int64_t()> limitBytes);
    ViewMemoryBudget(const ViewMemoryBudget&) = delete;
    ViewMemoryBudget& operator=(const ViewMemoryBudget&) = delete;

    int64_t GetLimitBytes() const;
    // Whether the window is shown (its buffers then count with every view).
    void SetWindowShown(bool shown);
    // The bytes a view of width x height holds; the largest int64 for sizes
    // whose bytes do not fit one, 0 for a side below 1.
    int64_t BytesFor(int64_t width, int64_t height) const;

    // What the views other than view hold or have asked for, each the larger.
    int64_t OthersBytes(const void* view) const;
    // Reserves bytes for view when they fit beside the others (the view's own
    // earlier reservation is replaced); false, changing nothing, when not.
    // *others (may be null) gets the others' bytes.
    bool Reserve(const void* view, int64_t bytes, int64_t* others = nullptr);
    // The view's target holds bytes now; its reservation is dropped.
    void SetHeld(const void* view, int64_t bytes);
    int64_t GetHeld(const void* view) const;
    // The view holds nothing and asks nothing any more.
    void Forget(const void* view);

    // The reason a view of bytes is refused beside others, for logs and
    // answers: "it needs N bytes, more than MaxViewMemoryBytes (L) leaves
    // beside the other view's M".
    std::string Refusal(int64_t bytes, int64_t others) const;

private:
    struct Entry {
        int64_t held = 0;
        int64_t asked = 0;
    };

    const std::function<int64_t()> m_limitBytes;
    mutable std::mutex m_mutex;
    std::map<const void*, Entry> m_views;  // guarded by m_mutex
    bool m_windowShown = false;            // guarded by m_mutex
};

}  // namespace qv
