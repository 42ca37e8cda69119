// JSON documents with one value given another type, for tests of readers
// that must check a value's type before they read it.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace qv::test {

// One value of a JSON document replaced by a value of another type.
struct RetypedDocument {
    std::string label;  // the value's path and its replacement: lights/0/color -> "red"
    bool wasObject;     // the value replaced was an object
    Json::Value document;
};

// Every document made from root by replacing one value below it, at any
// depth, by each of: a text, a tiny number, a boolean, null, an array
// holding the original value and an empty object (those of the original's
// own type left out).
std::vector<RetypedDocument> RetypedDocuments(const Json::Value& root);

// value as compact JSON text.
std::string JsonText(const Json::Value& value);
// The text parsed; fails the test when it is no JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace qv::test
