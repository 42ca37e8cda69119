// Tells ThreadSanitizer about a message buffer libzmq hands from one thread
// to another. libzmq is not instrumented: in a ThreadSanitizer build the
// serializer's writes on the sending thread and the parser's reads on the
// receiving one look unordered. The sender releases the buffer's address
// before the send, the receiver acquires it after the receive. Nothing in
// other builds.
#pragma once

#include <zmq.hpp>

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

#if defined(QV_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace qv::detail {

inline void ReleaseFrameToPeer([[maybe_unused]] zmq::message_t& frame) {
#if defined(QV_THREAD_SANITIZER)
    if (frame.size() > 0) {
        __tsan_release(frame.data());
    }
#endif
}

inline void AcquireFrameFromPeer([[maybe_unused]] zmq::message_t& frame) {
#if defined(QV_THREAD_SANITIZER)
    if (frame.size() > 0) {
        __tsan_acquire(frame.data());
    }
#endif
}

}  // namespace qv::detail
