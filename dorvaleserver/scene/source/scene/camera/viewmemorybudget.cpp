// ViewMemoryBudget: the sum of the views' memory, checked against the limit.
#include <dorvalescene/camera/viewmemorybudget.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <dorvalescene/core/inputlimits.h>

namespace qv {

namespace {

// Adds up the memory of the views and grants a view more only while the sum stays within a limit
// that a callback supplies. A caller works out a size with BytesFor, asks with Reserve, reports
// what it took with SetHeld and ends with Forget. Views are told apart by address alone, and sums
// stop at the largest int64 instead of wrapping.
constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

// a + b, the largest int64 where it would pass it (both are not negative).
int64_t Add(int64_t a, int64_t b) {
    return a > kMost - b ? kMost : a + b;
}

}  // namespace

ViewMemoryBudget::ViewMemoryBudget(std::function<int64_t()> limitBytes) : m_limitBytes(std::move(limitBytes)) {}

int64_t ViewMemoryBudget::GetLimitBytes() const {
    return m_limitBytes ? std::max<int64_t>(m_limitBytes(), 0) : 0;
}

void ViewMemoryBudget::SetWindowShown(bool shown) {
    std::lock_guard lock(m_mutex);
    m_windowShown = shown;
}

int64_t ViewMemoryBudget::BytesFor(int64_t width, int64_t height) const {
    if (width < 1 || height < 1) {
        return 0;
    }
    int64_t perPixel = kTargetBytesPerPixel + kSharingBytesPerPixel;
    {
        std::lock_guard lock(m_mutex);
        perPixel += m_windowShown ? kWindowBytesPerPixel : 0;
    }
    // Divides before multiplying, since the product itself could overflow; a size too large to
    // count becomes kMost.
    if (width > kMost / height) {
        return kMost;
    }
    const int64_t pixels = width * height;
    return pixels > kMost / perPixel ? kMost : pixels * perPixel;
}

int64_t ViewMemoryBudget::OthersBytes(const void* view) const {
    std::lock_guard lock(m_mutex);
    int64_t others = 0;
    for (const auto& [key, entry] : m_views) {
        if (key != view) {
            others = Add(others, std::max(entry.held, entry.asked));
        }
    }
    return others;
}

bool ViewMemoryBudget::Reserve(const void* view, int64_t bytes, int64_t* others) {
    // Asked before the lock is taken, so the callback does not run under m_mutex.
    const int64_t limit = GetLimitBytes();
    std::lock_guard lock(m_mutex);
    int64_t besides = 0;
    for (const auto& [key, entry] : m_views) {
        if (key != view) {
            besides = Add(besides, std::max(entry.held, entry.asked));
        }
    }
    if (others != nullptr) {
        *others = besides;
    }
    // Subtracts instead of adding bytes, which could overflow. With a limit of 100 and another
    // view at 60 held and 30 asked, that view counts as 60, so 40 is granted and 41 refused; a
    // refusal leaves the earlier ask in place.
    if (bytes < 0 || besides > limit || bytes > limit - besides) {
        return false;
    }
    m_views[view].asked = bytes;
    return true;
}

void ViewMemoryBudget::SetHeld(const void* view, int64_t bytes) {
    std::lock_guard lock(m_mutex);
    Entry& entry = m_views[view];
    entry.held = std::max<int64_t>(bytes, 0);
    entry.asked = 0;
}

int64_t ViewMemoryBudget::GetHeld(const void* view) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_views.find(view);
    return found != m_views.end() ? found->second.held : 0;
}

void ViewMemoryBudget::Forget(const void* view) {
    std::lock_guard lock(m_mutex);
    m_views.erase(view);
}

std::string ViewMemoryBudget::Refusal(int64_t bytes, int64_t others) const {
    return "it needs " + std::to_string(bytes) +
           " bytes, more than " + InputLimits::kMaxViewMemoryBytesKey + " (" + std::to_string(GetLimitBytes()) +
           ") leaves beside the other view's " + std::to_string(others);
}

}  // namespace qv
