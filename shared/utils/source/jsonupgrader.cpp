// Version steps of JSON documents: finding and running a chain of them.
#include <utils/jsonupgrader.h>

#include <algorithm>

namespace qv {

// Brings a JSON document to the highest version its steps lead to, running them as a chain.
// GetLatestVersion searches the steps only while the stored version is 1, Reachable tests whether
// a chain exists, and BuildUpgradePath picks the steps that Upgrade runs in order.
uint32_t JsonUpgrader::GetLatestVersion() {
    if (m_latestVersion == 1) {
        for (const StepPtr& step : m_steps) {
            m_latestVersion = std::max(m_latestVersion, step->GetToVersion());
        }
    }
    return m_latestVersion;
}

bool JsonUpgrader::Reachable(uint32_t from, uint32_t to, std::set<uint32_t>& visited) const {
    if (from == to) {
        return true;
    }
    // A version seen before is a dead end or still being explored, so steps that form a loop
    // cannot recurse forever.
    if (!visited.insert(from).second) {
        return false;
    }
    for (const StepPtr& step : m_steps) {
        if (step->GetFromVersion() == from && Reachable(step->GetToVersion(), to, visited)) {
            return true;
        }
    }
    return false;
}

bool JsonUpgrader::HasUpgradePath(uint32_t from, uint32_t to) const {
    std::set<uint32_t> visited;
    return Reachable(from, to, visited);
}

// Takes the first listed step that can still reach the target, not the shortest chain. With 1 to
// 2, 1 to 3 and 3 to 4, going from 1 to 4 skips version 2.
bool JsonUpgrader::BuildUpgradePath(uint32_t from, uint32_t to, std::vector<StepPtr>& path) const {
    std::set<uint32_t> onPath;
    while (from != to) {
        onPath.insert(from);
        const StepPtr* chosen = nullptr;
        for (const StepPtr& step : m_steps) {
            if (step->GetFromVersion() != from || onPath.count(step->GetToVersion()) != 0) {
                continue;
            }
            // Starts from the versions already on the path, so the rest of the chain cannot lead
            // back through them.
            std::set<uint32_t> visited = onPath;
            if (Reachable(step->GetToVersion(), to, visited)) {
                chosen = &step;
                break;
            }
        }
        if (chosen == nullptr) {
            return false;
        }
        path.push_back(*chosen);
        from = (*chosen)->GetToVersion();
    }
    return true;
}

bool JsonUpgrader::CanUpgrade(uint32_t version) {
    const uint32_t latest = GetLatestVersion();
    return version == latest || HasUpgradePath(version, latest);
}

bool JsonUpgrader::Upgrade(uint32_t version, Json::Value& document) {
    const uint32_t latest = GetLatestVersion();
    if (version == latest) {
        return true;
    }
    if (!CanUpgrade(version)) {
        return false;
    }
    std::vector<StepPtr> path;
    if (!BuildUpgradePath(version, latest, path)) {
        return false;
    }
    for (const StepPtr& step : path) {
        // A failing step ends the run, and the document keeps what earlier steps changed.
        if (!step->Upgrade(document)) {
            return false;
        }
    }
    return true;
}

}  // namespace qv
