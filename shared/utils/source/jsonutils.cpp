// JSON files, includes, merging and typed field getters.
#include <utils/jsonutils.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <logging/logstream.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

namespace qv {
namespace {

const char kIncludesKey[] = "Includes";

// Files whose includes are being resolved on this thread, outermost first, so
// a file that includes itself (directly or through others) is caught.
thread_local std::vector<std::string> t_filesBeingRead;

std::string FileIdentity(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? GetFullPath(path) : canonical.string();
}

class FileBeingRead {
public:
    explicit FileBeingRead(std::string identity) { t_filesBeingRead.push_back(std::move(identity)); }
    ~FileBeingRead() { t_filesBeingRead.pop_back(); }
    FileBeingRead(const FileBeingRead&) = delete;
    FileBeingRead& operator=(const FileBeingRead&) = delete;
};

// "a -> b -> a" when identity is being read already, else empty.
std::string DescribeCycle(const std::string& identity) {
    auto first = std::find(t_filesBeingRead.begin(), t_filesBeingRead.end(), identity);
    if (first == t_filesBeingRead.end()) {
        return {};
    }
    std::string chain;
    for (auto it = first; it != t_filesBeingRead.end(); ++it) {
        chain += *it + " -> ";
    }
    return chain + identity;
}

std::string Styled(const Json::Value& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::string JsonFileToString(const std::string& path) {
    std::string text;
    const FileStatus status = ReadRegularFile(path, kMaxJsonFileBytes, text);
    if (status == FileStatus::kNotFound) {
        LOG_ERROR("Failed to open %s", path.c_str());
    } else if (status != FileStatus::kOk) {
        LOG_ERROR("Failed to read %s, it %s", path.c_str(), DescribeFileStatus(status));
    }
    return text;
}

bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = false;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &root, &messages)) {
            return true;
        }
    } catch (const Json::Exception& e) {
        // The reader throws instead of reporting for documents nested too deep.
        messages += e.what();
        messages += '\n';
    }
    errors << messages;
    return false;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors) {
    std::string text = JsonFileToString(path);
    if (text.empty()) {
        return false;
    }
    if (!ParseJsonString(text, root, errors)) {
        return false;
    }
    {
        FileBeingRead guard(FileIdentity(path));
        if (!ProcessJsonIncludes(path, GetDirectoryName(path), root, errors)) {
            return false;
        }
    }
    if (Logger::Get().GetVerbosity() >= kLogVerbose) {
        LogStream(false, "", __FILE__, __LINE__, "GetJsonRootOfFile", kLogVerbose)
            << "JSON content from " << path << ":\n"
            << root;
    }
    return true;
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root) {
    std::ostringstream errors;
    if (GetJsonRootOfFile(path, root, errors)) {
        return true;
    }
    LOG_ERROR("Failed to parse JSON file '%s'\n%s", path.c_str(), errors.str().c_str());
    return false;
}

std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
    const std::string dataPath = GetDataPath();
    const std::string candidates[] = {directory + name, dataPath + name, dataPath + GetFileName(name)};
    for (const std::string& candidate : candidates) {
        LOG_VERBOSE("Trying %s", candidate.c_str());
        if (FileExists(candidate)) {
            return candidate;
        }
    }
    LOG_VERBOSE("Failed!");
    return {};
}

bool ProcessJsonIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                         std::ostream& errors) {
    bool ok = true;
    if (value.isObject()) {
        // Names taken first: members that a merge adds are not visited.
        const Json::Value::Members names = value.getMemberNames();
        for (const std::string& name : names) {
            // An include whose root is not an object replaces this object.
            if (!value.isObject()) {
                break;
            }
            if (name == kIncludesKey) {
                ok = ResolveJsonIncludes(context, directory, value, errors) && ok;
            } else if (value.isMember(name)) {
                ok = ProcessJsonIncludes(context + "." + name, directory, value[name], errors) && ok;
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            ok = ProcessJsonIncludes(context + "." + std::to_string(i), directory, value[i], errors) && ok;
        }
    }
    return ok;
}

bool ResolveJsonIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                         std::ostream& errors) {
    Json::Value includes;
    object.removeMember(kIncludesKey, &includes);
    if (!includes.isArray()) {
        errors << "Expected string array for \"Includes\" key in " << context << "\n";
        return false;
    }
    bool ok = true;
    for (const Json::Value& include : includes) {
        if (!include.isString()) {
            errors << "Expected string for \"Includes\" key in " << context << ", got " << include.toStyledString();
            ok = false;
            continue;
        }
        const std::string name = include.asString();
        const std::string found = FindJsonDataFile(directory, name);
        if (found.empty()) {
            errors << "Could not locate '" << name << "' for \"Includes\" key in " << context << "\n";
            ok = false;
            continue;
        }
        const std::string cycle = DescribeCycle(FileIdentity(found));
        if (!cycle.empty()) {
            errors << "Include cycle for \"Includes\" key in " << context << ": " << cycle << "\n";
            ok = false;
            continue;
        }
        Json::Value included;
        if (!GetJsonRootOfFile(found, included)) {
            errors << "Failed to load '" << found << "'\n";
            ok = false;
            continue;
        }
        ok = MergeJsonValues(context, included, object, errors) && ok;
    }
    return ok;
}

