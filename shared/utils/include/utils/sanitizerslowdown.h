// How many times slower this build runs than an optimised one, for the few
// bounds the product itself puts on time (how long a stopping application
// may take before it is ended). ThreadSanitizer and AddressSanitizer builds
// run the same code several times slower; a bound that is ample otherwise
// would end them in the middle of a clean shutdown.
#pragma once

namespace qv {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace qv
