// The named, typed configuration settings of one device, with the property
// definitions that give them types, defaults and limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configurationsettings.pb.h"
#include "properties.pb.h"

#include <virtualdevicedatatypes/propertytyperegistry.h>
#include <virtualdevicedatatypes/simpleregistry.h>

namespace qv::cfg {

// Thread safety: every operation below is safe to call from several threads.
// Copies share the setting and definition records and the lock that guards
// them; listener lists are copied, so listeners registered before a copy
// belong to both states and later ones to one only. Listeners run on the
// thread that made the change, after the lock is released, so they may read
// and set settings themselves. Copies share the held settings too.
//
// The registries reached through Properties(), Settings() and the type
// registry accessors are not locked: fill them while one thread owns the
// state (manifest loading); afterwards only read definitions through them.
class ConfigurationState : public PropertyTypeRegistry {
public:
    using PropertyRegistry = SimpleRegistry<std::string, ConfigurationProperty>;
    using SettingRegistry = SimpleRegistry<std::string, ConfigurationSetting>;
    using SettingListener = std::function<void()>;
    using ChangeListener = std::function<void(const std::string&)>;

    ConfigurationState();
    ConfigurationState(const ConfigurationState& other);
    ConfigurationState& operator=(const ConfigurationState& other);
    ~ConfigurationState() = default;

    // Definitions keyed by setting name.
    PropertyRegistry& Properties() { return m_properties; }
    const PropertyRegistry& Properties() const { return m_properties; }
    // Current settings keyed by name; a record's name equals its key.
    SettingRegistry& Settings() { return m_settings; }
    const SettingRegistry& Settings() const { return m_settings; }

    // The record of name, created (with its definition's default, if any)
    // when missing. Never null.
    std::shared_ptr<ConfigurationSetting> EnsureValue(const std::string& name);
    // The record's value, created empty when missing. Never null; it keeps the
    // record alive. Changes made through it reach no listener, and reads
    // through it are not serialised with setters on other threads: use
    // GetValueOrDefault there.
    std::shared_ptr<Variant> GetValue(const std::string& name);
    // A copy of the value, taken under the lock; no member set when the
    // setting has no value.
    Variant GetValueOrDefault(const std::string& name);

    // Copies of every setting record, in the registry's order, taken under
    // the lock: what a thread other than the loading one iterates.
    std::vector<ConfigurationSetting> CopySettings() const;
    // A copy of the record of name, taken under the lock; false when the
    // state holds no such record.
    bool CopySetting(const std::string& name, ConfigurationSetting& out) const;
    // The names of every setting record, taken under the lock, in no order.
    std::vector<std::string> SettingNames() const;

    // Stores a copy of value, clamped to the definition's limits only when
    // value and limit are both integers or both floats; other kinds are
    // stored unclamped after an error. Notifies.
    void SetValue(const std::string& name, const Variant& value);
    void SetString(const std::string& name, const std::string& text);
    void SetString(const std::string& name, const char* text);
    void SetInt(const std::string& name, int32_t value);
    void SetInt(const std::string& name, uint32_t value);
    // SetInt64 and SetFloat clamp to the numeric limits of the definition's
    // simple type, integer and float limits alike. NaN is stored unchanged.
    void SetInt64(const std::string& name, int64_t value);
    void SetFloat(const std::string& name, float value);
    void SetBool(const std::string& name, bool value);
    void SetIntList(const std::string& name, const std::vector<int32_t>& values);
    void SetFloatList(const std::string& name, const std::vector<float>& values);
    void SetStringList(const std::string& name, const std::vector<std::string>& values);
    void SetBoolList(const std::string& name, const std::vector<bool>& values);

    // True, and notifies, when a record was removed. Holders of the record
    // keep it.
    bool RemoveSetting(const std::string& name);

    // Holds name for the state's owner: a bound its manifest or command line
    // sets for the whole run, which no client may change or remove (the
    // device's configuration requests refuse it) and which a reset puts back
    // to the value it has now (none when it has none). Holding it again
    // keeps the first value.
    void HoldSetting(const std::string& name);
    bool IsHeld(const std::string& name) const;
    // The value held for name; false when name is not held.
    bool GetHeldValue(const std::string& name, Variant& out) const;

    // Calls callback once at once, then on every change of name. An empty
    // callback is refused with an error.
    void AddSettingListener(const std::string& name, SettingListener callback);
    // Called with the setting's name on every change; not called now.
    void AddChangeListener(ChangeListener callback);
    // Calls the listeners of name, then the change listeners, each on a copy
    // of its list taken under the lock.
    void NotifySettingChanged(const std::string& name);

private:
    ConfigurationState(const ConfigurationState& other, std::unique_lock<std::mutex> otherLock);

    std::shared_ptr<ConfigurationSetting> EnsureValueLocked(const std::string& name);
    // The simple type that limits name, or null.
    std::shared_ptr<const SimpleType> FindLimitsLocked(const std::string& name) const;
    // Ensures the record, lets update change its value under the lock, then
    // notifies.
    void Update(const std::string& name, const std::function<void(Variant&)>& update);

    std::shared_ptr<std::mutex> m_mutex;
    PropertyRegistry m_properties;
    SettingRegistry m_settings;
    std::map<std::string, std::vector<SettingListener>> m_settingListeners;
    std::vector<ChangeListener> m_changeListeners;
    // The held settings and their values, shared by copies (as the records
    // are); guarded by m_mutex.
    std::shared_ptr<std::map<std::string, Variant>> m_held;
};

}  // namespace qv::cfg
