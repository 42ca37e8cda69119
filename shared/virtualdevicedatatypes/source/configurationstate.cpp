// Reading, setting, clamping and change notification of settings.
#include <virtualdevicedatatypes/configurationstate.h>

#include <cmath>
#include <limits>

#include <logging/logger.h>

namespace qv::cfg {
namespace {

// Holds the settings of a configuration, limits numbers to the range of their property's simple
// type and tells listeners about changes. The typed setters pass a small function to Update(),
// which runs it under the mutex on the stored variant, creating the setting if needed, then
// releases the mutex and notifies. Methods ending in Locked expect the caller to hold the mutex
// already. Copies of a state share its mutex and its map of held values, so one lock covers both.
int64_t SaturatingInt64(double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The largest int64_t is 2^63 - 1, so 2^63 itself must already saturate; casting it would be
    // undefined.
    if (value >= kLimit) {
        return std::numeric_limits<int64_t>::max();
    }
    // -2^63 is representable, so only values strictly below it saturate.
    if (value < -kLimit) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// Limits that hold neither an integer nor a float do not limit numbers.
int64_t ClampInt(int64_t value, const SimpleType& type) {
    if (type.has_lower_limit()) {
        const Variant& limit = type.lower_limit();
        if (limit.has_int_value()) {
            value = std::max(value, limit.int_value());
        } else if (limit.has_float_value() && static_cast<double>(value) < limit.float_value()) {
            // Rounds up to the first integer inside the range: with a lower limit of 2.5, the
            // value 2 becomes 3, not 2.
            value = SaturatingInt64(std::ceil(static_cast<double>(limit.float_value())));
        }
    }
    // Applied after the lower limit, so the upper one wins if the two cross.
    if (type.has_upper_limit()) {
        const Variant& limit = type.upper_limit();
        if (limit.has_int_value()) {
            value = std::min(value, limit.int_value());
        } else if (limit.has_float_value() && static_cast<double>(value) > limit.float_value()) {
            // Rounds down for the same reason: with an upper limit of 7.5, the value 8 becomes 7.
            value = SaturatingInt64(std::floor(static_cast<double>(limit.float_value())));
        }
    }
    return value;
}

// Leaves out untouched and returns false for other kinds, which makes ClampFloat() skip that
// limit.
bool NumericLimit(const Variant& limit, double& out) {
    if (limit.has_int_value()) {
        out = static_cast<double>(limit.int_value());
        return true;
    }
    if (limit.has_float_value()) {
        out = limit.float_value();
        return true;
    }
    return false;
}

// Accepts integer limits as well, so 10.5 with an integer upper limit of 10 becomes 10.0. A NaN
// compares false with both limits and passes through unchanged.
float ClampFloat(float value, const SimpleType& type) {
    double limit = 0;
    if (type.has_lower_limit() && NumericLimit(type.lower_limit(), limit) && value < limit) {
        value = static_cast<float>(limit);
    }
    if (type.has_upper_limit() && NumericLimit(type.upper_limit(), limit) && value > limit) {
        value = static_cast<float>(limit);
    }
    return value;
}

// Whether value lies beyond limit in the direction given by below; false
// when their kinds differ (matched is then false).
bool Beyond(const Variant& value, const Variant& limit, bool below, bool& matched) {
    matched = true;
    if (value.has_float_value() && limit.has_float_value()) {
        return below ? value.float_value() < limit.float_value() : value.float_value() > limit.float_value();
    }
    if (value.has_int_value() && limit.has_int_value()) {
        return below ? value.int_value() < limit.int_value() : value.int_value() > limit.int_value();
    }
    matched = false;
    return false;
}

// Replaces the values of a list message with those of a vector.
template <typename List, typename Values>
void AssignValues(List& list, const Values& values) {
    list.clear_values();
    for (const auto& value : values) {
        list.add_values(value);
    }
}

}  // namespace

ConfigurationState::ConfigurationState()
    : m_mutex(std::make_shared<std::mutex>()), m_held(std::make_shared<std::map<std::string, Variant>>()) {}

// The temporary lock lives until the delegated constructor has finished, so the source cannot
// change under its own mutex while its members are copied.
ConfigurationState::ConfigurationState(const ConfigurationState& other)
    : ConfigurationState(other, std::unique_lock<std::mutex>(*other.m_mutex)) {}

// The unnamed parameter is there only to hold the source's lock during the member initializers.
ConfigurationState::ConfigurationState(const ConfigurationState& other, std::unique_lock<std::mutex>)
    : PropertyTypeRegistry(other),
      m_mutex(other.m_mutex),
      m_properties(other.m_properties),
      m_settings(other.m_settings),
      m_settingListeners(other.m_settingListeners),
      m_changeListeners(other.m_changeListeners),
      m_held(other.m_held) {}

ConfigurationState& ConfigurationState::operator=(const ConfigurationState& other) {
    if (this == &other) {
        return *this;
    }
    // Declared before the locks so the old mutex outlives its unlock.
    std::shared_ptr<std::mutex> mine = m_mutex;
    std::shared_ptr<std::mutex> theirs = other.m_mutex;
    std::unique_lock<std::mutex> mineLock(*mine, std::defer_lock);
    std::unique_lock<std::mutex> theirsLock(*theirs, std::defer_lock);
    // States copied from one another share a mutex, and locking it twice would not work, so it is
    // locked once. Two different mutexes go through std::lock, which avoids a deadlock when two
    // threads assign in opposite directions.
    if (mine == theirs) {
        mineLock.lock();
    } else {
        std::lock(mineLock, theirsLock);
    }
    PropertyTypeRegistry::operator=(other);
    m_properties = other.m_properties;
    m_settings = other.m_settings;
    m_settingListeners = other.m_settingListeners;
    m_changeListeners = other.m_changeListeners;
    m_held = other.m_held;
    // From here on this state locks the same mutex as other, as it must now that both use one map
    // of held values.
    m_mutex = theirs;
    return *this;
}

// Requires m_mutex to be held. Never returns null: a missing setting is registered on the spot,
// with its property's default if there is one.
std::shared_ptr<ConfigurationSetting> ConfigurationState::EnsureValueLocked(const std::string& name) {
    if (auto setting = m_settings.Get(name)) {
        return setting;
    }
    auto setting = std::make_shared<ConfigurationSetting>();
    setting->set_name(name);
    m_settings.Register(name, setting);
    if (auto property = m_properties.Get(name)) {
        Variant* value = setting->mutable_value();
        if (!GetDefaultValue(property->property(), *value)) {
            // No default could be found, so the setting keeps a variant without a kind.
            value->clear_value();
        }
        return setting;
    }
    if (Logger::Get().GetVerbosity() >= kLogVerbose) {
        LOG_FORCED(kLogWarning, "Configuration setting %s does not exist, creating empty setting", name.c_str());
    }
    return setting;
}

// Requires m_mutex to be held. Returns null when the property is unknown or its type is not a
// simple type; the setters then store the value unlimited.
std::shared_ptr<const SimpleType> ConfigurationState::FindLimitsLocked(const std::string& name) const {
    auto property = m_properties.Get(name);
    return property ? SimpleTypes().Get(property->property().type()) : nullptr;
}

std::shared_ptr<ConfigurationSetting> ConfigurationState::EnsureValue(const std::string& name) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return EnsureValueLocked(name);
}

// The returned pointer addresses the variant but owns the whole setting, so it stays valid after
// RemoveSetting(). Reads and writes through it happen outside the mutex and notify nobody; use
// Update() or a setter for changes that listeners must see.
std::shared_ptr<Variant> ConfigurationState::GetValue(const std::string& name) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    auto setting = EnsureValueLocked(name);
    return std::shared_ptr<Variant>(setting, setting->mutable_value());
}

