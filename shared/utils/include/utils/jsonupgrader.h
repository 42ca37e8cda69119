// The base of a document kind's upgrader: a set of version steps and the
// search for a chain of them up to the latest version.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <utils/jsonversionupgrader.h>

namespace qv {

// Used by one thread at a time: the latest version is cached without a lock.
class JsonUpgrader {
public:
    using StepPtr = std::shared_ptr<JsonVersionUpgrader>;

    JsonUpgrader() = default;
    virtual ~JsonUpgrader() = default;

    // The highest to-version of any step, at least 1.
    uint32_t GetLatestVersion();
    bool HasUpgradePath(uint32_t from, uint32_t to) const;
    // Appends the chain from -> to to path, preferring at each version the
    // first registered step that leads on. A version is never visited twice,
    // so steps that form a cycle cannot make the search run without end.
    bool BuildUpgradePath(uint32_t from, uint32_t to, std::vector<StepPtr>& path) const;
    bool CanUpgrade(uint32_t version);
    // Runs the chain from version to the latest version. A failing step ends
    // the upgrade; the steps before it keep their changes. An unreachable
    // version leaves the document untouched.
    bool Upgrade(uint32_t version, Json::Value& document);

protected:
    // Derived upgraders append their steps here in their constructors.
    std::vector<StepPtr> m_steps;

private:
    bool Reachable(uint32_t from, uint32_t to, std::set<uint32_t>& visited) const;

    uint32_t m_latestVersion = 1;
};

}  // namespace qv
