// JSON documents with one value given another type.
#include <utilstestsupport/retypedjson.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <sstream>

#include <utils/jsonutils.h>

namespace qv::test {
namespace {

// Walks a JSON document depth first and, for values below the top, records whole copies of the
// document with that one value swapped for another type. RetypedDocuments starts the walk on its
// own copy, passed both as the document and as the current node, so a swap made through value
// shows in root. A value is restored before its children are visited.
void CollectRetyped(const Json::Value& root, Json::Value& value, const std::string& path,
                    std::vector<RetypedDocument>& out) {
    if (!path.empty()) {
        Json::Value holder(Json::arrayValue);
        holder.append(value);
        const Json::Value replacements[] = {Json::Value("red"), Json::Value(1e-320), Json::Value(true),
                                            Json::Value(), holder, Json::Value(Json::objectValue)};
        const Json::Value original = value;
        for (const Json::Value& replacement : replacements) {
            // Integers and floats count as one type: 3 becomes "red", true, null, [3] and {}, but
            // not 1e-320.
            const bool sameType = replacement.type() == original.type() ||
                                  (replacement.isNumeric() && !replacement.isBool() && original.isNumeric() &&
                                   !original.isBool());
            // An array is still wrapped in another one, since [1] and [[1]] differ in element
            // type.
            if (sameType && !(replacement.isArray() && original.isArray())) {
                continue;
            }
            value = replacement;
            out.push_back({path + " -> " + JsonText(replacement), original.isObject(), root});
        }
        value = original;
    }
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            CollectRetyped(root, value[name], path.empty() ? name : path + "/" + name, out);
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            CollectRetyped(root, value[i], (path.empty() ? "" : path + "/") + std::to_string(i), out);
        }
    }
}

}  // namespace

std::vector<RetypedDocument> RetypedDocuments(const Json::Value& root) {
    Json::Value copy = root;
    std::vector<RetypedDocument> out;
    CollectRetyped(copy, copy, "", out);
    return out;
}

std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    // A failed parse fails the test but does not stop it; root is returned as it then stands.
    EXPECT_TRUE(ParseJsonString(text, root, errors)) << errors.str();
    return root;
}

}  // namespace qv::test