// Returns a copy, so the caller needs no lock afterwards. Asking for an unknown name still
// registers a setting for it.
Variant ConfigurationState::GetValueOrDefault(const std::string& name) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    auto setting = EnsureValueLocked(name);
    return setting->has_value() ? setting->value() : Variant::default_instance();
}

// Copies the messages themselves under the mutex, so the caller can walk the result while others
// change the state.
std::vector<ConfigurationSetting> ConfigurationState::CopySettings() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    std::vector<ConfigurationSetting> copies;
    copies.reserve(m_settings.GetMap().size());
    for (const auto& entry : m_settings.GetMap()) {
        copies.push_back(*entry.second);
    }
    return copies;
}

// Unlike GetValue(), this does not create a missing setting; out is then left as it was.
bool ConfigurationState::CopySetting(const std::string& name, ConfigurationSetting& out) const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    auto setting = m_settings.Get(name);
    if (!setting) {
        return false;
    }
    out = *setting;
    return true;
}

std::vector<std::string> ConfigurationState::SettingNames() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    std::vector<std::string> names;
    names.reserve(m_settings.GetMap().size());
    for (const auto& entry : m_settings.GetMap()) {
        names.push_back(entry.first);
    }
    return names;
}

// The function runs with m_mutex held and must not call a public method that locks it, since
// std::mutex is not recursive. The inner scope ends before the notification so that listeners can
// read and set settings. They are called even if the value stays the same.
void ConfigurationState::Update(const std::string& name, const std::function<void(Variant&)>& update) {
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        update(*EnsureValueLocked(name)->mutable_value());
    }
    NotifySettingChanged(name);
}

void ConfigurationState::SetValue(const std::string& name, const Variant& value) {
    Update(name, [&](Variant& stored) {
        // Copied before stored is cleared, so value may refer to the stored variant itself.
        Variant copy = value;
        if (auto type = FindLimitsLocked(name)) {
            bool matched = true;
            if (type->has_lower_limit()) {
                // Limits apply only between equal kinds here: an integer 150 with an integer upper
                // limit of 100 is stored as 100, but with a float limit it is logged and stored as
                // 150. SetInt64() and SetFloat() do compare across the two kinds.
                if (Beyond(copy, type->lower_limit(), true, matched)) {
                    copy = type->lower_limit();
                } else if (!matched) {
                    LOG_ERROR("Lower limit type does not match property type for setting %s", name.c_str());
                }
            }
            if (type->has_upper_limit()) {
                if (Beyond(copy, type->upper_limit(), false, matched)) {
                    copy = type->upper_limit();
                } else if (!matched) {
                    LOG_ERROR("Upper limit type does not match property type for setting %s", name.c_str());
                }
            }
        }
        stored.Clear();
        stored.MergeFrom(copy);
    });
}