bool MergeJsonValues(const std::string& context, const Json::Value& source, Json::Value& destination,
                     std::ostream& errors) {
    if ((source.isArray() && destination.isObject()) || (source.isObject() && destination.isArray())) {
        errors << context << ": mismatched content (including '" << Styled(source) << "', existing '"
               << Styled(destination) << "')\n";
        return false;
    }
    switch (destination.type()) {
        case Json::nullValue:
            destination = source;
            return true;
        case Json::arrayValue:
            if (source.isArray()) {
                for (const Json::Value& element : source) {
                    destination.append(element);
                }
            } else {
                destination = source;
            }
            return true;
        case Json::objectValue: {
            if (!source.isObject()) {
                destination = source;
                return true;
            }
            bool ok = true;
            for (const std::string& name : source.getMemberNames()) {
                ok = MergeJsonValues(context + "." + name, source[name], destination[name], errors) && ok;
            }
            return ok;
        }
        default:
            return true;
    }
}

const Json::Value* FindJsonMember(const Json::Value& object, const char* key) {
    return object.isObject() ? object.find(key, key + std::char_traits<char>::length(key)) : nullptr;
}

const Json::Value& JsonMemberOrNull(const Json::Value& object, const char* key) {
    static const Json::Value kNull;
    const Json::Value* member = FindJsonMember(object, key);
    return member != nullptr ? *member : kNull;
}

bool TryGetBoolField(const Json::Value& field, const std::string&, bool* out) {
    if (field.isBool()) {
        *out = field.asBool();
        return true;
    }
    *out = false;
    return false;
}

bool GetBoolField(const Json::Value& field, const std::string& name, bool* out) {
    if (TryGetBoolField(field, name, out)) {
        return true;
    }
    LOG_ERROR("%s field does not exist", name.c_str());
    return false;
}

bool GetBoolFieldOrDefault(const Json::Value& field, const std::string&, bool defaultValue) {
    return field.isBool() ? field.asBool() : defaultValue;
}

bool TryGetDoubleField(const Json::Value& field, const std::string& name, double* out) {
    *out = 0;
    if (field.isNull()) {
        return false;
    }
    if (field.isNumeric() && !field.isBool()) {
        *out = field.asDouble();
        return true;
    }
    if (field.isString()) {
        std::istringstream text(field.asString());
        double number = 0;
        if (text >> number) {
            *out = number;
            return true;
        }
        LOG_ERROR("%s field string does not contain a double", name.c_str());
        return false;
    }
    LOG_ERROR("%s field is not a double", name.c_str());
    return false;
}

bool GetDoubleField(const Json::Value& field, const std::string& name, double* out) {
    if (TryGetDoubleField(field, name, out)) {
        return true;
    }
    LOG_ERROR("%s field does not exist", name.c_str());
    *out = 0;
    return false;
}

double GetDoubleFieldOrDefault(const Json::Value& field, const std::string& name, double defaultValue) {
    double value = 0;
    return TryGetDoubleField(field, name, &value) ? value : defaultValue;
}

bool TryGetIntField(const Json::Value& field, const std::string& name, int* out) {
    *out = 0;
    if (field.isNull()) {
        return false;
    }
    if (field.isNumeric() && !field.isBool()) {
        if (field.isInt()) {
            *out = field.asInt();
            return true;
        }
        LOG_ERROR("%s field contains a double instead of an int, value will not convert without truncation",
                  name.c_str());
        return false;
    }
    if (field.isString()) {
        std::istringstream text(field.asString());
        int number = 0;
        if (text >> number) {
            *out = number;
            return true;
        }
        LOG_ERROR("%s field string does not contain an int", name.c_str());
        return false;
    }
    LOG_ERROR("%s field is not an int", name.c_str());
    return false;
}

bool GetIntField(const Json::Value& field, const std::string& name, int* out) {
    if (TryGetIntField(field, name, out)) {
        return true;
    }
    LOG_ERROR("%s field does not exist", name.c_str());
    *out = 0;
    return false;
}

int GetIntFieldOrDefault(const Json::Value& field, const std::string& name, int defaultValue) {
    int value = 0;
    return TryGetIntField(field, name, &value) ? value : defaultValue;
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& key,
                       std::string& out, bool optional, const std::string& defaultValue) {
    out = defaultValue;
    const bool readable = object.isObject() || object.isNull();
    const Json::Value* value = FindJsonMember(object, key.c_str());
    if (value != nullptr && value->isString()) {
        out = value->asString();
        return true;
    }
    if (value == nullptr && optional && readable) {
        return true;
    }
    LOG_ERROR("expected string for %s.%s field", objectName.c_str(), key.c_str());
    return false;
}

bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out) {
    if (value.isString()) {
        out = value.asString();
        return true;
    }
    LOG_ERROR("expected string for %s field", name.c_str());
    out.clear();
    return false;
}

}  // namespace qv
