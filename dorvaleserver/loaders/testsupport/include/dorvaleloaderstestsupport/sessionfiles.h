// Test helpers for saved sessions: the keys a session file holds, its
// document, and what it refers to without holding it.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include <utils/jsonutils.h>

namespace qv::test {

// The keys every saved session holds, and its sections in the order the
// filters name them.
inline const std::set<std::string> kSessionHeader = {"Handedness", "ManifestType", "RootPath", "Version"};
inline const std::vector<std::string> kSessionSections = {"Cameras", "Media", "SceneGraph",
                                                          "Gizmos",  "PCFs",  "ObservedGeometry"};

// The document of the session file at path (a test failure when it does
// not parse).
inline Json::Value ReadSession(const std::string& path) {
    Json::Value root;
    std::ostringstream errors;
    const std::string text = JsonFileToString(path);
    EXPECT_TRUE(!text.empty() && ParseJsonString(text, root, errors)) << path << ": " << errors.str();
    return root;
}

// The member names of a JSON object; empty for anything else.
inline std::set<std::string> Keys(const Json::Value& object) {
    std::set<std::string> keys;
    if (object.isObject()) {
        for (const std::string& name : object.getMemberNames()) {
            keys.insert(name);
        }
    }
    return keys;
}

// The given sections with the header's keys.
inline std::set<std::string> WithHeader(std::set<std::string> sections) {
    sections.insert(kSessionHeader.begin(), kSessionHeader.end());
    return sections;
}

// What a saved document refers to that it does not hold itself: models whose
// media it lacks and observed geometry of nodes it lacks, one line each.
inline std::vector<std::string> DanglingReferences(const Json::Value& document) {
    std::set<std::string> media;
    for (const Json::Value& entry : document["Media"]) {
        media.insert(entry["MediaID"].asString());
    }
    std::set<std::string> nodes;
    std::vector<std::string> dangling;
    std::vector<const Json::Value*> pending;
    for (const Json::Value& root : document["SceneGraph"]) {
        pending.push_back(&root);
    }
    while (!pending.empty()) {
        const Json::Value& node = *pending.back();
        pending.pop_back();
        nodes.insert(node["NodeID"].asString());
        if (node["NodeType"].asString() == "Model" && media.count(node["Properties"]["MediaID"].asString()) == 0) {
            dangling.push_back("model " + node["NodeID"].asString() + " names absent media");
        }
        for (const Json::Value& child : node["Children"]) {
            pending.push_back(&child);
        }
    }
    for (const Json::Value& block : document["ObservedGeometry"]) {
        for (const Json::Value& entry : block["ObservedMap"]) {
            if (nodes.count(entry["NodeID"].asString()) == 0) {
                dangling.push_back("observed geometry of absent node " + entry["NodeID"].asString());
            }
        }
    }
    return dangling;
}

}  // namespace qv::test
