// The test hooks that change how the hub answers, shared between the public
// object and the hub's thread.
#pragma once

#include <atomic>

#include <hubstandin/huboptions.h>

namespace standin {

// Set from any thread, read by the hub's thread at each request.
struct HubHooks {
    std::atomic<bool> heartbeatPaused{false};
    std::atomic<ApplicationRefusal> applicationRefusal{ApplicationRefusal::kNone};
    std::atomic<bool> refuseStats{false};
    std::atomic<bool> frozen{false};
};

}  // namespace standin