void ConfigurationState::SetString(const std::string& name, const std::string& text) {
    Update(name, [&](Variant& stored) { stored.set_string_value(text); });
}

void ConfigurationState::SetString(const std::string& name, const char* text) {
    // A null pointer is stored as an empty string, as std::string cannot be built from null.
    SetString(name, std::string(text ? text : ""));
}

void ConfigurationState::SetInt(const std::string& name, int32_t value) {
    SetInt64(name, static_cast<int64_t>(value));
}

void ConfigurationState::SetInt(const std::string& name, uint32_t value) {
    // Widening to 64 bits keeps the full unsigned range, so 4294967295 does not turn negative.
    SetInt64(name, static_cast<int64_t>(value));
}

void ConfigurationState::SetInt64(const std::string& name, int64_t value) {
    Update(name, [&](Variant& stored) {
        auto type = FindLimitsLocked(name);
        stored.set_int_value(type ? ClampInt(value, *type) : value);
    });
}

void ConfigurationState::SetFloat(const std::string& name, float value) {
    Update(name, [&](Variant& stored) {
        auto type = FindLimitsLocked(name);
        stored.set_float_value(type ? ClampFloat(value, *type) : value);
    });
}

void ConfigurationState::SetBool(const std::string& name, bool value) {
    Update(name, [&](Variant& stored) { stored.set_bool_value(value); });
}

void ConfigurationState::SetIntList(const std::string& name, const std::vector<int32_t>& values) {
    // Asking for the mutable list switches the variant to that kind and drops a value of another
    // kind; a list already there is emptied before the new values are added.
    Update(name, [&](Variant& stored) { AssignValues(*stored.mutable_int_list(), values); });
}

void ConfigurationState::SetFloatList(const std::string& name, const std::vector<float>& values) {
    Update(name, [&](Variant& stored) { AssignValues(*stored.mutable_float_list(), values); });
}

void ConfigurationState::SetStringList(const std::string& name, const std::vector<std::string>& values) {
    Update(name, [&](Variant& stored) { AssignValues(*stored.mutable_string_list(), values); });
}

void ConfigurationState::SetBoolList(const std::string& name, const std::vector<bool>& values) {
    Update(name, [&](Variant& stored) { AssignValues(*stored.mutable_bool_list(), values); });
}

// Listeners hear of a removal only if a setting was there. One that reads the name with GetValue()
// in response registers it again with its default.
bool ConfigurationState::RemoveSetting(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        if (m_settings.GetMap().erase(name) == 0) {
            return false;
        }
    }
    NotifySettingChanged(name);
    return true;
}

void ConfigurationState::HoldSetting(const std::string& name) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    // The first hold wins: later calls keep the value recorded then, even if the setting has
    // changed since.
    if (m_held->count(name) != 0) {
        return;
    }
    Variant value;
    // A setting that is missing or has no value is still recorded, as a variant without a kind.
    if (auto setting = m_settings.Get(name); setting && setting->has_value()) {
        value = setting->value();
    }
    m_held->emplace(name, std::move(value));
}

bool ConfigurationState::IsHeld(const std::string& name) const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_held->count(name) != 0;
}

// The result says whether the name is held, not whether a value was recorded; out may come back
// without a kind.
bool ConfigurationState::GetHeldValue(const std::string& name, Variant& out) const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    auto held = m_held->find(name);
    if (held == m_held->end()) {
        return false;
    }
    out = held->second;
    return true;
}

void ConfigurationState::AddSettingListener(const std::string& name, SettingListener callback) {
    if (!callback) {
        LOG_ERROR("Ignoring an empty listener for setting %s", name.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_settingListeners[name].push_back(callback);
    }
    // Called once at registration, so the listener can pick up the current value, and outside the
    // mutex so that it may use this state. Change listeners get no such first call.
    callback();
}

void ConfigurationState::AddChangeListener(ChangeListener callback) {
    if (!callback) {
        LOG_ERROR("Ignoring an empty change listener");
        return;
    }
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_changeListeners.push_back(std::move(callback));
}

// Works on copies of both lists, so listeners run unlocked and may register others, which are
// first called at the next change. Listeners for this name run before the general ones.
void ConfigurationState::NotifySettingChanged(const std::string& name) {
    std::vector<SettingListener> settingListeners;
    std::vector<ChangeListener> changeListeners;
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        auto it = m_settingListeners.find(name);
        if (it != m_settingListeners.end()) {
            settingListeners = it->second;
        }
        changeListeners = m_changeListeners;
    }
    for (const SettingListener& listener : settingListeners) {
        listener();
    }
    for (const ChangeListener& listener : changeListeners) {
        listener(name);
    }
}

}  // namespace qv::cfg
