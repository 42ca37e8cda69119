// Settings mirrored from one configuration state into the values of the
// object that holds them: the listener and write-back helpers of the sensor
// simulation's settings.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <glm/vec3.hpp>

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

// A setting's value as the type its object holds: the type's zero (false,
// 0, the empty string) when the setting is absent or of another type.
inline bool BoolOf(const cfg::Variant& value) {
    return value.has_bool_value() && value.bool_value();
}
// An integer past the 32-bit range is held at its end, not wrapped into
// another (2^32 + 5 is not 5, 2^31 is not negative): an interval of 2^40
// milliseconds stays the longest one, never a busy loop.
inline int32_t Int32Of(const cfg::Variant& value) {
    if (!value.has_int_value()) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(value.int_value(), std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
}
inline float FloatOf(const cfg::Variant& value) {
    return value.has_float_value() ? value.float_value() : 0.0f;
}
inline std::string StringOf(const cfg::Variant& value) {
    return value.has_string_value() ? value.string_value() : std::string();
}

// Stores value in field, then writes it to the bound state under key.
inline void StoreAndWriteBack(const BoundState& bound, std::atomic<bool>& field, const char* key, bool value) {
    field.store(value);
    WriteBack(bound, [&](cfg::ConfigurationState& state) { state.SetBool(key, value); });
}
inline void StoreAndWriteBack(const BoundState& bound, std::atomic<int32_t>& field, const char* key,
                              int32_t value) {
    field.store(value);
    WriteBack(bound, [&](cfg::ConfigurationState& state) { state.SetInt(key, value); });
}
inline void StoreAndWriteBack(const BoundState& bound, std::atomic<float>& field, const char* key, float value) {
    field.store(value);
    WriteBack(bound, [&](cfg::ConfigurationState& state) { state.SetFloat(key, value); });
}

// Writes vector to the bound state under key as a list of three floats.
inline void WriteBackVec3(const BoundState& bound, const char* key, const glm::vec3& vector) {
    WriteBack(bound, [&](cfg::ConfigurationState& state) { state.SetFloatList(key, {vector.x, vector.y, vector.z}); });
}

// A setting of more than one word (a colour, a path) under its own lock,
// for any thread.
template <typename T>
class Guarded {
public:
    T Load() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void Store(const T& value) {
        std::lock_guard lock(m_mutex);
        m_value = value;
    }
    // Runs change on the value under the lock (a listener's conversion).
    template <typename Change>
    void Update(Change&& change) {
        std::lock_guard lock(m_mutex);
        std::forward<Change>(change)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};  // guarded by m_mutex
};

// Stores value in field, then writes it to the bound state under key.
inline void StoreAndWriteBack(const BoundState& bound, Guarded<glm::vec3>& field, const char* key,
                              const glm::vec3& value) {
    field.Store(value);
    WriteBackVec3(bound, key, value);
}
inline void StoreAndWriteBack(const BoundState& bound, Guarded<std::string>& field, const char* key,
                              const std::string& value) {
    field.Store(value);
    WriteBack(bound, [&](cfg::ConfigurationState& state) { state.SetString(key, value); });
}

}  // namespace qv
