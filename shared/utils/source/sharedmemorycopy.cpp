// CopyIntoSharedMemory: streaming stores for payloads that another process reads.
#include <utils/sharedmemory.h>

#include <cstring>

// The sanitizers do not see stores made through intrinsics: their builds
// copy with memcpy, which they check.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QV_STREAMING_COPY 1
#include <emmintrin.h>
#endif

namespace qv {

#if defined(QV_STREAMING_COPY)
namespace {

// Below this, the copy stays in the cache: the reader's penalty is small and
// a streamed small frame would leave the writer's cache cold for nothing.
constexpr size_t kStreamingCopyMinimum = 256 * 1024;

}  // namespace
#endif

void CopyIntoSharedMemory(void* destination, const void* source, size_t size) {
#if defined(QV_STREAMING_COPY)
    if (size >= kStreamingCopyMinimum) {
        auto* to = static_cast<uint8_t*>(destination);
        const auto* from = static_cast<const uint8_t*>(source);
        // Streaming stores want 16-byte aligned destinations.
        const size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
        std::memcpy(to, from, head);
        to += head;
        from += head;
        size -= head;
        const size_t blocks = size / 64;
        for (size_t i = 0; i < blocks; ++i, to += 64, from += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
        std::memcpy(to, from, size % 64);
        // Streamed stores are weakly ordered: they are done before whatever
        // publishes the payload (an unlock, a counter) is seen.
        _mm_sfence();
        return;
    }
#endif
    if (size > 0) {
        std::memcpy(destination, source, size);
    }
}

}  // namespace qv
