// Per-thread names as the log file shows them. The OS utilities' thread-name
// functions store here, so the logger needs nothing above it.
#pragma once

#include <string>

namespace qv {

// Keeps at most 255 characters; also names the thread for debuggers (15).
void SetLogThreadName(const std::string& name);
// The name, or the thread's decimal id (kept from then on) when it has none.
std::string GetLogThreadName();

}  // namespace qv
