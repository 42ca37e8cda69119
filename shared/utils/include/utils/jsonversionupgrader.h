// One step of a document upgrade, from one version to the next.
#pragma once

#include <json/value.h>

#include <cstdint>

namespace qv {

class JsonVersionUpgrader {
public:
    JsonVersionUpgrader(uint32_t fromVersion, uint32_t toVersion) : m_fromVersion(fromVersion), m_toVersion(toVersion) {}
    virtual ~JsonVersionUpgrader() = default;

    // Rewrites document from the from-version to the to-version. False leaves
    // whatever was changed so far.
    virtual bool Upgrade(Json::Value& document) = 0;

    uint32_t GetFromVersion() const { return m_fromVersion; }
    uint32_t GetToVersion() const { return m_toVersion; }

private:
    uint32_t m_fromVersion;
    uint32_t m_toVersion;
};

}  // namespace qv
