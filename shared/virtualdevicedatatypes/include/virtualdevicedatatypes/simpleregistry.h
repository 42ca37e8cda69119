// A keyed registry of shared entries with hooks around replacement.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qv::cfg {

// Holds its entries by shared ownership. A copy refers to the same entry
// objects; an entry lives as long as any registry, or any caller, holds it.
// No locking: the owner serialises access.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class SimpleRegistry {
public:
    using ValuePtr = std::shared_ptr<Value>;
    using Map = std::unordered_map<Key, ValuePtr, Hash>;

    SimpleRegistry() = default;
    SimpleRegistry(const SimpleRegistry&) = default;
    SimpleRegistry& operator=(const SimpleRegistry&) = default;
    virtual ~SimpleRegistry() = default;

    // Stores value under key and returns the entry it replaced, or null when
    // there was none or RefuseReplacement kept the existing one.
    ValuePtr Register(const Key& key, ValuePtr value) {
        ValuePtr replaced;
        auto it = m_map.find(key);
        if (it != m_map.end()) {
            if (RefuseReplacement(it->second, value)) {
                return nullptr;
            }
            replaced = std::move(it->second);
            m_map.erase(it);
        }
        auto stored = m_map.emplace(key, std::move(value)).first;
        OnRegistered(stored->second);
        return replaced;
    }

    // Null when the key is absent.
    ValuePtr Get(const Key& key) const {
        auto it = m_map.find(key);
        return it == m_map.end() ? nullptr : it->second;
    }

    // Every entry, in no defined order.
    std::vector<ValuePtr> Values() const {
        std::vector<ValuePtr> values;
        values.reserve(m_map.size());
        for (const auto& entry : m_map) {
            values.push_back(entry.second);
        }
        return values;
    }

    Map& GetMap() { return m_map; }
    const Map& GetMap() const { return m_map; }

protected:
    // True keeps existing and drops replacement.
    virtual bool RefuseReplacement(const ValuePtr& /*existing*/, const ValuePtr& /*replacement*/) { return false; }
    virtual void OnRegistered(const ValuePtr& /*stored*/) {}

private:
    Map m_map;
};

}  // namespace qv::cfg
