// Settings mirrored from one configuration state into the values of the
// object that holds them: the listener and write-back helpers of the sensor
// simulation's settings.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {

using BoundState = std::atomic<cfg::ConfigurationState*>;

// Adds a listener of key to state that applies the setting's value (empty
// when absent) to values only while values lives and its member bound holds
// state. A state keeps its listeners for its whole life, so listeners left
// on a state that was unbound, or that outlive the object holding values, do
// nothing. It runs once at once.
template <typename Values>
void ListenWhileBound(const std::shared_ptr<Values>& values, cfg::ConfigurationState* state, const char* key,
                      std::function<void(Values&, const cfg::Variant&)> apply) {
    std::weak_ptr<Values> weak = values;
    state->AddSettingListener(key, [weak, state, key, apply = std::move(apply)] {
        const std::shared_ptr<Values> target = weak.lock();
        if (target && target->bound.load() == state) {
            apply(*target, state->GetValueOrDefault(key));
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
