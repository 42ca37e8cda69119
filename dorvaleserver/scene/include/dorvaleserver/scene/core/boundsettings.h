// Settings mirrored into process-wide values while one configuration state is
// bound: the listener and write-back helpers of the sensor simulation's
// settings.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {

using BoundState = std::atomic<cfg::ConfigurationState*>;

// Adds a listener of key to state that applies the setting's value (empty
// when absent) only while bound holds state, so listeners left on a state
// that was unbound do nothing. It runs once at once.
inline void ListenWhileBound(const BoundState& bound, cfg::ConfigurationState* state, const char* key,
                             std::function<void(const cfg::Variant&)> apply) {
    state->AddSettingListener(key, [&bound, state, key, apply = std::move(apply)] {
        if (bound.load() == state) {
            apply(state->GetValueOrDefault(key));
        }
    });
}

// Runs write on the bound state, when there is one.
template <typename Write>
void WriteBack(const BoundState& bound, Write&& write) {
    if (cfg::ConfigurationState* state = bound.load()) {
        std::forward<Write>(write)(*state);
    }
}

}  // namespace qv
